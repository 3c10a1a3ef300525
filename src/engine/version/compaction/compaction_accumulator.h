// CompactionAccumulator: the fold of one user key's versions, newest first.
//
// The compaction merge pushes every version of the current user key and
// flushes the survivors into the output table when the key ends or a push
// reports that the key's run is complete (a Put, PutWithTTL or Delete). Point
// reads push the versions they may see, stop at the first terminal push and
// turn the state into a value with resolve().
//
// Stored Merge and PutWithTTL values begin with expire_at (u64 LE, Unix ms,
// 0 = never); a value shorter than 8 bytes has expire_at 0 and is all payload.
//
// Beyond the plain fold, two rules keep older data from reappearing and keep
// what pinned snapshots can see:
//   - a Delete or an expired PutWithTTL that ends a run below pending Merge
//     operands is written as a Delete after the operands, unless it may vanish
//     (base level, at or below the oldest snapshot) — then the merge skips the
//     rest of the key instead (see rest_of_key_droppable);
//   - operands and a base are never folded across a pinned snapshot: they are
//     written in stripes, one per snapshot interval, newest stripe first.
//
// Thread safety: an accumulator belongs to one merge on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/db_types.h"
#include "engine/format/db_error.h"
#include "engine/format/internal_key.h"
#include "engine/version/compaction/merge_arena.h"

namespace quorvane::engine::sst {
class TableBuilder;
}

namespace quorvane::engine::version::compaction {

using MergeOperator = db::MergeOperator;

// Where flush writes its entries (internal key, stored value), in table order.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  [[nodiscard]] virtual DbResult<void> add(std::string_view internal_key, std::string_view value) = 0;
};

// Writes through TableBuilder::add (with its order check).
class TableBuilderSink final : public EntrySink {
 public:
  explicit TableBuilderSink(sst::TableBuilder& builder) : builder(builder) {}
  [[nodiscard]] DbResult<void> add(std::string_view internal_key, std::string_view value) override;

 private:
  sst::TableBuilder& builder;
};

// One version of a key as the merge or a read sees it.
struct AccumulatorEntry {
  std::string_view user_key;
  SequenceNumber seq = 0;
  ValueType type = ValueType::Put;
};

namespace fold {
struct Value {
  std::string bytes;
};
struct Merged {
  std::string bytes;
};
struct Operands {
  std::vector<std::string> operands;
};
struct Unmerged {
  std::vector<std::string> operands;
  std::string base_value;
  uint64_t base_seq = 0;
  uint64_t base_expire_at = 0;
};
struct Delete {};
struct Noop {};
}  // namespace fold

using FoldResult = std::variant<fold::Value, fold::Merged, fold::Operands, fold::Unmerged, fold::Delete, fold::Noop>;

// Wall clock in Unix milliseconds; injectable for tests.
using MillisClock = std::function<uint64_t()>;

// The expire_at prefix of a stored Merge/PutWithTTL value and its payload.
struct ExpiryPrefix {
  uint64_t expire_at = 0;
  std::string_view payload;
};
ExpiryPrefix split_expiry_prefix(std::string_view stored);

// 0 when any is 0 (never expires), else the latest.
uint64_t merged_expire_at(const std::vector<uint64_t>& expire_ats);

// Replaces invalid UTF-8 with U+FFFD for log lines.
std::string lossy_utf8(std::string_view bytes);

class CompactionAccumulator {
 public:
  // snapshots: every pinned sequence, ascending. stop_seq: the oldest of them,
  // or u64 max when none is pinned.
  CompactionAccumulator(std::string user_key, std::vector<uint64_t> snapshots,
                        uint64_t stop_seq = std::numeric_limits<uint64_t>::max(), MillisClock clock = {});

  // Feeds one version (newest first). base_level: no table below the output
  // level can hold the key (reads pass false). Returns true when the entry
  // ends the run; callers never push again after that.
  bool push(const AccumulatorEntry& entry, std::string_view value, bool base_level);

  // The fold of the state; leaves it unchanged.
  FoldResult resolve(const MergeOperator* merge, bool base_level) const;
  // The same, handing `key` to the merge operator instead of the held key
  // (a point read may gather versions before it holds the key's bytes).
  FoldResult resolve_for(std::string_view key, const MergeOperator* merge, bool base_level) const;

  // Writes the survivors (in table order) and resets the state; returns the
  // bytes written (key length + 8 + value length per entry). A sink error is
  // returned at once and the state is left as it was.
  [[nodiscard]] DbResult<uint64_t> flush(MergeArena& arena, const MergeOperator* merge, EntrySink& sink,
                                         bool zero_seq_allowed, bool base_level);

  // After a terminal push: whether every older version of the key may be
  // dropped because the run ended in a tombstone that may vanish.
  bool rest_of_key_droppable() const { return drop_tombstone || (tombstone_below && tombstone_below_droppable); }

  const std::optional<std::string>& key() const { return user_key; }
  bool has_base() const { return base_value.has_value(); }
  bool seen_delete_flag() const { return seen_delete; }
  bool drop_tombstone_flag() const { return drop_tombstone; }
  uint64_t max_sequence() const { return max_seq; }
  size_t pending_operands() const { return operands.size(); }

 private:
  uint64_t now_ms() const;
  size_t stripe_of(uint64_t seq) const;
  void reset();
  [[nodiscard]] DbResult<uint64_t> write_striped(MergeArena& arena, const MergeOperator* merge, EntrySink& sink);
  [[nodiscard]] DbResult<uint64_t> write_tombstone_below(MergeArena& arena, EntrySink& sink);

  std::optional<std::string> user_key;
  std::vector<std::string> operands;  // newest first, prefix removed
  std::vector<uint64_t> operand_expire_at;
  std::vector<uint64_t> operand_seqs;
  std::vector<uint64_t> snapshots;
  uint64_t base_seq = 0;
  std::optional<std::string> base_value;
  uint64_t base_expire_at = 0;
  uint64_t max_seq = 0;
  uint64_t stop_seq;
  bool seen_delete = false;
  bool drop_tombstone = false;
  // A Delete or expired PutWithTTL that ended the run below pending operands.
  std::optional<uint64_t> tombstone_below;
  bool tombstone_below_droppable = false;
  MillisClock clock;
};

}  // namespace quorvane::engine::version::compaction
