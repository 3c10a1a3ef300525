#include "metadata/state/metadata_state.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"
#include "util/scoped_name.h"

namespace quorvane::metadata::state {
namespace {

constexpr std::string_view kTarget = "quorvane::metadata::state";
constexpr uint32_t kPartitionBudget = 64;

template <class T>
T saturating_inc(T v) {
  return v == std::numeric_limits<T>::max() ? v : static_cast<T>(v + 1);
}

bool contains(const std::vector<uint64_t>& v, uint64_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

std::string list_text(const std::vector<uint64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }
std::string bytes_text(const Bytes& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

template <class T>
std::string optional_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "end lies at or before start", with empty bounds unbounded.
bool end_at_or_before(const Bytes& end, const Bytes& start) {
  return !end.empty() && !start.empty() && end <= start;
}

}  // namespace

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string graph_partition_name(std::string_view index_name, uint32_t partition) {
  return fmt::format("{}\x1epart{}", index_name, partition);
}

std::pair<std::string, std::string> cf_scope(std::string_view name) {
  if (name == "cf_user") return {"default", "default"};
  if (name == "cf_agent_coord" || name == "cf_system") return {"system", "default"};
  std::string_view rest = name;
  if (rest.size() >= 2 && (starts_with(rest, "g:") || starts_with(rest, "t:"))) rest.remove_prefix(2);
  util::ScopedName scoped = util::split_scoped_name(rest);
  return {std::move(scoped.namespace_name), std::move(scoped.database)};
}

uint64_t now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool key_in_range(std::span<const uint8_t> key, std::span<const uint8_t> start, std::span<const uint8_t> end) {
  auto less = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  if (!start.empty() && less(key, start)) return false;
  if (!end.empty() && !less(key, end)) return false;
  return true;
}

MetadataState MetadataState::initial() {
  MetadataState s;
  s.column_families["cf_system"] = CfMetadata{"cf_system", 0, {}, 0, kCfTypeSystem, "system", "default"};
  s.column_families["cf_user"] = CfMetadata{"cf_user", 1, {}, 0, kCfTypeOrdinary, "default", "default"};
  s.cf_id_to_name[0] = "cf_system";
  s.cf_id_to_name[1] = "cf_user";
  s.next_shard_id = 1;
  s.next_cf_id = 256;
  s.namespaces["system"] = NamespaceMeta{"system", Uuid{}, NamespaceOptions{}, 0};
  s.databases[{"system", "default"}] = DatabaseMeta{"system", "default", DatabaseOptions{}, 0};
  s.next_branch_id = 1;
  s.next_watch_id = 1;
  return s;
}

bool MetadataState::encoded_equal(const MetadataState& o) const {
  return shards == o.shards && column_families == o.column_families && cf_id_to_name == o.cf_id_to_name &&
         nodes == o.nodes && next_shard_id == o.next_shard_id && next_cf_id == o.next_cf_id &&
         reserved_cf_ids == o.reserved_cf_ids && shard_lineage == o.shard_lineage &&
         registry_epoch == o.registry_epoch && namespaces == o.namespaces && databases == o.databases &&
         vector_indexes == o.vector_indexes && graph_indexes == o.graph_indexes &&
         agent_team_grants == o.agent_team_grants && branches == o.branches &&
         next_branch_id == o.next_branch_id && watches == o.watches && next_watch_id == o.next_watch_id;
}

// ---------------------------------------------------------------- helpers

void MetadataState::rebuild_shard_range_index() {
  shard_range_index.clear();
  for (const auto& [id, shard] : shards) {
    shard_range_index.insert_or_assign({shard.cf, shard.start_key}, id);
  }
}

std::optional<uint64_t> MetadataState::shards_overlap(const ShardInfo& c) const {
  for (const auto& [id, other] : shards) {
    if (other.cf != c.cf || id == c.id) continue;
    if (end_at_or_before(c.end_key, other.start_key) || end_at_or_before(other.end_key, c.start_key)) continue;
    return id;
  }
  return std::nullopt;
}

bool MetadataState::shard_range_differs(const ShardInfo& a, const ShardInfo& b) {
  return a.cf != b.cf || a.start_key != b.start_key || a.end_key != b.end_key;
}

uint32_t MetadataState::next_free_cf_id() const {
  uint32_t next = std::max<uint32_t>(next_cf_id, 256);
  for (const auto& [name, cf] : column_families) next = std::max(next, saturating_inc(cf.cf_id));
  for (const auto& [name, id] : reserved_cf_ids) next = std::max(next, saturating_inc(id));
  return next;
}

void MetadataState::raise_next_shard_id_past(uint64_t id) {
  next_shard_id = std::max(next_shard_id, saturating_inc(id));
}

void MetadataState::raise_next_cf_id_past(uint32_t id) { next_cf_id = std::max(next_cf_id, saturating_inc(id)); }

void MetadataState::insert_shard(ShardInfo shard) {
  shard_range_index.insert_or_assign({shard.cf, shard.start_key}, shard.id);
  const uint64_t id = shard.id;
  shards.insert_or_assign(id, std::move(shard));
}

void MetadataState::remove_shard_range_entry(const ShardInfo& shard) {
  auto it = shard_range_index.find({shard.cf, shard.start_key});
  // Only the shard's own entry: a stale entry of another id stays put.
  if (it != shard_range_index.end() && it->second == shard.id) shard_range_index.erase(it);
}

void MetadataState::record_leader_change(uint64_t shard_id, uint64_t leader) {
  const MonotonicInstant now = std::chrono::steady_clock::now();
  leader_changed_at[shard_id] = now;
  leader_change_log.push_back(LeaderChange{now, shard_id, leader});
  while (!leader_change_log.empty() &&
         (leader_change_log.size() > kLeaderChangeLogMax || now - leader_change_log.front().at > kLeaderChangeLogWindow)) {
    leader_change_log.pop_front();
  }
}

void MetadataState::ensure_voter_seed(ShardInfo& shard, std::string_view op_name) {
  if (shard.replicas.empty()) return;
  const bool all_learners = std::all_of(shard.replicas.begin(), shard.replicas.end(),
                                        [&](uint64_t r) { return contains(shard.learners, r); });
  if (!all_learners) return;
  QV_LOG_ERROR(kTarget,
               "[metadata] shard {}: {} left the group with ZERO voters (replicas={}, learners={}) — clearing all "
               "learner flags to restore a voter seed",
               shard.id, op_name, list_text(shard.replicas), list_text(shard.learners));
  shard.learners.clear();
}

// ---------------------------------------------------------------- apply

void MetadataState::apply_op(MetadataOp op) {
  registry_epoch = saturating_inc(registry_epoch);
  std::visit([this](auto& o) { apply(o); }, op.value);
}

void MetadataState::apply(op::CreateShard& o) {
  const uint64_t n = o.shard.id;
  auto it = shards.find(n);
  if (it != shards.end() && shard_range_differs(it->second, o.shard)) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting shard {} for cf='{}' — id already used by a shard in cf='{}'. This is expected "
                "when multiple gateways allocate shard ids concurrently; the proposer must retry with a fresh id.",
                n, o.shard.cf, it->second.cf);
  } else if (auto m = shards_overlap(o.shard)) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting shard {} — overlaps with existing shard {} in cf='{}'. This is expected when "
                "multiple nodes register concurrently.",
                n, *m, o.shard.cf);
  } else {
    insert_shard(std::move(o.shard));
  }
  raise_next_shard_id_past(n);
}

