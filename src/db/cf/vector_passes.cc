#include "db/cf/vector_passes.h"

#include <cstdlib>
#include <set>
#include <tuple>

#include "db/cf/graph_zone_key.h"
#include "engine/shard/vlog_format.h"
#include "util/error.h"

namespace quorvane::db::cf {
namespace {

using engine::batch::BatchEntry;
using engine::batch::WriteBatch;
using engine::batch::WriteBatchOp;
using engine::shard::Vlog;

bool is_conditional(WriteBatchOp op) { return op == WriteBatchOp::COND_PUT || op == WriteBatchOp::COND_DELETE; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using NodeRef = std::tuple<ColumnFamilyId, std::optional<uint32_t>, uint64_t>;

}  // namespace

bool parse_vector_vlog_setting(std::optional<std::string_view> value) {
  if (!value) return true;
  if (*value == "0") return false;
  return !equals_ignoring_case(*value, "false") && !equals_ignoring_case(*value, "off");
}

bool vector_vlog_enabled() {
  static const bool enabled = [] {
    const char* raw = std::getenv("QUORVANE_VECTOR_VLOG");
    return parse_vector_vlog_setting(raw ? std::optional<std::string_view>(raw) : std::nullopt);
  }();
  return enabled;
}

bool is_qualifying_vector_put(const VectorApplyContext& ctx, ColumnFamilyId cf, std::string_view key,
                              std::string_view value, uint64_t expire_at) {
  if (expire_at != 0) return false;
  if (value.empty() || value.size() % 4 != 0 || value.size() > engine::shard::kVlogMaxPayloadBytes) return false;
  if (!parse_vector_key(key)) return false;
  return ctx.is_graph_cf(cf);
}

DbResult<std::shared_ptr<Vlog>> open_vector_vlog(const VectorApplyContext& ctx, ColumnFamilyId cf,
                                                 std::optional<uint32_t> sub_graph) {
  if (auto open = Vlog::registry_get(*ctx.registry, cf, sub_graph)) return open;
  const std::string dir = engine::shard::vlog_dir(ctx.cf_dir(cf), sub_graph);
  auto opened = Vlog::registry_open(*ctx.registry, cf, sub_graph, dir);
  if (!opened) return std::unexpected(DbError::io(opened.error()));
  return *opened;
}

std::vector<VectorTombstone> plan_vector_tombstones(const VectorApplyContext& ctx, const WriteBatch& batch,
                                                    uint64_t generation) {
  std::vector<VectorTombstone> out;
  std::set<NodeRef> put_in_batch;  // nodes whose vector this batch writes at `generation`
  auto it = batch.iter();
  while (auto e = it.next()) {
    if (e->op == WriteBatchOp::PUT) {
      if (!is_qualifying_vector_put(ctx, e->cf_id, e->key, e->value, e->expire_at)) continue;
      auto vk = parse_vector_key(e->key);
      put_in_batch.insert({e->cf_id, vk->sub_graph, vk->node_id});
      continue;
    }
    if (e->op != WriteBatchOp::DELETE || !ctx.is_graph_cf(e->cf_id)) continue;
    auto vk = parse_vector_key(e->key);
    if (!vk) continue;
    const NodeRef node{e->cf_id, vk->sub_graph, vk->node_id};
    if (put_in_batch.erase(node) > 0) out.push_back({e->cf_id, vk->sub_graph, vk->node_id, generation});
    auto log = Vlog::registry_get(*ctx.registry, e->cf_id, vk->sub_graph);
    if (!log) continue;
    // A repeated apply of the same index finds its own record as the latest:
    // only vectors written before this batch are the deleted ones.
    auto latest = log->latest_generation(vk->node_id);
    if (latest && *latest < generation) out.push_back({e->cf_id, vk->sub_graph, vk->node_id, *latest});
  }
  return out;
}

void tombstone_deleted_vectors(const VectorApplyContext& ctx, const std::vector<VectorTombstone>& tombstones) {
  for (const auto& t : tombstones) {
    if (auto log = Vlog::registry_get(*ctx.registry, t.cf, t.sub_graph)) log->mark_dead(t.node_id, t.generation);
  }
}

DbResult<std::optional<WriteBatch>> separate_vector_values(const VectorApplyContext& ctx, uint64_t generation,
                                                           const WriteBatch& batch) {
  bool any = false;
  {
    auto it = batch.iter();
    while (auto e = it.next()) {
      if (is_conditional(e->op)) return std::optional<WriteBatch>{};
      if (e->op == WriteBatchOp::PUT && is_qualifying_vector_put(ctx, e->cf_id, e->key, e->value, e->expire_at)) {
        any = true;
      }
    }
  }
  if (!any) return std::optional<WriteBatch>{};

  WriteBatch out = WriteBatch::with_capacity(batch.count);
  out.global_cf_ids = batch.global_cf_ids;
  auto it = batch.iter();
  while (auto e = it.next()) {
    switch (e->op) {
      case WriteBatchOp::PUT: {
        if (!is_qualifying_vector_put(ctx, e->cf_id, e->key, e->value, e->expire_at)) {
          out.put(e->cf_id, e->key, e->value, e->expire_at);
          break;
        }
        auto vk = parse_vector_key(e->key);
        auto log = open_vector_vlog(ctx, e->cf_id, vk->sub_graph);
        if (!log) return std::unexpected(log.error());
        auto handle = (*log)->append(vk->node_id, generation, e->value);
        if (!handle) return std::unexpected(DbError::io(handle.error()));
        out.put(e->cf_id, e->key, handle->encode(), 0);
        break;
      }
      case WriteBatchOp::DELETE:
        out.del(e->cf_id, e->key);
        break;
      case WriteBatchOp::MERGE:
        out.merge(e->cf_id, e->key, e->value, e->expire_at);
        break;
      case WriteBatchOp::COND_PUT:
      case WriteBatchOp::COND_DELETE:
        QV_FATAL("conditional batches bail in pass 1");
    }
  }
  return std::optional<WriteBatch>(std::move(out));
}

DbResult<ApplyAck> apply_batch_no_wal_at(const VectorApplyContext& ctx, uint64_t index, WriteBatch batch,
                                         bool separate, const ResolveBatch& resolve,
                                         const NoteApplied& note_applied) {
  const std::vector<ColumnFamilyId> cf_ids = batch.cf_ids;
  std::vector<VectorTombstone> tombstones = plan_vector_tombstones(ctx, batch, index);
  if (separate) {
    auto rewritten = separate_vector_values(ctx, index, batch);
    if (!rewritten) return std::unexpected(rewritten.error());
    if (*rewritten) batch = std::move(**rewritten);
  }
  auto ack = resolve(std::move(batch));
  if (!ack) return ack;
  for (ColumnFamilyId cf : cf_ids) note_applied(cf, index);
  if (ack->kind != ApplyAck::Kind::ConditionFailed) tombstone_deleted_vectors(ctx, tombstones);
  return ack;
}

std::optional<std::string> VlogVectorHook::relocate(std::optional<uint32_t> sub_graph, uint64_t node_id, uint64_t seq,
                                                   std::string_view value) {
  auto log = open_vector_vlog(ctx, cf, sub_graph);
  if (!log) return std::nullopt;
  auto handle = (*log)->append(node_id, seq, value);
  if (!handle) return std::nullopt;
  return handle->encode();
}

}  // namespace quorvane::db::cf
