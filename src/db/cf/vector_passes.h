// Vector separation around the apply of a replicated batch.
//
// Graph column families keep the vector of a node (whole 32-bit floats) in
// the family's value log rather than in memtables and table files; the row
// then stores a 15-byte pointer instead:
//
//   offset 0   u8   0xFD
//   offset 1   u64  generation (the log index the batch is applied at), LE
//   offset 9   u16  element count (value length / 4), LE
//   offset 11  u32  CRC-32 (IEEE) of the vector bytes, LE
//
// A qualifying vector entry is a PUT of a graph family with expire_at 0,
// a vector key (see graph_zone_key.h) and a value whose length is a non-zero
// multiple of 4 no larger than one value-log record can hold (262,140 bytes);
// a larger value stays inline in the row.
//
// apply_batch_no_wal_at orders the work: separate (when enabled), apply, and
// only after the apply succeeded mark the vectors of deleted nodes dead. A
// failed apply therefore never leaves a live row pointing at a dead vector.
//
// Thread safety: the passes run on the applying thread; the value-log
// registry and logs are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_types.h"
#include "engine/batch/write_batch.h"
#include "engine/shard/vlog.h"
#include "engine/shard/vlog_registry.h"
#include "engine/version/compaction/executor.h"

namespace quorvane::db::cf {

// What the passes need of the database.
struct VectorApplyContext {
  engine::shard::VlogRegistry* registry = nullptr;
  std::function<bool(ColumnFamilyId)> is_graph_cf;
  // The directory the family keeps its own files in (DbImpl::cf_dir).
  std::function<std::string(ColumnFamilyId)> cf_dir;
};

// QUORVANE_VECTOR_VLOG: unset means on; off only for "0", "false" or "off"
// (the last two in any letter case).
bool parse_vector_vlog_setting(std::optional<std::string_view> value);
// The setting, read once per process.
bool vector_vlog_enabled();

// True when (cf, key, value, expire_at) of a PUT qualifies for separation.
bool is_qualifying_vector_put(const VectorApplyContext& ctx, ColumnFamilyId cf, std::string_view key,
                              std::string_view value, uint64_t expire_at);

// The registered log of (cf, sub-graph), opened and registered when missing.
// Io when the directory cannot be opened.
[[nodiscard]] DbResult<std::shared_ptr<engine::shard::Vlog>> open_vector_vlog(const VectorApplyContext& ctx,
                                                                              ColumnFamilyId cf,
                                                                              std::optional<uint32_t> sub_graph);

// One vector that becomes dead once its batch is applied.
struct VectorTombstone {
  ColumnFamilyId cf = 0;
  std::optional<uint32_t> sub_graph;
  uint64_t node_id = 0;
  uint64_t generation = 0;
  bool operator==(const VectorTombstone&) const = default;
};

// Before the batch is separated and applied: for every plain DELETE of a
// vector key of a graph family, the node's latest vector in an already open
// log (older than `generation`; no log is opened for a delete), and, when
// the delete follows a qualifying PUT of the same node in this batch, the
// record that PUT will write at `generation`. Conditional deletes are passed
// over.
std::vector<VectorTombstone> plan_vector_tombstones(const VectorApplyContext& ctx,
                                                    const engine::batch::WriteBatch& batch, uint64_t generation);

// After the apply succeeded: marks each planned vector dead in its log when
// the log is open. Never fails.
void tombstone_deleted_vectors(const VectorApplyContext& ctx, const std::vector<VectorTombstone>& tombstones);

// Nothing when the batch stays as it is (a conditional entry, or no
// qualifying entry); else the same entries in the same order with every
// qualifying vector appended to its log under (node id, generation) and
// replaced by its pointer. Io from opening or appending to a log; the
// partial batch is dropped.
[[nodiscard]] DbResult<std::optional<engine::batch::WriteBatch>> separate_vector_values(
    const VectorApplyContext& ctx, uint64_t generation, const engine::batch::WriteBatch& batch);

// The apply of a replicated batch at a Raft log index: separation (when
// `separate` is set, normally vector_vlog_enabled()), `resolve` with the
// batch to apply (DbImpl::resolve_conditional_entry), then on success
// `note_applied` for every family of the batch and the tombstones. An ack
// of kind ConditionFailed consumed the index but wrote nothing: the
// families are noted, no vector is marked dead. An error (separation or
// apply) is returned with nothing noted and nothing marked dead.
using ResolveBatch = std::function<DbResult<ApplyAck>(engine::batch::WriteBatch)>;
using NoteApplied = std::function<void(ColumnFamilyId, uint64_t)>;
[[nodiscard]] DbResult<ApplyAck> apply_batch_no_wal_at(const VectorApplyContext& ctx, uint64_t index,
                                                       engine::batch::WriteBatch batch, bool separate,
                                                       const ResolveBatch& resolve, const NoteApplied& note_applied);

// The value log's hook for compactions of a graph family: a vector row the
// merge keeps inline (written before separation was on, or replayed
// without it) moves into the family's value log, record id = the node id,
// generation = the row's sequence (an existing record of that pair is
// reused), and the row keeps the 15-byte pointer. No log, or an append that
// fails, keeps the value inline. The caller syncs the family's logs before
// it installs the compaction's output.
class VlogVectorHook final : public engine::version::compaction::VectorRowHook {
 public:
  VlogVectorHook(VectorApplyContext ctx, ColumnFamilyId cf) : ctx(std::move(ctx)), cf(cf) {}
  std::optional<std::string> relocate(std::optional<uint32_t> sub_graph, uint64_t node_id, uint64_t seq,
                                      std::string_view value) override;

 private:
  VectorApplyContext ctx;
  ColumnFamilyId cf;
};

}  // namespace quorvane::db::cf
