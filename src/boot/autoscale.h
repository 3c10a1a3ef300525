// The data node's split and merge adviser.
//
// The decision input is the shard engine's snapshot of the node's shards and
// their statistics; the engine defines it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::engine::shard {
struct AutoscaleInput;
}

namespace quorvane::boot {

struct SplitCandidate {
  uint64_t shard_id;
  std::string split_key;  // bytes
};

struct MergeCandidate {
  uint64_t left_shard_id;
  uint64_t right_shard_id;
};

// Shared by the data node's split-and-merge loop; implementations are
// stateless or internally synchronised.
class AutoscalePolicy {
 public:
  virtual ~AutoscalePolicy() = default;
  virtual std::string_view debug_name() const = 0;
  virtual std::optional<SplitCandidate> split_candidate(const engine::shard::AutoscaleInput& input) const = 0;
  virtual std::optional<MergeCandidate> merge_candidate(const engine::shard::AutoscaleInput& input) const = 0;
};

// The single-process server's policy: never proposes a split or a merge.
class NoAutoscale final : public AutoscalePolicy {
 public:
  std::string_view debug_name() const override { return "NoAutoscale"; }
  std::optional<SplitCandidate> split_candidate(const engine::shard::AutoscaleInput&) const override {
    return std::nullopt;
  }
  std::optional<MergeCandidate> merge_candidate(const engine::shard::AutoscaleInput&) const override {
    return std::nullopt;
  }
};

}  // namespace quorvane::boot
