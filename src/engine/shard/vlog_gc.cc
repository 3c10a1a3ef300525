// Garbage collection of the value log: one sealed segment per step.
//
// A step passes a segment from sealed to reclaimed in four stages:
//   1. under the state lock: choose the victim, collect its live records and
//      reserve the number of the copy;
//   2. without the lock: read the live payloads, write the copy as
//      "<n>.vlog.tmp", sync it, rename it to "<n>.vlog", sync the directory;
//   3. under the state lock: point the index at the copy and forget the
//      victim;
//   4. without the lock: delete the victim file.
// A crash before the rename leaves a temporary file that the next open
// deletes; a crash after it leaves both segments, and the next open lets the
// copy (the higher number) win, counting the victim's records as dead.
#include <string>
#include <vector>

#include "engine/shard/vlog.h"
#include "util/debug_format.h"
#include "util/log.h"

namespace quorvane::engine::shard {
namespace {

constexpr const char* kLogTarget = "quorvane::engine::vector::vlog";

struct LiveRecord {
  uint64_t id;
  uint64_t generation;
  uint64_t data_offset;
  uint16_t count;
};

}  // namespace

util::IoResult<std::optional<GcReport>> Vlog::gc_segment() { return gc_segment(VlogGcSettings::process()); }

util::IoResult<std::optional<GcReport>> Vlog::gc_segment(const VlogGcSettings& settings) {
  if (!settings.enabled) return std::nullopt;
  std::unique_lock gc(gc_lock, std::try_to_lock);
  if (!gc.owns_lock()) return std::nullopt;

  uint32_t victim = 0;
  uint32_t copy_segment = 0;
  std::vector<LiveRecord> live;
  {
    std::lock_guard lock(state_mutex);
    State& s = state;
    bool found = false;
    for (const auto& [seg, stats] : s.segment_stats) {
      if (seg == s.active_segment || stats.records == 0) continue;
      if (static_cast<double>(stats.dead) / static_cast<double>(stats.records) >= settings.dead_ratio) {
        victim = seg;
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
    for (const auto& [key, loc] : s.index) {
      if (loc.segment == victim && !s.dead.contains(key)) {
        live.push_back(LiveRecord{key.id, key.generation, loc.data_offset, loc.count});
      }
    }
    copy_segment = s.next_segment;
    s.next_segment += 1;
  }

  struct Moved {
    Key key;
    uint64_t data_offset;
    uint16_t count;
  };
  std::vector<Moved> moved;
  std::string buffer;
  if (!live.empty()) {
    auto source = fs->new_random_access_file(segment_path(victim));
    if (!source) return std::unexpected(source.error());
    std::string payload;
    moved.reserve(live.size());
    for (const LiveRecord& r : live) {
      payload.assign(static_cast<size_t>(r.count) * 4, '\0');
      if (auto st = read_exact_at(**source, payload.data(), payload.size(), r.data_offset); !st) {
        return std::unexpected(st.error());
      }
      // A fresh crc of what was read: a damaged payload travels with a
      // matching record crc, and a read still rejects it against the
      // handle's crc.
      moved.push_back(Moved{Key{r.id, r.generation}, buffer.size() + kVlogRecordHeaderBytes, r.count});
      encode_vlog_record(&buffer, r.id, r.generation, payload, vlog_payload_crc(payload));
    }

    const std::string temp = temp_segment_path(copy_segment);
    auto out = fs->new_writable_file(temp);
    if (!out) return std::unexpected(out.error());
    if (auto st = (*out)->append(buffer); !st) return std::unexpected(st.error());
    if (auto st = (*out)->sync(); !st) return std::unexpected(st.error());
    if (auto st = (*out)->close(); !st) return std::unexpected(st.error());
    if (auto st = fs->rename(temp, segment_path(copy_segment)); !st) return std::unexpected(st.error());
    (void)fs->sync_dir(dir);
  }

  uint64_t copied = 0;
  uint64_t total = 0;
  uint64_t dead_marked = 0;
  {
    std::lock_guard lock(state_mutex);
    State& s = state;
    if (!moved.empty()) {
      auto reader = fs->new_random_access_file(segment_path(copy_segment));
      if (!reader) return std::unexpected(reader.error());
      s.readers[copy_segment] = std::move(*reader);
      for (const Moved& m : moved) {
        auto it = s.index.find(m.key);
        if (it == s.index.end() || it->second.segment != victim) continue;
        it->second = VlogLocation{m.data_offset, copy_segment, m.count};
        ++copied;
      }
      s.segment_stats[copy_segment] = SegmentStats{copied, 0};
      s.sealed_sizes[copy_segment] = buffer.size();
    }

    for (auto it = s.index.begin(); it != s.index.end();) {
      if (it->second.segment != victim) {
        ++it;
        continue;
      }
      const Key key = it->first;
      s.dead.erase(key);
      auto latest = s.latest.find(key.id);
      // A deleted node whose last record goes is forgotten: a new append of
      // any generation for it is live.
      if (latest != s.latest.end() && latest->second == key.generation) s.latest.erase(latest);
      it = s.index.erase(it);
    }

    auto stats = s.segment_stats.find(victim);
    if (stats != s.segment_stats.end()) {
      total = stats->second.records;
      dead_marked = stats->second.dead;
      s.segment_stats.erase(stats);
    }
    s.readers.erase(victim);
    s.sealed_sizes.erase(victim);
  }

  if (auto st = fs->remove_file(segment_path(victim)); !st) return std::unexpected(st.error());

  const uint64_t dropped = total > copied ? total - copied : 0;
  QV_LOG_INFO(kLogTarget,
              "[Vlog] GC reclaimed segment {:06} in {}: {} live copied → seg {:06}, {} dead record(s) dropped "
              "(total {}, dead-marked {})",
              victim, util::debug_quote(dir), copied, copy_segment, dropped, total, dead_marked);
  return GcReport{copied, victim, dropped};
}

}  // namespace quorvane::engine::shard
