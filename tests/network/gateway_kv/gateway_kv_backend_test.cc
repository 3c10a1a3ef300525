// The default bodies of GatewayKvBackend: strictly sequential calls that
// stop at the first failure and never undo what succeeded.
#include "network/gateway_kv/gateway_kv_backend.h"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

namespace quorvane::network::gateway_kv {
namespace {

// A map-backed backend that records its calls and fails chosen ones.
class ScriptedBackend final : public GatewayKvBackend {
 public:
  std::vector<std::string> calls;
  std::map<std::pair<Cf, std::string>, std::string> rows;
  std::optional<size_t> fail_call;  // index into calls that fails

  KvResult<void> step(std::string call) {
    calls.push_back(std::move(call));
    if (fail_call && *fail_call == calls.size() - 1) return std::unexpected("boom at " + calls.back());
    return {};
  }

  asio::awaitable<KvResult<void>> put(Cf cf, std::string key, std::string value) override {
    auto s = step(fmt("put", cf, key));
    if (s) rows[{cf, key}] = std::move(value);
    co_return s;
  }
  asio::awaitable<KvResult<void>> del(Cf cf, std::string key) override {
    auto s = step(fmt("del", cf, key));
    if (s) rows.erase({cf, key});
    co_return s;
  }
  asio::awaitable<KvResult<std::optional<std::string>>> get(Cf cf, std::string key) override {
    auto s = step(fmt("get", cf, key));
    if (!s) co_return std::unexpected(s.error());
    auto it = rows.find({cf, key});
    co_return it == rows.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // Not used by the default bodies.
  asio::awaitable<KvResult<void>> put_with_expiry(Cf, std::string, std::string, uint64_t) override { co_return unused(); }
  asio::awaitable<KvResult<void>> mset(Cf, std::string, std::string, Cf) override { co_return unused(); }
  asio::awaitable<KvResult<uint64_t>> dbsize() override { co_return std::unexpected(unused().error()); }
  asio::awaitable<KvResult<ConditionalSetReply>> conditional_set(Cf, std::string, std::string, KvExpectation) override {
    co_return std::unexpected(unused().error());
  }
  asio::awaitable<KvResult<ConditionalSetReply>> conditional_set_pair(Cf, std::string, std::string, KvExpectation, Cf,
                                                                      std::string) override {
    co_return std::unexpected(unused().error());
  }
  asio::awaitable<KvResult<void>> put_many(Cf, Cf, std::vector<std::pair<std::string, std::string>>) override {
    co_return unused();
  }
  asio::awaitable<KvResult<std::optional<std::pair<std::string, uint64_t>>>> get_for_update(Cf, std::string) override {
    co_return std::unexpected(unused().error());
  }
  asio::awaitable<KvResult<bool>> commit_watched(std::vector<WatchedKey>, std::vector<WatchedWrite>,
                                                 std::vector<WatchedKey>) override {
    co_return std::unexpected(unused().error());
  }
  asio::awaitable<KvResult<void>> merge(Cf, std::string, std::string) override { co_return unused(); }
  asio::awaitable<KvResult<KvPage>> scan(Cf, std::string, std::string, uint64_t) override {
    co_return std::unexpected(unused().error());
  }
  asio::awaitable<KvResult<void>> delete_prefix(Cf, std::string) override { co_return unused(); }

 private:
  static std::string fmt(const char* op, Cf cf, const std::string& key) { return std::string(op) + " " + std::to_string(cf) + " " + key; }
  KvResult<void> unused() {
    ADD_FAILURE() << "a default body called an operation it must not use";
    return std::unexpected(std::string("unused"));
  }
};

template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}

TEST(GatewayKvDefaults, PutPair) {
  ScriptedBackend b;
  ASSERT_TRUE(run(b.put_pair(1, "k", "a", 2, "b")));
  EXPECT_EQ(b.calls, (std::vector<std::string>{"put 1 k", "put 2 k"}));
  EXPECT_EQ(b.rows.at({1, "k"}), "a");
  EXPECT_EQ(b.rows.at({2, "k"}), "b");

  ScriptedBackend first_fails;
  first_fails.fail_call = 0;
  auto r = run(first_fails.put_pair(1, "k", "a", 2, "b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "boom at put 1 k");
  EXPECT_EQ(first_fails.calls.size(), 1u) << "B is not written";

  ScriptedBackend second_fails;
  second_fails.fail_call = 1;
  auto r2 = run(second_fails.put_pair(1, "k", "a", 2, "b"));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "boom at put 2 k");
  EXPECT_EQ(second_fails.rows.at({1, "k"}), "a") << "the first put is not undone";
}

TEST(GatewayKvDefaults, DeletePair) {
  ScriptedBackend b;
  b.rows[{1, "k"}] = "a";
  b.rows[{2, "k"}] = "b";
  ASSERT_TRUE(run(b.delete_pair(1, "k", 2)));
  EXPECT_TRUE(b.rows.empty());
  ScriptedBackend fails;
  fails.fail_call = 0;
  auto r = run(fails.delete_pair(1, "k", 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(fails.calls, (std::vector<std::string>{"del 1 k"})) << "no second call";
}

TEST(GatewayKvDefaults, GetMany) {
  ScriptedBackend b;
  b.rows[{1, "a"}] = "1";
  b.rows[{1, "c"}] = "3";
  auto empty = run(b.get_many(1, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(b.calls.empty()) << "no get for an empty list";
  auto all = run(b.get_many(1, {"a", "b", "c"}));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::optional<std::string>>{"1", std::nullopt, "3"}));

  ScriptedBackend fails;
  fails.fail_call = 1;
  auto r = run(fails.get_many(1, {"a", "b", "c"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "boom at get 1 b");
  EXPECT_EQ(fails.calls, (std::vector<std::string>{"get 1 a", "get 1 b"})) << "the third key is not read";
}

}  // namespace
}  // namespace quorvane::network::gateway_kv
