#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "boot/autoscale.h"
#include "boot/data_dir_lock.h"
#include "boot/paths.h"
#include "boot/readiness.h"
#include "boot/roles.h"
#include "boot/startup.h"
#include "util/fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::boot {
namespace {

// Sets or unsets environment variables for one test and restores them.
class EnvGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved.contains(name)) {
      const char* old = std::getenv(name);
      saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved;
};

TEST(DataDir, ResolutionOrder) {
  EnvGuard env;
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> vusk_dir;
    std::optional<std::string> home;
    std::string expected;
  };
  const Case cases[] = {
      {{"qv", "/data/x", "ignored"}, "/env", "/home/u", "/data/x"},
      {{"qv", ""}, "/env", "/home/u", ""},
      {{"qv"}, "/env", "/home/u", "/env"},
      {{"qv"}, "", "/home/u", ""},
      {{"qv"}, std::nullopt, "/home/u", "/home/u/.quorvane/vusk"},
      {{"qv"}, std::nullopt, std::nullopt, "/tmp/.quorvane/vusk"},
      {{"qv"}, "\xFF\xFE", std::nullopt, "/tmp/.quorvane/vusk"},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    env.set("QUORVANE_VUSK_DIR", c.vusk_dir);
    env.set("HOME", c.home);
    EXPECT_EQ(resolve_data_dir(c.args), c.expected);
  }
}

TEST(DataDir, PathsBelowIt) {
  struct Case {
    std::string dir;
    std::string expected;
  };
  const Case cases[] = {
      {"", "node"},  // the current directory: relative, never the root
      {"/data/x", "/data/x/node"},
      {"/data/x/", "/data/x/node"},
      {"rel", "rel/node"},
      {"/", "/node"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_below(c.dir, "node"), c.expected) << '"' << c.dir << '"';
  EXPECT_EQ(MetadataRoleConfig::single_node("127.0.0.1:1", "metadata").raft_wal_path, "metadata/metadata-raft.wal");
}

TEST(StartupSettings, PortsAndAddresses) {
  EnvGuard env;
  env.set("QUORVANE_VUSK_META_PORT", "abc");
  env.set("QUORVANE_VUSK_DATA_PORT", "+1234");
  env.set("QUORVANE_VUSK_RAFT_PORT", std::nullopt);
  env.set("QUORVANE_VUSK_METRICS_ADDR", std::nullopt);
  auto s = StartupSettings::from_env({"qv", "/d"});
  EXPECT_EQ(s.meta_port, 18379) << "a malformed port silently takes the default";
  EXPECT_EQ(s.data_port, 1234);
  EXPECT_EQ(s.raft_port, 17380);
  EXPECT_EQ(s.metrics_addr, "127.0.0.1:19091");
  EXPECT_EQ(s.meta_listen_addr(), "127.0.0.1:18379");
  EXPECT_EQ(s.meta_endpoint(), "http://127.0.0.1:18379");
  EXPECT_EQ(s.data_addr(), "http://127.0.0.1:1234");
  EXPECT_EQ(s.raft_addr(), "127.0.0.1:17380");
  EXPECT_EQ(s.data_probe_addr(), "127.0.0.1:1234");
}

TEST(LockDataDir, SecondHolderIsRefusedWithTheLockText) {
  quorvane::testing::TempDir tmp("lock");
  auto fs = util::default_file_system();
  const std::string dir = tmp.str() + "/a/node";  // created with its parents
  auto first = lock_data_dir(*fs, dir);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(std::filesystem::exists(dir + "/LOCK"));
  EXPECT_EQ(std::filesystem::file_size(dir + "/LOCK"), 0u) << "nothing is written to the file";

  auto second = lock_data_dir(*fs, dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "data dir " + dir + " is already locked by another raft_engine process \xE2\x80\x94 refusing to start "
            "(this prevents corrupting the live cluster). Stop the other process first; if you are sure no one else "
            "is using this dir, delete " + dir + "/LOCK and retry. Underlying error: Resource temporarily unavailable "
            "(os error 11)");

  first->reset();  // released with its holder: a leftover LOCK file does not matter
  auto third = lock_data_dir(*fs, dir);
  EXPECT_TRUE(third);
}

TEST(LockDataDir, UncreatableDirectory) {
  quorvane::testing::TempDir tmp("lock_bad");
  std::ofstream(tmp.file("plain")) << "x";
  auto fs = util::default_file_system();
  auto r = lock_data_dir(*fs, tmp.file("plain") + "/node");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("create data dir " + tmp.file("plain") + "/node: ")) << r.error().message;
}

