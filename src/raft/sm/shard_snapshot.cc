#include "raft/sm/shard_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "metrics/families.h"
#include "util/env.h"
#include "util/log.h"

namespace quorvane::raft::sm {

using engine::batch::WriteBatch;

namespace {

constexpr size_t kBatchPairs = 4096;
constexpr uint64_t kBatchBytes = 1'048'575;
constexpr size_t kClearBatch = 4096;

bool below_end(std::string_view key, std::string_view end_key) { return end_key.empty() || key < end_key; }

void seek_start(db::DbIterator& it, std::string_view start_key) {
  if (start_key.empty())
    it.seek_to_first();
  else
    it.seek(start_key);
}

bool is_graph(const db::ColumnFamily& cf) { return cf.graph_group.has_value(); }

std::optional<std::pair<ColumnFamilyId, bool>> local_cf_by_name(const db::CfRecordTable& table, std::string_view name) {
  for (const auto& [id, cf] : table)
    if (cf && cf->name == name) return std::pair{id, is_graph(*cf)};
  return std::nullopt;
}

void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string dir_of(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string intent_path(const std::string& dir, uint64_t shard_id, uint64_t index) {
  return fmt::format("{}/shard-{}-{}.snapinstall", dir, shard_id, index);
}

// u64 saturating helpers of the shrink rule.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(p);
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What the read-only pass over a spool learned.
struct SpoolSurvey {
  std::string start_key;
  std::string end_key;
  std::vector<std::pair<std::string, uint64_t>> cf_counts;  // per CfBegin, in stream order
};

// Reads the whole spool once, checking everything the install would meet:
// the records, every frame, the grammar, the End count and that each named
// family exists locally. Logs the first fault with the install's message.
std::optional<SpoolSurvey> survey_spool(const std::string& path, const db::CfRecordTable& table) {
  std::string open_error;
  auto reader = SpoolReader::open(path, &open_error);
  if (!reader) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool open failed ({}): {}", path, open_error);
    return std::nullopt;
  }
  SpoolSurvey survey;
  bool header = false, open = false, ended = false;
  uint64_t pairs = 0;
  for (;;) {
    auto rec = reader->next();
    if (!rec) {
      const auto& e = rec.error();
      if (e.kind == SpoolReader::Error::Kind::TooLong)
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool frame length {} exceeds sanity bound", e.length);
      else if (e.kind == SpoolReader::Error::Kind::Truncated)
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool truncated mid-frame: {}", e.message);
      else
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool read failed: {}", e.message);
      return std::nullopt;
    }
    if (!*rec) break;
    auto frame = decode_snap_frame(**rec);
    if (!frame) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool frame decode failed: {}", frame.error());
      return std::nullopt;
    }
    if (ended) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool has frames after End");
      return std::nullopt;
    }
    if (auto* h = std::get_if<SnapHeader>(&*frame)) {
      if (header) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool has a duplicate Header frame");
        return std::nullopt;
      }
      header = true;
      survey.start_key = std::move(h->start_key);
      survey.end_key = std::move(h->end_key);
    } else if (auto* b = std::get_if<SnapCfBegin>(&*frame)) {
      if (!header) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool CfBegin before Header");
        return std::nullopt;
      }
      if (open) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool nested CfBegin");
        return std::nullopt;
      }
      if (!local_cf_by_name(table, b->name)) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore: local CF '{}' missing; refusing partial install", b->name);
        return std::nullopt;
      }
      open = true;
      survey.cf_counts.emplace_back(std::move(b->name), 0);
    } else if (auto* e = std::get_if<SnapEntries>(&*frame)) {
      if (!open) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool Entries outside CfBegin/CfEnd");
        return std::nullopt;
      }
      pairs += e->entries.size();
      survey.cf_counts.back().second += e->entries.size();
    } else if (std::holds_alternative<SnapCfEnd>(*frame)) {
      if (!open) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool CfEnd without CfBegin");
        return std::nullopt;
      }
      open = false;
    } else {
      const auto& end = std::get<SnapEnd>(*frame);
      if (open || !header) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool End inside an open CF / before Header");
        return std::nullopt;
      }
      if (end.total_entries != pairs) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool entry-count mismatch: End says {}, applied {}", end.total_entries,
                     pairs);
        return std::nullopt;
      }
      ended = true;
    }
  }
  if (!ended) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool ended without an End frame; discarding");
    return std::nullopt;
  }
  return survey;
}