void MetadataState::apply(op::DeleteShard& o) {
  auto it = shards.find(o.shard_id);
  if (it != shards.end()) {
    remove_shard_range_entry(it->second);
    shards.erase(it);
  }
  leader_changed_at.erase(o.shard_id);
  shard_lineage.erase(o.shard_id);
}

void MetadataState::apply(op::UpdateShardLeader& o) {
  auto it = shards.find(o.shard_id);
  if (it == shards.end() || it->second.leader_node == o.leader) return;
  it->second.leader_node = o.leader;
  it->second.epoch = saturating_inc(it->second.epoch);
  record_leader_change(o.shard_id, o.leader);
}

void MetadataState::apply(op::UpdateShardReplicas& o) {
  auto it = shards.find(o.shard_id);
  if (it == shards.end()) return;
  ShardInfo& s = it->second;
  const std::vector<uint64_t> old = std::move(s.replicas);
  s.replicas = std::move(o.replicas);
  std::erase_if(s.learners, [&](uint64_t l) { return !contains(s.replicas, l); });

  std::vector<uint64_t> survivors;
  for (uint64_t r : s.replicas) {
    if (contains(old, r)) survivors.push_back(r);
  }
  if (!survivors.empty()) {
    const bool all_flagged =
        std::all_of(survivors.begin(), survivors.end(), [&](uint64_t r) { return contains(s.learners, r); });
    if (all_flagged) {
      QV_LOG_WARN(kTarget,
                  "[metadata] shard {}: replica replacement left every surviving incumbent ({}) flagged learner — "
                  "clearing their flags so the group keeps a voter seed",
                  s.id, list_text(survivors));
      std::erase_if(s.learners, [&](uint64_t l) { return contains(survivors, l); });
    }
    for (uint64_t r : s.replicas) {
      if (!contains(old, r) && !contains(s.learners, r)) s.learners.push_back(r);
    }
  }
  s.epoch = saturating_inc(s.epoch);
  ensure_voter_seed(s, "UpdateShardReplicas");

  std::vector<uint64_t> voters;
  for (uint64_t r : s.replicas) {
    if (!contains(s.learners, r)) voters.push_back(r);
  }
  if (old.size() >= 2 && voters.size() == 1 && s.replicas.size() == 1) {
    QV_LOG_WARN(kTarget,
                "[metadata] shard {}: replica-collapse rescue to sole voter {} — stamping lineage (epoch {}); replicas "
                "on a pre-rescue lineage must snapshot-heal before rejoining the quorum",
                s.id, voters[0], s.epoch);
    shard_lineage[s.id] = {s.epoch, voters[0]};
  }
}

