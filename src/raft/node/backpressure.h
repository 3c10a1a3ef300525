// Write backpressure: the hooks a state machine with flushable data offers,
// and the per-node daemon that asks for a flush while the in-memory Raft log
// is large and the durable data lags the applied index.
//
// The daemon never touches the node's loop-owned state: it reads the log's
// shared resident-bytes counter and the applied-index cell atomically and
// calls the thread-safe FlushHooks. It ends by itself after its node is gone
// (it then holds the last reference to the resident-bytes counter).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

namespace quorvane::raft::node {

// Offered by a state machine whose applied data is flushed separately (a
// shard); absent for state machines that are durable on apply.
// Thread safety: every call may come from any thread.
class FlushHooks {
 public:
  virtual ~FlushHooks() = default;
  // The highest index whose data is durable, given the applied index;
  // nullopt when unknown (then the applied index counts as flushed).
  virtual std::optional<uint64_t> flushed_index(uint64_t applied) = 0;
  // Starts a flush off the caller's thread and returns at once; does nothing
  // while a flush it started is still running. Errors are the state
  // machine's to report.
  virtual void force_flush() = 0;
  // A refusal text (containing "BACKPRESSURE") while compaction is too far
  // behind to take writes; nullopt admits.
  virtual std::optional<std::string> lsm_backpressure() { return std::nullopt; }
};

inline constexpr uint64_t kDefaultBackpressureHighBytes = 536870912;

// QUORVANE_BACKPRESSURE_DAEMON: off for exactly "0" or "off" in any letter
// case; on for anything else, an unset variable or a value that is not valid
// UTF-8.
bool backpressure_daemon_enabled(const char* value);
bool backpressure_daemon_enabled();

// The daemon's decisions, without a clock or a thread of its own: the
// driver sleeps for what each call returns and calls pass() again.
class BackpressureDaemon {
 public:
  // Logs the start line. now_ms is monotonic milliseconds.
  BackpressureDaemon(uint64_t group, uint64_t high_bytes, std::shared_ptr<std::atomic<uint64_t>> resident_bytes,
                     std::shared_ptr<std::atomic<uint64_t>> applied_index, std::shared_ptr<FlushHooks> hooks,
                     uint64_t now_ms);

  static constexpr uint64_t kFirstSleepMs = 1000;
  // One pass after a sleep: the next sleep in milliseconds (5 s below the
  // soft limit of high / 2, 1 s at or above it), or nullopt when the node is
  // gone and the daemon ends.
  std::optional<uint64_t> pass(uint64_t now_ms);

  uint64_t group_id() const { return group; }

 private:
  uint64_t group;
  uint64_t high;
  std::shared_ptr<std::atomic<uint64_t>> resident;
  std::shared_ptr<std::atomic<uint64_t>> applied;
  std::shared_ptr<FlushHooks> hooks;
  uint64_t last_force_flush;
};

// Runs the daemon on the io_context with steady timers until it ends.
void spawn_backpressure_daemon(asio::io_context& io, std::shared_ptr<BackpressureDaemon> daemon);

}  // namespace quorvane::raft::node