// Counts the family's live entries in [start, end), stopping at limit.
db::DbResult<uint64_t> count_range_entries(db::DbImpl& database, ColumnFamilyId cf, std::string_view start_key,
                                           std::string_view end_key, uint64_t limit) {
  auto it = database.new_iterator(cf, std::nullopt);
  if (!it) return std::unexpected(it.error());
  uint64_t n = 0;
  for (seek_start(**it, start_key); n < limit && (*it)->valid() && below_end((*it)->key(), end_key); (*it)->next())
    ++n;
  if (auto st = (*it)->status(); !st) return std::unexpected(st.error());
  return n;
}

std::string key_list(std::string_view key) {
  std::vector<unsigned> bytes(key.begin(), key.end());
  for (auto& b : bytes) b &= 0xff;
  return fmt::format("[{}]", fmt::join(bytes, ", "));
}

// True when the stream may be installed; a refusal is logged and counted.
bool shrink_guard_admits(db::DbImpl& database, const db::CfRecordTable& table, const SpoolSurvey& survey) {
  const uint64_t ratio = std::max<uint64_t>(1, util::env_u64("QUORVANE_SNAPSHOT_SHRINK_RATIO", 2));
  const uint64_t min_loss = util::env_u64("QUORVANE_SNAPSHOT_SHRINK_MIN_LOSS", 1000);
  const uint64_t empty_floor = util::env_u64("QUORVANE_SNAPSHOT_EMPTY_CLEAR_FLOOR", 64);
  for (const auto& [name, incoming] : survey.cf_counts) {
    auto local = local_cf_by_name(table, name);
    if (!local || local->second) continue;
    const uint64_t threshold =
        incoming == 0 ? empty_floor : std::max(sat_mul(incoming, ratio), sat_add(incoming, min_loss));
    auto held = count_range_entries(database, local->first, survey.start_key, survey.end_key, threshold);
    if (!held) {
      // An unreadable family cannot be weighed; refusing keeps the replica as it is.
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot shrink guard scan failed (cf={}): {}", name, held.error().to_string());
      return false;
    }
    if (*held >= threshold) {
      metrics::raft_snapshot_shrink_refused_total().counter({name}).inc();
      QV_LOG_ERROR(kTarget,
                   "[DbSM] REFUSING snapshot install: cf '{}' would shrink from >={} live entries to {} in [{}, {}) — "
                   "the sender's view is drastically poorer than this replica's materialized state (2026-08-05 "
                   "incident fingerprint). This replica keeps its state and stays behind; the leader will retry "
                   "after the snapshot cooldown. If the shrink is intentional (mass deletion / re-image), set "
                   "QUORVANE_SNAPSHOT_ACCEPT_SHRINK=1 to admit it (tuning: QUORVANE_SNAPSHOT_SHRINK_RATIO={}, "
                   "QUORVANE_SNAPSHOT_SHRINK_MIN_LOSS={})",
                   name, *held, incoming, key_list(survey.start_key), key_list(survey.end_key), ratio, min_loss);
      return false;
    }
  }
  return true;
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// ---------------------------------------------------------------- digest

std::optional<std::string> resolve_vector_value(db::DbImpl& database, ColumnFamilyId cf, std::string_view key,
                                                std::string_view value) {
  constexpr uint8_t kPointerTag = 0xFD, kPartitioned = 0xFE, kVectorRole = 2;
  if (value.size() != 15 || static_cast<uint8_t>(value[0]) != kPointerTag) return std::string(value);
  std::optional<uint32_t> partition;
  std::string_view rest = key;
  if (!rest.empty() && static_cast<uint8_t>(rest[0]) == kPartitioned) {
    if (rest.size() < 5) return std::string(value);
    uint32_t p = 0;
    for (int i = 1; i <= 4; ++i) p = (p << 8) | static_cast<uint8_t>(rest[i]);
    partition = p;
    rest.remove_prefix(5);
  }
  if (rest.size() != 9 || static_cast<uint8_t>(rest[0]) != kVectorRole) return std::string(value);
  auto vector = database.vlog_get(cf, partition, value);
  if (!vector || !*vector) return std::nullopt;
  return std::move(**vector);
}

std::array<uint8_t, 16> StateDigest::digest_bytes() const {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(digest >> (8 * i));
  return out;
}

unsigned __int128 state_digest_entry_hash(std::string_view cf_name, std::string_view key, std::string_view value) {
  XXH3_state_t state;
  XXH3_128bits_reset(&state);
  for (std::string_view part : {cf_name, key, value}) {
    uint8_t len[8];
    const uint64_t n = part.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
    XXH3_128bits_update(&state, len, 8);
    XXH3_128bits_update(&state, part.data(), part.size());
  }
  XXH128_hash_t h = XXH3_128bits_digest(&state);
  return (static_cast<unsigned __int128>(h.high64) << 64) | h.low64;
}

std::optional<StateDigest> scan_state_digest(db::DbImpl& database, const std::vector<ColumnFamilyId>& ids,
                                             const std::string& start_key, const std::string& end_key,
                                             uint64_t read_seq, uint64_t applied_index, uint64_t shard_id) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  QV_LOG_INFO(kTarget, "[DbSM] shard {} state digest scan started ({} CFs, as of applied index {})", shard_id,
              ids.size(), applied_index);
  auto table = database.cf_table_snapshot();
  std::vector<std::pair<std::string, ColumnFamilyId>> named;
  for (auto id : ids)
    if (auto e = table->find(id); e != table->end() && e->second) named.emplace_back(e->second->name, id);
  std::sort(named.begin(), named.end());
  StateDigest out{start_key, end_key, 0, 0, applied_index};
  auto last_progress = Clock::now();
  for (const auto& [name, id] : named) {
    uint64_t seq = read_seq;
    const auto entry = table->at(id);
    if (is_graph(*entry)) {
      const ColumnFamilyId one[] = {id};
      if (auto f = database.force_flush_cfs(one); !f) {
        QV_LOG_ERROR(kTarget, "[DbSM] state digest pre-flush failed (cf={}): {}", name, f.error().to_string());
        return std::nullopt;
      }
      seq = database.latest_sequence();
    }
    const bool graph = is_graph(*entry);
    std::unordered_set<std::string> seen;
    auto it = database.new_iterator(id, seq);
    if (!it) {
      QV_LOG_ERROR(kTarget, "[DbSM] state digest scan failed (cf={}): {}", name, it.error().to_string());
      return std::nullopt;
    }
    for (seek_start(**it, start_key); (*it)->valid(); (*it)->next()) {
      if (!below_end((*it)->key(), end_key)) break;
      std::optional<std::string> resolved;
      if (graph) {
        resolved = resolve_vector_value(database, id, (*it)->key(), (*it)->value());
        if (!resolved) continue;
        seen.emplace((*it)->key());
      }
      out.digest += state_digest_entry_hash(name, (*it)->key(), resolved ? *resolved : (*it)->value());
      if (++out.entry_count % 4096 == 0 && Clock::now() - last_progress >= std::chrono::seconds(15)) {
        last_progress = Clock::now();
        QV_LOG_INFO(kTarget, "[DbSM] state digest scan progress: {} entries hashed, {:.0f}s elapsed (cf={})",
                    out.entry_count, std::chrono::duration<double>(Clock::now() - started).count(), name);
      }
    }
    if (auto st = (*it)->status(); !st) {
      QV_LOG_ERROR(kTarget, "[DbSM] state digest scan failed (cf={}): {}", name, st.error().to_string());
      return std::nullopt;
    }
    if (graph) {
      // Rows the flush moved into graph table files, whatever their key.
      auto scanned = database.graph_kv_scan_all(id, [&](std::string_view key, std::string_view value) {
        if (seen.contains(std::string(key))) return;
        out.digest += state_digest_entry_hash(name, key, value);
        ++out.entry_count;
      });
      if (!scanned) {
        QV_LOG_ERROR(kTarget, "[DbSM] state digest gsst scan failed (cf={}): {}", name, scanned.error().to_string());
        return std::nullopt;
      }
    }
  }
  QV_LOG_INFO(kTarget, "[DbSM] shard {} state digest scan completed: {} entries in {:.1f}s", shard_id,
              out.entry_count, std::chrono::duration<double>(Clock::now() - started).count());
  return out;
}