TEST(WaitForPort, SucceedsOnListenerAndFailsAfterAttempts) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string open_addr = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  // A port that was free a moment ago and is closed now.
  std::string closed_addr;
  {
    asio::ip::tcp::acceptor tmp(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_addr = "127.0.0.1:" + std::to_string(tmp.local_endpoint().port());
  }
  std::optional<std::expected<void, BootError>> ok, failed, unparsable;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ok = co_await wait_for_port(open_addr, "metadata plane");
    failed = co_await wait_for_port(closed_addr, "data node", ProbePolicy{3, std::chrono::milliseconds(1)});
    unparsable = co_await wait_for_port("nonsense", "data node", ProbePolicy{2, std::chrono::milliseconds(1)});
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  ASSERT_TRUE(ok && failed && unparsable);
  EXPECT_TRUE(*ok);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().message, "data node did not become ready on " + closed_addr + " within 60s");
  ASSERT_FALSE(*unparsable);
  EXPECT_EQ(unparsable->error().message, "data node did not become ready on nonsense within 60s");
}

TEST(FindUiDir, CandidatesInOrder) {
  quorvane::testing::TempDir tmp("ui");
  const auto bin = tmp.path / "bin";
  std::filesystem::create_directories(bin);
  EXPECT_EQ(find_ui_dir_from(std::nullopt), "ui/dist");
  EXPECT_EQ(find_ui_dir_from(bin.string()), "ui/dist");

  std::filesystem::create_directories(tmp.path / "ui");
  std::ofstream(tmp.path / "ui" / "index.html") << "x";
  EXPECT_EQ(find_ui_dir_from(bin.string()), (bin / "../ui").string());

  std::filesystem::create_directories(tmp.path / "share/quorvane/ui");
  std::ofstream(tmp.path / "share/quorvane/ui/index.html") << "x";
  EXPECT_EQ(find_ui_dir_from(bin.string()), (bin / "../share/quorvane/ui").string());

  std::filesystem::create_directories(bin / "ui" / "index.html");  // a directory, not a file: skipped
  EXPECT_EQ(find_ui_dir_from(bin.string()), (bin / "../share/quorvane/ui").string());
  std::filesystem::remove_all(bin / "ui");
  std::filesystem::create_directories(bin / "ui");
  std::ofstream(bin / "ui" / "index.html") << "x";
  EXPECT_EQ(find_ui_dir_from(bin.string()), (bin / "ui").string());
}

TEST(NoAutoscale, NeverProposes) {
  NoAutoscale policy;
  const AutoscalePolicy& p = policy;
  EXPECT_EQ(p.debug_name(), "NoAutoscale");
  const auto* input = reinterpret_cast<const engine::shard::AutoscaleInput*>(&policy);  // never read
  EXPECT_FALSE(p.split_candidate(*input).has_value());
  EXPECT_FALSE(p.merge_candidate(*input).has_value());
}

TEST(SocketAddress, ParsingForListeners) {
  struct Case {
    std::string text;
    std::string parsed;  // "" = error
  };
  const Case cases[] = {
      {"127.0.0.1:9380", "127.0.0.1:9380"}, {"0.0.0.0:0", "0.0.0.0:0"},  {"[::1]:9380", "[::1]:9380"},
      {"[::]:1", "[::]:1"},                 {"localhost:9380", ""},      {"::1:9380", ""},
      {"127.0.0.1", ""},                    {"", ""},                    {"127.0.0.1:65536", ""},
      {"127.0.0.1:+5", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_socket_address(c.text);
    if (c.parsed.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.parsed);
    }
  }
}

TEST(InternalBindHost, LoopbackUnlessSecretConfigured) {
  EnvGuard env;
  env.set("QUORVANE_INTERNAL_SECRET", std::nullopt);
  EXPECT_EQ(internal_bind_host(), "127.0.0.1");
  env.set("QUORVANE_INTERNAL_SECRET", "");
  EXPECT_EQ(internal_bind_host(), "127.0.0.1");
  env.set("QUORVANE_INTERNAL_SECRET", "s3cret");
  EXPECT_EQ(internal_bind_host(), "0.0.0.0");
}

}  // namespace
}  // namespace quorvane::boot
