// Segment rotation, the hard-state carry-forward, segment collection and the
// queries over the segment summaries.
#include <algorithm>
#include <chrono>

#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/debug_format.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

namespace {

std::atomic<uint64_t> last_gc_report_ms{0};

uint64_t wall_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

SegmentInfo RaftWal::seal_active_segment(uint64_t seq, const std::string& path) {
  std::lock_guard a(active_mu);
  SegmentInfo old = std::move(active);
  active = SegmentInfo{.path = path, .seq = seq};
  return old;
}

void RaftWal::rotate_segment() {
  {
    std::lock_guard a(active_mu);
    if (active.size < seg_bytes) return;
  }
  std::lock_guard rot(rotation_mu);
  uint64_t seq;
  {
    std::lock_guard a(active_mu);
    if (active.size < seg_bytes) return;
    seq = active.seq + 1;
  }
  std::string path = segment_path(wal_dir, seq);
  auto fail = [&](const std::string& text) { QV_LOG_WARN(kWalTarget, "[raft-wal] rotate failed: {}", text); };

  if (!no_io_thread) {
    if (auto st = wait_synced(hand_off(/*may_rotate=*/false)); !st) return fail(st.error().to_string());
    auto file = fs->new_appendable_file(path);
    if (!file) return fail(file.error().message());
    sync_wal_dir(*fs, wal_dir);
    std::string fresh = fresh_buffer();
    std::unique_lock s(staging_mu);
    uint64_t t = staged;
    std::string rest = staging.exchange_buffer(std::move(fresh));
    if (!rest.empty()) {
      {
        std::lock_guard q(io_mu);
        io_queue.emplace_back(std::move(rest), t);
      }
      work_ready.notify_one();
    }
    // Every record staged before the switch must land in the old segment.
    if (auto st = wait_synced(t); !st) return fail(st.error().to_string());
    SegmentInfo sealed = seal_active_segment(seq, path);
    {
      std::lock_guard f(active_file_mu);
      (void)active_file->close();
      active_file = std::move(*file);
    }
    restart_staging_locked(0);
    write_offset = 0;
    s.unlock();
    {
      std::lock_guard c(closed_mu);
      closed.push_back(std::move(sealed));
    }
    QV_LOG_INFO(kWalTarget, "[raft-wal] rotated to segment {}", segment_file_name(seq));
  } else {
    // Direct mode: the hand-off writes on the caller's thread and the active
    // file of the I/O thread is never used, so only the direct writer moves.
    if (dead.load()) return;  // nothing can be written any more: stay put
    auto file = fs->new_appendable_file(path);
    if (!file) return fail(file.error().message());
    sync_wal_dir(*fs, wal_dir);
    std::string fresh = fresh_buffer();
    std::unique_lock s(staging_mu);
    uint64_t t = staged;
    std::optional<std::string> write_error;
    {
      std::lock_guard d(direct_mu);
      if (!direct_file) {
        // Without a writer the staged records must stay staged: they belong
        // to the old segment and nobody may count them written.
        (void)(*file)->close();
        s.unlock();
        return fail("no open writer for the active segment");
      }
      // Records staged before the switch land in the old segment, framed at
      // the old segment's block offsets.
      std::string rest = staging.exchange_buffer(std::move(fresh));
      util::IoStatus st;
      if (!rest.empty()) st = direct_file->append(rest);
      if (st) st = direct_file->flush();
      if (st) {
        std::lock_guard a(active_mu);
        active.size += rest.size();
        (void)direct_file->close();
        direct_file = std::move(*file);
      } else {
        write_error = st.error().message();
        (void)(*file)->close();
      }
      recycle_buffer(std::move(rest));
    }
    if (write_error) {
      // The staged bytes were taken and may be torn on disk: fail their
      // tickets and cut the segment back, exactly as a failed hand-off does.
      QV_LOG_ERROR(kWalTarget, "[raft-wal] no-io-thread write error: {}", *write_error);
      raise_to(failed, t);
      broken = true;
      s.unlock();
      wake_waiters();
      reestablish_direct_writer();
      return fail(*write_error);
    }
    SegmentInfo sealed = seal_active_segment(seq, path);
    restart_staging_locked(0);
    write_offset = 0;
    s.unlock();
    // The records written just above are with the operating system, which is
    // all that direct mode ever promises.
    raise_to(written, t);
    publish_synced(t);
    {
      std::lock_guard c(closed_mu);
      closed.push_back(std::move(sealed));
    }
    QV_LOG_INFO(kWalTarget, "[raft-wal] rotated to segment {} (no_io_thread mode)", segment_file_name(seq));
  }
  carry_pending = true;
  carry_forward_hard_state();
  // Wait for the carried hard states before collecting: the collection may
  // delete the segment that held the only other copy of them.
  uint64_t carried = hand_off(/*may_rotate=*/false);
  if (auto st = wait_synced(carried); !st) return fail(st.error().to_string());
  carry_pending = false;
  gc_segments();
}

void RaftWal::carry_forward_hard_state() {
  // Copied and staged under the hard-state lock (then the staging lock): a
  // writer's newer hard state is either in the copy or staged after it.
  std::lock_guard lock(hard_states_mu);
  std::lock_guard s(staging_mu);
  for (const auto& [shard, hs] : hard_states) stage_locked(encode_hard_state_record(shard, hs));
}

void RaftWal::gc_segments() {
  if (carry_pending.load()) {
    // The last rotation's copies of the hard states were lost with a failed
    // sync: copy them again before any closed segment may go.
    carry_forward_hard_state();
    if (auto st = wait_synced(hand_off(/*may_rotate=*/false)); !st) {
      QV_LOG_WARN(kWalTarget, "[raft-wal] carrying hard states forward failed: {} — keeping every segment",
                  st.error().to_string());
      return;
    }
    carry_pending = false;
  }
  auto floors_now = durability_floors_snapshot();
  auto floor_of = [&](uint64_t shard) {
    auto it = floors_now.find(shard);
    return it == floors_now.end() ? 0 : it->second;
  };
  std::lock_guard c(closed_mu);
  std::map<uint64_t, uint64_t> highest;
  for (const auto& seg : closed)
    for (const auto& [shard, idx] : seg.last_index) highest[shard] = std::max(highest[shard], idx);
  {
    std::lock_guard a(active_mu);
    for (const auto& [shard, idx] : active.last_index) highest[shard] = std::max(highest[shard], idx);
  }
  FloorMap manifest = floors->snapshot();

  std::vector<SegmentInfo> kept;
  for (auto& seg : closed) {
    bool retain = false;
    for (const auto& [shard, idx] : seg.last_index) retain = retain || idx > floor_of(shard);
    for (const auto& [shard, t] : seg.truncated_index) {
      if (retain) break;
      auto f = floors_now.find(shard);
      bool floor_not_above = f == floors_now.end() || f->second <= t;
      auto h = highest.find(shard);
      bool entries_above = h != highest.end() && h->second > t;
      auto m = manifest.find(shard);
      bool manifest_lacks = m == manifest.end() || m->second.index < t;
      retain = floor_not_above && entries_above && manifest_lacks;
    }
    if (!retain) {
      if (auto st = fs->remove_file(seg.path); st || util::is_not_found(st.error())) {
        QV_LOG_INFO(kWalTarget, "[raft-wal] gc'd segment {}", segment_file_name(seg.seq));
        continue;
      } else {
        QV_LOG_WARN(kWalTarget, "[raft-wal] failed to remove {}: {} — keeping it", seg.path, st.error().message());
      }
    }
    kept.push_back(std::move(seg));
  }
  closed = std::move(kept);

  if (closed.empty()) return;
  uint64_t now = wall_ms();
  uint64_t last = last_gc_report_ms.load();
  if ((now > last ? now - last : 0) < 60000 || !last_gc_report_ms.compare_exchange_strong(last, now)) return;
  QV_LOG_WARN(kWalTarget, "[raft-wal] GC blocked: {} segment(s) pinned; oldest {}", closed.size(),
              segment_file_name(closed.front().seq));
  for (size_t i = 0; i < closed.size() && i < 5; ++i) {
    std::vector<std::string> texts;
    for (const auto& [shard, idx] : closed[i].last_index) {
      if (floor_of(shard) < idx) texts.push_back(fmt::format("shard{} snap={} needs>={}", shard, floor_of(shard), idx));
    }
    std::sort(texts.begin(), texts.end());
    size_t n = texts.size();
    if (texts.size() > 10) texts.resize(10);
    QV_LOG_WARN(kWalTarget, "[raft-wal]   {} blocked by {} shard(s): {}", segment_file_name(closed[i].seq), n,
                util::debug(texts));
  }
}

std::pair<uint64_t, uint64_t> RaftWal::total_bytes() const {
  uint64_t count = 1, sum = 0;
  {
    std::lock_guard c(closed_mu);
    count += closed.size();
    for (const auto& seg : closed) sum += seg.size;
  }
  std::lock_guard a(active_mu);
  return {count, sum + active.size};
}

namespace {

// A later segment's (index, term) for the shard replaces the best so far on
// an equal or higher index, so on a tie the later segment's term wins.
void take_span(std::pair<uint64_t, uint64_t>& best, const SegmentInfo& seg, uint64_t shard, uint64_t index) {
  if (index < best.first) return;
  auto t = seg.last_term.find(shard);
  best = {index, t == seg.last_term.end() ? 0 : t->second};
}

}  // namespace

std::map<uint64_t, std::pair<uint64_t, uint64_t>> RaftWal::shard_index_spans() const {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> out;
  auto visit = [&](const SegmentInfo& seg) {
    for (const auto& [shard, index] : seg.last_index) take_span(out[shard], seg, shard, index);
  };
  {
    std::lock_guard c(closed_mu);
    for (const auto& seg : closed) visit(seg);
  }
  std::lock_guard a(active_mu);
  visit(active);
  return out;
}

std::pair<uint64_t, uint64_t> RaftWal::shard_index_span(uint64_t shard) const {
  std::pair<uint64_t, uint64_t> best{0, 0};
  auto visit = [&](const SegmentInfo& seg) {
    if (auto it = seg.last_index.find(shard); it != seg.last_index.end()) take_span(best, seg, shard, it->second);
  };
  {
    std::lock_guard c(closed_mu);
    for (const auto& seg : closed) visit(seg);
  }
  {
    std::lock_guard a(active_mu);
    visit(active);
  }
  if (best.first > 0 && best.second == 0) {
    std::lock_guard lock(hard_states_mu);
    if (auto it = hard_states.find(shard); it != hard_states.end()) best.second = it->second.term;
  }
  return best;
}

bool RaftWal::pins_sealed_segment(uint64_t shard) const {
  uint64_t floor = durability_floor(shard);
  std::lock_guard c(closed_mu);
  for (const auto& seg : closed) {
    if (auto it = seg.last_index.find(shard); it != seg.last_index.end() && it->second > floor) return true;
  }
  return false;
}

bool RaftWal::pins_too_many_segments(uint64_t shard, uint64_t limit) const {
  {
    std::lock_guard c(closed_mu);
    if (closed.size() <= limit) return false;
  }
  return pins_sealed_segment(shard);
}

}  // namespace quorvane::raft::wal