// ---------------------------------------------------------------- export

bool export_shard_snapshot(db::DbImpl& database, const std::vector<ColumnFamilyId>& ids, const ShardRange& range,
                           uint64_t read_seq, const SnapFrameSink& sink) {
  const uint64_t limit = util::env_u64("QUORVANE_SHARD_SNAPSHOT_MAX_BYTES", 2'147'483'648ULL);
  const uint64_t shard = range.shard_id;
  auto send = [&](SnapFrame frame) { return sink(encode_snap_frame(frame)); };
  if (!send(SnapHeader{kSnapshotStreamVersion, shard, range.start_key, range.end_key})) return false;
  auto table = database.cf_table_snapshot();
  uint64_t total_entries = 0, total_bytes = 0;
  for (auto id : ids) {
    auto entry = table->find(id);
    if (entry == table->end() || !entry->second) continue;
    const std::string& name = entry->second->name;
    if (!send(SnapCfBegin{name})) return false;
    SnapEntries batch;
    uint64_t batch_bytes = 0;
    // Adds one pair, sending the batch when full; false: stop.
    auto add = [&](std::string_view key, std::string_view value, bool kv_pass) {
      const uint64_t size = key.size() + value.size();
      batch.entries.emplace_back(key, value);
      if (batch.entries.size() >= kBatchPairs || batch_bytes + size > kBatchBytes) {
        if (!send(std::move(batch))) return false;
        batch = SnapEntries{};
        batch_bytes = 0;
      } else {
        batch_bytes += size;
      }
      total_bytes += size;
      if (total_bytes > limit) {
        if (kv_pass)
          QV_LOG_ERROR(kTarget,
                       "[DbSM] shard {} snapshot export exceeds QUORVANE_SHARD_SNAPSHOT_MAX_BYTES ({}); a follower "
                       "this far behind cannot be healed until the cap is raised or the shard is split smaller",
                       shard, limit);
        else
          QV_LOG_ERROR(kTarget, "[DbSM] shard {} snapshot export exceeds QUORVANE_SHARD_SNAPSHOT_MAX_BYTES ({})", shard,
                       limit);
        return false;
      }
      ++total_entries;
      return true;
    };
    uint64_t seq = read_seq;
    if (is_graph(*entry->second)) {
      const ColumnFamilyId one[] = {id};
      if (auto f = database.force_flush_cfs(one); !f) {
        QV_LOG_ERROR(kTarget, "[DbSM] shard {} snapshot export pre-flush failed (cf={}): {}", shard, name,
                     f.error().to_string());
        return false;
      }
      seq = database.latest_sequence();
    }
    const bool graph = is_graph(*entry->second);
    std::unordered_set<std::string> exported;
    auto it = database.new_iterator(id, seq);
    if (!it) {
      QV_LOG_ERROR(kTarget, "[DbSM] shard {} snapshot export scan failed (cf={}): {}", shard, name,
                   it.error().to_string());
      return false;
    }
    for (seek_start(**it, range.start_key); (*it)->valid(); (*it)->next()) {
      std::string_view key = (*it)->key();
      if (!below_end(key, range.end_key)) break;
      std::optional<std::string> resolved;
      if (graph) {
        resolved = resolve_vector_value(database, id, key, (*it)->value());
        if (!resolved) continue;
        exported.emplace(key);
      }
      if (!add(key, resolved ? *resolved : (*it)->value(), true)) return false;
    }
    if (auto st = (*it)->status(); !st) {
      QV_LOG_ERROR(kTarget, "[DbSM] shard {} snapshot export scan failed (cf={}): {}", shard, name,
                   st.error().to_string());
      return false;
    }
    if (graph) {
      // Rows the pre-flush moved into graph table files, whatever their key.
      bool stopped = false;
      auto scanned = database.graph_kv_scan_all(id, [&](std::string_view key, std::string_view value) {
        if (!stopped && !exported.contains(std::string(key))) stopped = !add(key, value, false);
      });
      if (!scanned) {
        QV_LOG_ERROR(kTarget, "[DbSM] shard {} snapshot export gsst scan failed (cf={}): {}", shard, name,
                     scanned.error().to_string());
        return false;
      }
      if (stopped) return false;
    }
    if (!batch.entries.empty() && !send(std::move(batch))) return false;
    if (!send(SnapCfEnd{})) return false;
  }
  if (!send(SnapEnd{total_entries})) return false;
  return sink(std::nullopt);
}

// ---------------------------------------------------------------- install

bool clear_shard_for_restore(db::DbImpl& database, ColumnFamilyId cf, bool graph, std::string_view start_key,
                             std::string_view end_key, uint64_t shard_id, uint64_t index) {
  if (graph) {
    // truncate_graph_cf flushes the family before it drops its files, so no
    // unflushed row of the family outlives the clear.
    if (auto t = database.truncate_graph_cf(cf); !t) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore graph truncate failed (cf={}): {}", cf, t.error().to_string());
      return false;
    }
    return true;
  }
  auto it = database.new_iterator(cf, std::nullopt);
  if (!it) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore clear-scan failed: {}", it.error().to_string());
    return false;
  }
  WriteBatch batch;
  size_t in_batch = 0;
  for (seek_start(**it, start_key); (*it)->valid(); (*it)->next()) {
    std::string_view key = (*it)->key();
    if (!below_end(key, end_key)) break;
    batch.del(cf, key);
    if (++in_batch == kClearBatch) {
      if (auto a = apply_batch_no_wal_at(database, index, shard_id, std::move(batch)); !a) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore clear-write failed: {}", a.error().to_string());
        return false;
      }
      batch = WriteBatch{};
      in_batch = 0;
    }
  }
  if (auto st = (*it)->status(); !st) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore clear-scan failed: {}", st.error().to_string());
    return false;
  }
  if (auto a = apply_batch_no_wal_at(database, index, shard_id, std::move(batch)); !a) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore clear-write failed: {}", a.error().to_string());
    return false;
  }
  return true;
}