void MetadataState::apply(op::DemoteShardReplicaToLearner& o) {
  auto it = shards.find(o.shard_id);
  if (it == shards.end()) return;
  ShardInfo& s = it->second;
  if (contains(s.learners, o.node_id) || !contains(s.replicas, o.node_id)) {
    QV_LOG_WARN(kTarget, "[metadata] ignoring DemoteShardReplicaToLearner({}, {}): not a voting replica of the shard",
                o.shard_id, o.node_id);
    return;
  }
  const auto remaining = std::count_if(s.replicas.begin(), s.replicas.end(), [&](uint64_t r) {
    return r != o.node_id && !contains(s.learners, r);
  });
  if (remaining == 0) {
    QV_LOG_WARN(kTarget,
                "[metadata] ignoring DemoteShardReplicaToLearner({}, {}): would leave the group with zero voters",
                o.shard_id, o.node_id);
    return;
  }
  s.learners.push_back(o.node_id);
  if (s.leader_node == o.node_id) s.leader_node = 0;
  s.epoch = saturating_inc(s.epoch);
  QV_LOG_INFO(kTarget, "[metadata] shard {}: replica {} demoted to learner (voters now {}); epoch {}", o.shard_id,
              o.node_id, remaining, s.epoch);
}

void MetadataState::apply(op::PromoteShardLearner& o) {
  auto it = shards.find(o.shard_id);
  if (it == shards.end()) return;
  ShardInfo& s = it->second;
  const size_t removed = std::erase(s.learners, o.node_id);
  if (removed == 0) {
    QV_LOG_WARN(kTarget, "[metadata] ignoring PromoteShardLearner({}, {}): not a learner of the shard", o.shard_id,
                o.node_id);
    return;
  }
  s.epoch = saturating_inc(s.epoch);
  QV_LOG_INFO(kTarget, "[metadata] shard {}: learner {} promoted back to voter; epoch {}", o.shard_id, o.node_id,
              s.epoch);
}

void MetadataState::apply(op::UpdateShardStatus& o) {
  if (auto it = shards.find(o.shard_id); it != shards.end()) it->second.status = o.status;
}

void MetadataState::apply(op::BatchUpdateShardStatus& o) {
  for (const auto& [id, status] : o.updates) {
    if (auto it = shards.find(id); it != shards.end()) it->second.status = status;
  }
}

