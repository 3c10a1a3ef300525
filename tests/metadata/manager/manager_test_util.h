// Fakes shared by the metadata manager tests: a settable environment
// variable, a virtual clock, and a Raft handle that commits every proposal
// straight into a registry (or refuses chosen ones).
#pragma once

#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metadata/json/json_codec.h"
#include "metadata/manager/metadata_manager.h"

namespace quorvane::metadata::manager::test {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (const char* old = std::getenv(name)) previous = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous) ::setenv(name, previous->c_str(), 1);
    else ::unsetenv(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name;
  std::optional<std::string> previous;
};

// Time moves only when the test (or a pause) moves it; a pause returns at
// once after advancing the clock by its length.
class VirtualClock final : public ManagerClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard lock(mu);
    return current;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lock(mu);
      pauses.push_back(d);
      current += d;
    }
    co_return;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    current += d;
  }
  std::vector<std::chrono::milliseconds> pauses_taken() {
    std::lock_guard lock(mu);
    return pauses;
  }

 private:
  std::mutex mu;
  std::chrono::steady_clock::time_point current{std::chrono::hours(1000)};
  std::vector<std::chrono::milliseconds> pauses;
};

// Every proposal is decoded and applied to `registry` at once, as a
// committed entry would be, and answered with the applied outcome; the
// proposals numbered in `refuse` (1-based) are answered with `refusal`.
class CommittingRaft final : public MetadataRaftHandle {
 public:
  explicit CommittingRaft(state::SharedMetadataState registry) : registry(std::move(registry)) {}
  void propose(std::string data, raft::node::ProposalReply reply) override {
    proposals.push_back(data);
    if (std::find(refuse.begin(), refuse.end(), proposals.size()) != refuse.end()) {
      reply(std::unexpected(refusal));
      return;
    }
    if (apply) {
      auto op = json::deserialize_op(data);
      std::unique_lock lock(registry->lock);
      registry->state.apply_op(std::move(*op));
    }
    reply(std::string());
  }
  std::vector<state::MetadataOp> ops() const {
    std::vector<state::MetadataOp> out;
    for (const auto& p : proposals) out.push_back(*json::deserialize_op(p));
    return out;
  }

  state::SharedMetadataState registry;
  std::vector<std::string> proposals;
  std::vector<size_t> refuse;
  std::string refusal = "not leader, hint: None (shard=0 term=3 role=Follower leader_id=None)";
  bool apply = true;
};

}  // namespace quorvane::metadata::manager::test