bool install_snapshot_from_spool(db::DbImpl& database, ShardCfSet& shard_cfs, const std::string& spool_path,
                                 uint64_t shard_id, uint64_t index, const InstallOptions& options) {
  auto step = [&](std::string_view s) {
    if (options.step) options.step(s);
  };
  const std::string dir = dir_of(spool_path);
  const std::string intent = intent_path(dir, shard_id, index);
  const bool resuming = spool_path == intent;
  // The receiver's spool goes whatever happens; an intent file stays until
  // its install completed, so that a restart can finish it.
  RemoveOnExit spool_guard{resuming ? std::string() : spool_path};

  auto table = database.cf_table_snapshot();
  auto survey = survey_spool(spool_path, *table);
  if (!survey) {
    if (resuming) ::unlink(intent.c_str());
    return false;
  }
  const bool accept_shrink = util::env_flag("QUORVANE_SNAPSHOT_ACCEPT_SHRINK");
  if (!options.skip_shrink_guard && !resuming) {
    if (accept_shrink)
      QV_LOG_WARN(kTarget, "[DbSM] QUORVANE_SNAPSHOT_ACCEPT_SHRINK set — snapshot shrink guard bypassed");
    else if (!shrink_guard_admits(database, *table, *survey))
      return false;
  }
  step("validated");

  if (!resuming) {
    ::unlink(intent.c_str());
    if (::link(spool_path.c_str(), intent.c_str()) != 0) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot install intent ({}) could not be created: {}", intent,
                   std::strerror(errno));
      return false;
    }
    sync_dir(dir);
    // Older intents of this shard are superseded by this one.
    for (std::optional<std::pair<std::string, uint64_t>> old; (old = find_install_intent(dir, shard_id)) &&
                                                              old->first != intent;)
      ::unlink(old->first.c_str());
    step("intent");
  }

  std::string open_error;
  auto reader = SpoolReader::open(intent, &open_error);
  if (!reader) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool open failed ({}): {}", intent, open_error);
    return false;
  }
  const uint64_t flush_bytes = util::env_u64("QUORVANE_SNAPSHOT_RESTORE_FLUSH_BYTES", 536'870'912ULL);
  std::set<ColumnFamilyId> touched;
  ColumnFamilyId open_cf = 0;
  bool cf_open = false;
  uint64_t unflushed = 0;
  auto flush_touched = [&]() {
    std::vector<ColumnFamilyId> ids(touched.begin(), touched.end());
    return database.force_flush_cfs(ids);
  };
  // The survey proved the stream well formed; a fault met now means the
  // file or the disk changed under us.
  for (;;) {
    auto rec = reader->next();
    if (!rec) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool read failed: {}", rec.error().message);
      return false;
    }
    if (!*rec) break;
    auto frame = decode_snap_frame(**rec);
    if (!frame) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool frame decode failed: {}", frame.error());
      return false;
    }
    if (auto* b = std::get_if<SnapCfBegin>(&*frame)) {
      auto local = local_cf_by_name(*table, b->name);
      if (!local) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore: local CF '{}' missing; refusing partial install", b->name);
        return false;
      }
      if (!clear_shard_for_restore(database, local->first, local->second, survey->start_key, survey->end_key, shard_id,
                                   index))
        return false;
      touched.insert(local->first);
      open_cf = local->first;
      cf_open = true;
      step("cleared");
    } else if (auto* e = std::get_if<SnapEntries>(&*frame)) {
      if (!cf_open) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot spool Entries outside CfBegin/CfEnd");
        return false;
      }
      WriteBatch batch;
      for (const auto& [k, v] : e->entries) {
        batch.put(open_cf, k, v);
        unflushed += k.size() + v.size();
      }
      if (auto a = apply_batch_no_wal_at(database, index, shard_id, std::move(batch)); !a) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore write failed: {}", a.error().to_string());
        return false;
      }
      step("entries");
      if (unflushed >= flush_bytes) {
        if (auto f = flush_touched(); !f) {
          QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore segment flush failed: {}", f.error().to_string());
          return false;
        }
        unflushed = 0;
      }
    } else if (std::holds_alternative<SnapCfEnd>(*frame)) {
      cf_open = false;
    }
  }
  if (auto f = flush_touched(); !f) {
    QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore flush failed: {}", f.error().to_string());
    return false;
  }
  step("flushed");
  // Evidence at the snapshot's index: a replay of older log entries after a
  // restart skips these families instead of writing over the snapshot.
  if (shard_id != 0) {
    if (auto p = persist_flush_evidence(database, touched, shard_id, index); !p) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore flush failed: {}", p.error().to_string());
      return false;
    }
  }
  step("evidence");
  {
    std::lock_guard lock(shard_cfs.lock);
    shard_cfs.ids.insert(touched.begin(), touched.end());
  }
  reader.reset();
  ::unlink(intent.c_str());
  sync_dir(dir);
  step("done");
  return true;
}