void MetadataState::apply(op::SplitShard& o) {
  const uint64_t p = o.shard_id;
  const uint64_t q = o.new_shard_id;
  if (shards.contains(q)) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting SplitShard {} — new shard id {} is already in use. Shard map left unchanged; the "
                "proposer must retry with a fresh id.",
                p, q);
    return;
  }
  auto it = shards.find(p);
  const Bytes& k = o.split_key;
  const bool valid = it != shards.end() && !k.empty() && (it->second.start_key.empty() || k > it->second.start_key) &&
                     (it->second.end_key.empty() || k < it->second.end_key);
  if (!valid) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting SplitShard {} at out-of-range/empty split key (split into {}) — shard map left "
                "unchanged to preserve range invariants",
                p, q);
    raise_next_shard_id_past(q);
    return;
  }
  ShardInfo parent = std::move(it->second);
  shards.erase(it);
  remove_shard_range_entry(parent);

  ShardInfo left = parent.clone();
  left.end_key = k;
  left.status = ShardStatus::Normal;
  left.epoch = saturating_inc(parent.epoch);

  ShardInfo right;
  right.id = q;
  right.cf = parent.cf;
  right.start_key = k;
  right.end_key = parent.end_key;
  right.replicas = parent.replicas;
  right.learners = parent.learners;
  right.leader_node = parent.leader_node;
  right.status = ShardStatus::Normal;
  right.epoch = 0;

  insert_shard(std::move(left));
  insert_shard(std::move(right));
  raise_next_shard_id_past(q);
}

void MetadataState::apply(op::MergeShard& o) {
  const uint64_t l = o.left_id, r = o.right_id, n = o.new_shard_id;
  auto li = shards.find(l);
  auto ri = shards.find(r);
  if (li == shards.end() || ri == shards.end()) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) — one or both shards do not exist "
                "(left_present={}, right_present={}). State left unchanged.",
                l, r, n, li != shards.end(), ri != shards.end());
    return;
  }
  const ShardInfo left = li->second;
  const ShardInfo right = ri->second;
  if (left.cf != right.cf) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) — shards are in different column families "
                "(left cf='{}', right cf='{}'). State left unchanged.",
                l, r, n, left.cf, right.cf);
    return;
  }
  if (left.end_key != right.start_key) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) in cf='{}' — shards are not adjacent in "
                "expected order (left end_key={}, right start_key={}). State left unchanged.",
                l, r, n, left.cf, bytes_text(left.end_key), bytes_text(right.start_key));
    return;
  }
  if (n != l && n != r && shards.contains(n)) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting MergeShard(left={}, right={}, new={}) — new shard id is already in use by an "
                "unrelated shard. State left unchanged.",
                l, r, n);
    return;
  }
  remove_shard_range_entry(left);
  remove_shard_range_entry(right);
  shards.erase(l);
  shards.erase(r);

  ShardInfo merged;
  merged.id = n;
  merged.cf = left.cf;
  merged.start_key = left.start_key;
  merged.end_key = right.end_key;
  merged.replicas = left.replicas;
  merged.learners = left.learners;
  merged.leader_node = left.leader_node;
  merged.status = ShardStatus::Normal;
  merged.epoch = saturating_inc(std::max(left.epoch, right.epoch));
  insert_shard(std::move(merged));
  raise_next_shard_id_past(n);
}

void MetadataState::apply(op::RegisterNode& o) {
  const uint64_t id = o.node.node_id;
  nodes.insert_or_assign(id, std::move(o.node));
}

void MetadataState::apply(op::UnregisterNode& o) { nodes.erase(o.node_id); }

void MetadataState::apply(op::CreateNamespace& o) {
  auto it = namespaces.find(o.name);
  if (it != namespaces.end()) {
    if (it->second.tenant_id != o.tenant_id) {
      QV_LOG_WARN(kTarget,
                  "[metadata] rejecting CreateNamespace '{}' — already owned by a different tenant. State left "
                  "unchanged.",
                  o.name);
    }
    return;
  }
  NamespaceMeta meta{o.name, o.tenant_id, o.options, now_unix_secs()};
  namespaces.emplace(std::move(o.name), std::move(meta));
}

