// GatewayKvBackend: the key-value interface behind the Redis-protocol front
// end. Strings, counters, collections, transactions and key scans all become
// calls of these seventeen operations; the gateway implements them over its
// key-value path (routing each key to its shard leader), and one shared
// instance serves every connection, so an implementation must be safe to
// call from many tasks at once.
//
// Every operation is a coroutine whose failure is an error text. The
// operations are declared in the order of the interface's dispatch table:
//
//   0 put                 8 put_many
//   1 put_with_expiry     9 get_for_update
//   2 put_pair (default) 10 commit_watched
//   3 mset               11 get
//   4 delete_pair (def.) 12 get_many (default)
//   5 dbsize             13 del
//   6 conditional_set    14 merge
//   7 conditional_set_pair 15 scan
//                        16 delete_prefix
//
// The default bodies of put_pair, delete_pair and get_many call the other
// operations strictly one after another, stop at the first failure and
// return its text unchanged; they never undo a call that succeeded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace quorvane::network::gateway_kv {

using Cf = uint32_t;
template <typename T>
using KvResult = std::expected<T, std::string>;

// The expectation of a conditional set, sent as the `expect` value of the
// ConditionalSet call: 0 the key is absent, 1 the key is present, 2 the
// value equals `expected_value`.
struct KvExpectation {
  enum class Form : uint8_t { Absent = 0, Present = 1, Equals = 2 };
  Form form = Form::Absent;
  std::string expected_value;  // Equals only
};

struct ConditionalSetReply {
  bool applied = false;
  std::optional<std::string> previous;  // the previous value when one was found
};

// The lists of commit_watched; their element layouts belong to the gateway
// and the Redis front end.
struct WatchedKey {
  Cf cf = 0;
  std::string key;
  uint64_t seq = 0;  // the sequence the watcher read (0: absent)
};
struct WatchedWrite {
  Cf cf = 0;
  std::string key;
  std::optional<std::string> value;  // none: delete
};

struct KvPage {
  std::vector<std::pair<std::string, std::string>> rows;
  std::string cursor;  // where the next page continues; empty: done
};

class GatewayKvBackend {
 public:
  virtual ~GatewayKvBackend() = default;

  virtual asio::awaitable<KvResult<void>> put(Cf cf, std::string key, std::string value) = 0;
  // The expiry argument is carried for the caller; the gateway writes the
  // key and value as put does.
  virtual asio::awaitable<KvResult<void>> put_with_expiry(Cf cf, std::string key, std::string value,
                                                          uint64_t expiry) = 0;
  // put in A, then put in B; a failing first put leaves B unwritten.
  virtual asio::awaitable<KvResult<void>> put_pair(Cf cf_a, std::string key, std::string value_a, Cf cf_b,
                                                   std::string value_b);
  // One multi-key write: the key deleted in B, then the value put in A.
  virtual asio::awaitable<KvResult<void>> mset(Cf cf_a, std::string key, std::string value, Cf cf_b) = 0;
  // delete in A, then delete in B; a failing first delete leaves B alone.
  virtual asio::awaitable<KvResult<void>> delete_pair(Cf cf_a, std::string key, Cf cf_b);
  virtual asio::awaitable<KvResult<uint64_t>> dbsize() = 0;
  virtual asio::awaitable<KvResult<ConditionalSetReply>> conditional_set(Cf cf, std::string key, std::string value,
                                                                         KvExpectation expect) = 0;
  // A conditional set in A followed, when applied, by a put of value B in B.
  virtual asio::awaitable<KvResult<ConditionalSetReply>> conditional_set_pair(Cf cf_a, std::string key,
                                                                              std::string value_a,
                                                                              KvExpectation expect, Cf cf_b,
                                                                              std::string value_b) = 0;
  // For each pair in order: the key deleted in B and the value put in A, as
  // one multi-key write; an empty list succeeds at once.
  virtual asio::awaitable<KvResult<void>> put_many(Cf cf_a, Cf cf_b,
                                                   std::vector<std::pair<std::string, std::string>> pairs) = 0;
  virtual asio::awaitable<KvResult<std::optional<std::pair<std::string, uint64_t>>>> get_for_update(
      Cf cf, std::string key) = 0;
  // True when the writes committed; false when a watched key changed.
  virtual asio::awaitable<KvResult<bool>> commit_watched(std::vector<WatchedKey> watched,
                                                         std::vector<WatchedWrite> writes,
                                                         std::vector<WatchedKey> guards) = 0;
  virtual asio::awaitable<KvResult<std::optional<std::string>>> get(Cf cf, std::string key) = 0;
  // One value or none per key, in order; the first failing read ends it.
  virtual asio::awaitable<KvResult<std::vector<std::optional<std::string>>>> get_many(Cf cf,
                                                                                     std::vector<std::string> keys);
  virtual asio::awaitable<KvResult<void>> del(Cf cf, std::string key) = 0;
  virtual asio::awaitable<KvResult<void>> merge(Cf cf, std::string key, std::string operand) = 0;
  virtual asio::awaitable<KvResult<KvPage>> scan(Cf cf, std::string prefix, std::string cursor, uint64_t count) = 0;
  virtual asio::awaitable<KvResult<void>> delete_prefix(Cf cf, std::string prefix) = 0;
};

}  // namespace quorvane::network::gateway_kv