bool restore_payload(db::DbImpl& database, ShardCfSet& shard_cfs, const ShardSnapshotPayload& payload,
                     uint64_t shard_id, uint64_t index) {
  auto table = database.cf_table_snapshot();
  std::vector<std::pair<ColumnFamilyId, bool>> locals;
  for (const auto& cf : payload.cfs) {
    auto local = local_cf_by_name(*table, cf.name);
    if (!local) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore: local CF '{}' missing; refusing partial install", cf.name);
      return false;
    }
    locals.push_back(*local);
  }
  std::set<ColumnFamilyId> touched;
  for (size_t c = 0; c < payload.cfs.size(); ++c) {
    const auto [id, graph] = locals[c];
    touched.insert(id);
    if (!clear_shard_for_restore(database, id, graph, payload.start_key, payload.end_key, shard_id, index))
      return false;
    const auto& entries = payload.cfs[c].entries;
    for (size_t i = 0; i < entries.size(); i += kBatchPairs) {
      WriteBatch batch;
      for (size_t j = i; j < std::min(entries.size(), i + kBatchPairs); ++j)
        batch.put(id, entries[j].first, entries[j].second);
      if (auto a = apply_batch_no_wal_at(database, index, shard_id, std::move(batch)); !a) {
        QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore write failed: {}", a.error().to_string());
        return false;
      }
    }
  }
  if (!touched.empty()) {
    std::vector<ColumnFamilyId> ids(touched.begin(), touched.end());
    if (auto f = database.force_flush_cfs(ids); !f) {
      QV_LOG_ERROR(kTarget, "[DbSM] snapshot restore flush failed: {}", f.error().to_string());
      return false;
    }
  }
  std::lock_guard lock(shard_cfs.lock);
  shard_cfs.ids.insert(touched.begin(), touched.end());
  return true;
}

std::optional<std::pair<std::string, uint64_t>> find_install_intent(const std::string& dir, uint64_t shard_id) {
  std::optional<std::pair<std::string, uint64_t>> best;
  std::error_code ec;
  const std::string prefix = fmt::format("shard-{}-", shard_id);
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".snapinstall")) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - std::string_view(".snapinstall").size());
    auto index = util::parse_unsigned_decimal(digits, std::numeric_limits<uint64_t>::max());
    if (!index) continue;
    if (!best || *index > best->second) best = std::pair{e.path().string(), *index};
  }
  return best;
}

size_t purge_stale_spool_files(const std::string& dir) {
  size_t removed = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".snapspool" && std::filesystem::remove(e.path(), ec)) ++removed;
  }
  return removed;
}

}  // namespace quorvane::raft::sm