void MetadataState::apply(op::DropNamespace& o) {
  std::vector<std::string> dbs;
  for (const auto& [key, db] : databases) {
    if (key.first == o.name) dbs.push_back(key.second);
  }
  for (auto& db : dbs) apply_op(op::DropDatabase{o.name, std::move(db)});
  namespaces.erase(o.name);
}

void MetadataState::apply(op::CreateDatabase& o) {
  if (o.namespace_name != "default" && !namespaces.contains(o.namespace_name)) {
    QV_LOG_WARN(kTarget, "[metadata] rejecting CreateDatabase '{}.{}' — namespace does not exist. State left unchanged.",
                o.namespace_name, o.name);
    return;
  }
  std::pair<std::string, std::string> key{o.namespace_name, o.name};
  if (databases.contains(key)) return;
  DatabaseMeta meta{o.namespace_name, o.name, o.options, now_unix_secs()};
  databases.emplace(std::move(key), std::move(meta));
}

void MetadataState::apply(op::DropDatabase& o) {
  if (!(o.namespace_name == "default" && o.name == "default")) {
    std::string prefix = fmt::format("{}\x1f{}\x1f", o.namespace_name, o.name);
    std::vector<std::string> names;
    for (const auto& [name, idx] : vector_indexes) {
      if (starts_with(name, prefix)) names.push_back(name);
    }
    for (auto& name : names) apply_op(op::DropVectorIndex{std::move(name)});
    names.clear();
    for (const auto& [name, idx] : graph_indexes) {
      if (starts_with(name, prefix)) names.push_back(name);
    }
    for (auto& name : names) apply_op(op::DropGraphIndex{std::move(name)});
    names.clear();
    // Families are matched anywhere in the name: a graph's "g:" and "t:"
    // families carry a prefix before the scoped name.
    for (const auto& [name, cf] : column_families) {
      if (name.find(prefix) != std::string::npos) names.push_back(name);
    }
    for (auto& name : names) apply_op(op::DropColumnFamily{std::move(name)});
  }
  databases.erase({o.namespace_name, o.name});
}

void MetadataState::apply(op::CreateColumnFamily& o) {
  const std::string& c = o.name;
  const uint32_t i = o.cf_id;
  if (auto it = cf_id_to_name.find(i); it != cf_id_to_name.end() && it->second != c) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting CreateColumnFamily '{}' — cf_id {} is already used by cf '{}'. This is expected "
                "when multiple gateways allocate cf ids concurrently; the proposer must retry with a fresh id.",
                c, i, it->second);
    return;
  }
  if (auto it = column_families.find(c); it != column_families.end() && it->second.cf_id != i) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting CreateColumnFamily '{}' with cf_id {} — the CF already exists with cf_id {}. "
                "State left unchanged.",
                c, i, it->second.cf_id);
    return;
  }
  for (const auto& [name, reserved] : reserved_cf_ids) {
    if (name != c && reserved == i) {
      QV_LOG_WARN(kTarget,
                  "[metadata] rejecting CreateColumnFamily '{}' with cf_id {} — that id is reserved for '{}'. State "
                  "left unchanged.",
                  c, i, name);
      return;
    }
  }
  reserved_cf_ids.erase(c);
  cf_id_to_name[i] = c;
  raise_next_cf_id_past(i);
  auto [ns, db] = cf_scope(c);
  const uint8_t stored_type = o.cf_type == kCfTypeGraph ? kCfTypeGraph
                              : ns == "system"          ? kCfTypeSystem
                                                        : kCfTypeOrdinary;
  column_families.insert_or_assign(
      c, CfMetadata{c, i, o.options, now_unix_secs(), stored_type, std::move(ns), std::move(db)});
}

void MetadataState::apply(op::ReserveCfId& o) {
  if (auto it = cf_id_to_name.find(o.cf_id); it != cf_id_to_name.end() && it->second != o.name) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting ReserveCfId '{}' — cf_id {} is already used by cf '{}'; the proposer must retry "
                "with a fresh id.",
                o.name, o.cf_id, it->second);
    return;
  }
  for (const auto& [name, reserved] : reserved_cf_ids) {
    if (name != o.name && reserved == o.cf_id) {
      QV_LOG_WARN(kTarget,
                  "[metadata] rejecting ReserveCfId '{}' — cf_id {} is already reserved for '{}'; the proposer must "
                  "retry with a fresh id.",
                  o.name, o.cf_id, name);
      return;
    }
  }
  reserved_cf_ids.insert_or_assign(o.name, o.cf_id);
  raise_next_cf_id_past(o.cf_id);
  QV_LOG_INFO(kTarget, "[metadata] reserved cf_id {} for '{}'", o.cf_id, o.name);
}

void MetadataState::apply(op::DropColumnFamily& o) {
  if (auto it = column_families.find(o.name); it != column_families.end()) {
    cf_id_to_name.erase(it->second.cf_id);
    column_families.erase(it);
  }
  for (auto it = shards.begin(); it != shards.end();) {
    if (it->second.cf == o.name) {
      remove_shard_range_entry(it->second);
      it = shards.erase(it);
    } else {
      ++it;
    }
  }
}

void MetadataState::apply(op::CreateVectorIndex& o) {
  std::string name = o.index.index_name;
  vector_indexes.insert_or_assign(std::move(name), std::move(o.index));
}

void MetadataState::apply(op::UpdateVectorIndex& o) {
  std::string name = o.index.index_name;
  vector_indexes.insert_or_assign(std::move(name), std::move(o.index));
}

void MetadataState::apply(op::DropVectorIndex& o) { vector_indexes.erase(o.index_name); }

void MetadataState::apply(op::CreateGraphIndex& o) {
  GraphIndexMeta& g = o.index;
  const std::string x = g.index_name;
  auto existing = graph_indexes.find(x);

  if (g.distributed && g.partitions > 1 && existing == graph_indexes.end()) {
    uint32_t in_use = 0;
    for (const auto& [name, idx] : graph_indexes) {
      if (idx.distributed && idx.partitions > 1) {
        in_use = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{in_use} + idx.partitions, std::numeric_limits<uint32_t>::max()));
      }
    }
    const uint64_t wanted =
        std::min<uint64_t>(uint64_t{in_use} + g.partitions, std::numeric_limits<uint32_t>::max());
    if (wanted > kPartitionBudget) {
      QV_LOG_ERROR(kTarget,
                   "[MetadataState] CreateGraphIndex('{}') REFUSED: distributed partition budget exhausted ({} "
                   "group(s) in use + {} requested > {}) — drop unused distributed indexes or rebuild with fewer "
                   "partitions",
                   x, in_use, g.partitions, kPartitionBudget);
      return;
    }
  }

  if (existing != graph_indexes.end()) {
    const GraphIndexMeta& e = existing->second;
    if (e.dim != 0) g.dim = e.dim;
    if (!e.model_tag.empty()) g.model_tag = e.model_tag;
    if (e.metric) g.metric = e.metric;
    if (!e.quantizer.empty()) {
      g.quantizer = e.quantizer;
    } else if (!g.quantizer.empty()) {
      const bool spfresh = e.index_type == GraphIndexType::SpFreshIndexLsm;
      const bool keep = (g.quantizer == "pq" && spfresh) || (g.quantizer == "sq8" && !spfresh);
      if (!keep) g.quantizer.clear();
    }
    if (e.shared_sub) g.shared_sub = e.shared_sub;
  }

  if (g.shared_sub) {
    const uint32_t s = *g.shared_sub;
    const std::optional<uint32_t> f = g.cf_ids.empty() ? std::nullopt : std::optional<uint32_t>(g.cf_ids[0]);
    auto first_cf = [](const GraphIndexMeta& idx) {
      return idx.cf_ids.empty() ? std::nullopt : std::optional<uint32_t>(idx.cf_ids[0]);
    };
    bool taken = false;
    uint32_t highest = 0;
    for (const auto& [name, idx] : graph_indexes) {
      if (!idx.shared_sub || first_cf(idx) != f) continue;
      highest = std::max(highest, *idx.shared_sub);
      if (name != x && *idx.shared_sub == s) taken = true;
    }
    if (taken) {
      const uint32_t reassigned = saturating_inc(highest);
      QV_LOG_WARN(kTarget,
                  "[MetadataState] shared_sub {} on cf {} already claimed;                              reassigning "
                  "'{}' to sub {} (concurrent-create race)",
                  s, optional_text(f), x, reassigned);
      g.shared_sub = reassigned;
    }
  }
  graph_indexes.insert_or_assign(x, std::move(g));
}

void MetadataState::apply(op::CreateGraph& o) {
  bool cf_conflict = false;
  if (auto it = cf_id_to_name.find(o.cf_id); it != cf_id_to_name.end() && it->second != o.cf_name) {
    cf_conflict = true;
  } else if (auto cf = column_families.find(o.cf_name); cf != column_families.end() && cf->second.cf_id != o.cf_id) {
    cf_conflict = true;
  }
  bool shard_id_conflict = false;
  if (auto it = shards.find(o.shard.id); it != shards.end() && shard_range_differs(it->second, o.shard)) {
    shard_id_conflict = true;
  }
  const bool shard_overlap = shards_overlap(o.shard).has_value();
  if (cf_conflict || shard_id_conflict || shard_overlap) {
    QV_LOG_WARN(kTarget,
                "[metadata] rejecting atomic CreateGraph cf='{}' (cf_conflict={}, shard_id_conflict={}, "
                "shard_overlap={}) — no partial state applied; proposer must retry with fresh ids",
                o.cf_name, cf_conflict, shard_id_conflict, shard_overlap);
    return;
  }
  apply_op(op::CreateColumnFamily{o.cf_name, o.cf_id, CfOptions{}, o.cf_type});
  apply_op(op::CreateShard{std::move(o.shard)});
  if (o.graph_index) apply_op(op::CreateGraphIndex{std::move(*o.graph_index)});
}

void MetadataState::apply(op::UpdateGraphIndex& o) {
  std::string name = o.index.index_name;
  graph_indexes.insert_or_assign(std::move(name), std::move(o.index));
}

void MetadataState::apply(op::DropGraphIndex& o) { graph_indexes.erase(o.index_name); }

void MetadataState::apply(op::GrantAgentTeam& o) {
  auto& list = agent_team_grants[{o.grant.tenant_id, o.grant.agent_id}];
  for (const auto& g : list) {
    if (g.team_id == o.grant.team_id && !g.revoked_at) return;
  }
  list.push_back(std::move(o.grant));
}

void MetadataState::apply(op::RevokeAgentTeam& o) {
  auto it = agent_team_grants.find({o.tenant_id, o.agent_id});
  if (it == agent_team_grants.end()) return;
  for (auto& g : it->second) {
    if (g.team_id == o.team_id && !g.revoked_at) g.revoked_at = o.revoked_at;
  }
}

void MetadataState::apply(op::CreateBranch& o) {
  BranchMeta& b = o.branch;
  if (b.id == 0) {
    b.id = next_branch_id;
    next_branch_id = saturating_inc(next_branch_id);
  } else {
    next_branch_id = std::max(next_branch_id, saturating_inc(b.id));
  }
  const uint64_t id = b.id;
  branches.insert_or_assign(id, std::move(b));
}

void MetadataState::apply(op::UpdateBranchStatus& o) {
  if (auto it = branches.find(o.branch_id); it != branches.end()) it->second.status = o.status;
}

void MetadataState::apply(op::DeleteBranch& o) { branches.erase(o.branch_id); }

void MetadataState::apply(op::RegisterWatch& o) {
  WatchMeta& w = o.watch;
  if (w.watch_id == 0) {
    w.watch_id = next_watch_id;
    next_watch_id = saturating_inc(next_watch_id);
  } else {
    next_watch_id = std::max(next_watch_id, saturating_inc(w.watch_id));
  }
  const uint64_t id = w.watch_id;
  watches.insert_or_assign(id, std::move(w));
}

void MetadataState::apply(op::UnregisterWatch& o) { watches.erase(o.watch_id); }

}  // namespace quorvane::metadata::state
