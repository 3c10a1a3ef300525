#include "engine/shard/vlog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/debug_format.h"
#include "util/env.h"
#include "util/error.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::shard {
namespace {

constexpr const char* kLogTarget = "quorvane::engine::vector::vlog";
constexpr uint64_t kDefaultSegmentBytes = 134217728;  // 128 MiB

std::optional<double> parse_decimal_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) return std::nullopt;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

bool parse_default_on_switch(const std::optional<std::string>& text) {
  if (!text) return true;
  std::string lowered = util::to_ascii_lower(*text);
  return !(lowered == "0" || lowered == "off" || lowered == "false");
}

bool vector_vlog_enabled() {
  static const bool enabled = parse_default_on_switch(util::env_text("QUORVANE_VECTOR_VLOG"));
  return enabled;
}

uint64_t vlog_segment_bytes_from_env() {
  return util::env_u64_plain("QUORVANE_VLOG_SEGMENT_BYTES", kDefaultSegmentBytes);
}

VlogGcSettings VlogGcSettings::from_env() {
  VlogGcSettings settings;
  settings.enabled = parse_default_on_switch(util::env_text("QUORVANE_VLOG_GC"));
  if (auto text = util::env_text("QUORVANE_VLOG_GC_DEAD_RATIO")) {
    if (auto ratio = parse_decimal_double(*text)) settings.dead_ratio = std::clamp(*ratio, 0.01, 1.0);
  }
  return settings;
}

const VlogGcSettings& VlogGcSettings::process() {
  static const VlogGcSettings settings = from_env();
  return settings;
}

// ---------------------------------------------------------------------------
// Positioned reads

util::IoStatus read_exact_at(const util::RandomAccessFile& file, char* buffer, size_t length, uint64_t offset) {
  // read_at already loops over short and interrupted reads; it comes back
  // short only at end of file.
  auto got = file.read_at(offset, length, buffer);
  if (!got) return std::unexpected(got.error());
  if (got->size() < length) return std::unexpected(make_error_code(VlogErrc::unexpected_eof));
  if (got->data() != buffer) std::memmove(buffer, got->data(), length);
  return {};
}

// ---------------------------------------------------------------------------
// Vlog

size_t Vlog::KeyHash::operator()(const Key& k) const noexcept {
  // 64-bit mix of both halves (splitmix64 finalizer).
  uint64_t x = k.id * 0x9E3779B97F4A7C15ull ^ (k.generation + 0x632BE59BD9B4E019ull + (k.id << 6) + (k.id >> 2));
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return static_cast<size_t>(x);
}

Vlog::Vlog(std::string dir, std::shared_ptr<util::FileSystem> fs, uint64_t segment_bytes)
    : dir(std::move(dir)), segment_bytes(segment_bytes), fs(std::move(fs)) {}

std::string Vlog::segment_path(uint32_t segment) const { return dir + "/" + vlog_segment_name(segment); }

std::string Vlog::temp_segment_path(uint32_t segment) const { return dir + "/" + vlog_temp_segment_name(segment); }

util::IoResult<std::shared_ptr<Vlog>> Vlog::open(std::string dir, std::shared_ptr<util::FileSystem> fs,
                                                 std::optional<uint64_t> segment_bytes) {
  std::shared_ptr<Vlog> log(new Vlog(std::move(dir), std::move(fs), segment_bytes.value_or(vlog_segment_bytes_from_env())));
  State& s = log->state;
  util::FileSystem& files = *log->fs;

  // Directories made here must reach the disk with the first sync, as must
  // the entry of the deepest one in the directory that already existed.
  std::vector<std::string> created;
  for (std::string d = log->dir;;) {
    auto present = files.exists(d);
    if (!present) return std::unexpected(present.error());
    if (*present) break;
    created.push_back(d);
    std::string parent = util::parent_dir(d);
    if (parent == d) break;
    d = parent;
  }
  if (auto st = files.create_dirs(log->dir); !st) return std::unexpected(st.error());
  for (const std::string& d : created) {
    add_pending_dir_sync(s, d);
    add_pending_dir_sync(s, util::parent_dir(d));
  }
  auto names = files.list_dir(log->dir);
  if (!names) return std::unexpected(names.error());

  std::vector<uint32_t> segments;
  for (const std::string& name : *names) {
    if (!util::is_valid_utf8(name)) continue;
    VlogDirEntry entry = classify_vlog_dir_entry(name);
    if (entry.kind == VlogDirEntry::Kind::temp_copy) {
      // An unfinished garbage-collection copy: its victim is still intact.
      (void)files.remove_file(log->dir + "/" + name);
    } else if (entry.kind == VlogDirEntry::Kind::segment) {
      segments.push_back(entry.segment);
    }
  }
  std::sort(segments.begin(), segments.end());
  // "12.vlog" and "000012.vlog" name the same segment; scan it once.
  segments.erase(std::unique(segments.begin(), segments.end()), segments.end());

  for (size_t i = 0; i < segments.size(); ++i) {
    const uint32_t seg = segments[i];
    const bool highest = i + 1 == segments.size();
    const std::string path = log->segment_path(seg);
    auto image = util::read_file(files, path);
    if (!image) return std::unexpected(image.error());

    uint64_t p = 0;
    while (auto rec = decode_vlog_record_at(*image, p)) {
      Key key{rec->id, rec->generation};
      VlogLocation loc{p + kVlogRecordHeaderBytes, seg, rec->count};
      auto [it, inserted] = s.index.try_emplace(key, loc);
      if (!inserted) {
        // The same record in an earlier segment (a garbage-collection copy
        // whose victim was not deleted): the higher segment wins.
        s.segment_stats[it->second.segment].dead += 1;
        it->second = loc;
      }
      s.segment_stats[seg].records += 1;
      p += rec->size;
    }

    if (!highest) {
      auto size = files.file_size(path);
      s.sealed_sizes[seg] = size ? *size : p;
      continue;
    }
    // The active segment: cut a torn or corrupt tail so that appends follow
    // the last good record.
    if (p < image->size()) {
      if (auto st = files.truncate(path, p); !st) return std::unexpected(st.error());
    }
    auto writer = files.new_appendable_file(path);
    if (!writer) return std::unexpected(writer.error());
    auto reader = files.new_random_access_file(path);
    if (!reader) return std::unexpected(reader.error());
    s.writer = std::move(*writer);
    s.writer_reader = std::move(*reader);
    s.active_segment = seg;
    s.active_bytes = p;
  }
  s.next_segment = s.active_segment + 1;

  for (const auto& [key, loc] : s.index) {
    uint64_t& latest = s.latest[key.id];
    latest = std::max(latest, key.generation);
  }
  for (const auto& [key, loc] : s.index) {
    if (key.generation < s.latest[key.id]) mark_dead_locked(s, key);
  }
  return log;
}

void Vlog::mark_dead_locked(State& s, const Key& key) {
  if (!s.dead.insert(key).second) return;
  auto loc = s.index.find(key);
  if (loc == s.index.end()) return;
  auto stats = s.segment_stats.find(loc->second.segment);
  if (stats != s.segment_stats.end()) stats->second.dead += 1;
}

void Vlog::add_pending_dir_sync(State& s, const std::string& dir) {
  if (std::find(s.pending_dir_syncs.begin(), s.pending_dir_syncs.end(), dir) == s.pending_dir_syncs.end()) {
    s.pending_dir_syncs.push_back(dir);
  }
}

void Vlog::drop_writer(State& s) {
  if (s.writer) (void)s.writer->close();
  s.writer.reset();
  s.writer_reader.reset();
}

util::IoStatus Vlog::ensure_writer(State& s) {
  if (s.writer) return {};
  const std::string path = segment_path(s.active_segment);
  if (s.tail_dirty) {
    // Bytes of a failed write may lie past the tracked end.
    auto st = fs->truncate(path, s.active_bytes);
    if (!st && !util::is_not_found(st.error())) return st;
  }
  auto writer = fs->new_appendable_file(path);
  if (!writer) return std::unexpected(writer.error());
  auto reader = fs->new_random_access_file(path);
  if (!reader) return std::unexpected(reader.error());
  // A new segment file is durable only once its directory entry is.
  if ((*writer)->size() == 0) add_pending_dir_sync(s, dir);
  if (!s.tail_dirty) s.active_bytes = (*writer)->size();
  s.tail_dirty = false;
  s.writer = std::move(*writer);
  s.writer_reader = std::move(*reader);
  return {};
}

util::IoResult<VlogHandle> Vlog::append(uint64_t id, uint64_t generation, std::string_view payload) {
  if (auto ec = validate_vlog_payload(payload)) return std::unexpected(ec);
  const VlogHandle handle{generation, static_cast<uint16_t>(payload.size() / 4), vlog_payload_crc(payload)};

  std::lock_guard lock(state_mutex);
  State& s = state;
  const Key key{id, generation};
  if (s.index.contains(key)) return handle;

  if (s.writer && s.active_bytes >= segment_bytes) {
    if (auto st = s.writer->sync(); !st) {
      drop_writer(s);
      return std::unexpected(st.error());
    }
    s.sealed_sizes[s.active_segment] = s.active_bytes;
    (void)s.writer->close();
    s.writer.reset();
    if (!s.readers.contains(s.active_segment)) s.readers[s.active_segment] = std::move(s.writer_reader);
    s.writer_reader.reset();
    s.active_segment = s.next_segment;
    s.next_segment += 1;
    s.active_bytes = 0;
  }
  if (auto st = ensure_writer(s); !st) return std::unexpected(st.error());

  std::string record;
  encode_vlog_record(&record, id, generation, payload, handle.crc);
  // One write per record, handed to the operating system at once so that
  // reads through writer_reader see it.
  util::IoStatus written = s.writer->append(record);
  if (written) written = s.writer->flush();
  if (!written) {
    drop_writer(s);
    s.tail_dirty = true;
    return std::unexpected(written.error());
  }

  const uint64_t start = s.active_bytes;
  s.active_bytes += record.size();
  s.unsynced_bytes += record.size();
  s.oldest_unsynced_generation = std::min(s.oldest_unsynced_generation.value_or(generation), generation);
  s.index[key] = VlogLocation{start + kVlogRecordHeaderBytes, s.active_segment, handle.count};
  s.segment_stats[s.active_segment].records += 1;

  auto latest = s.latest.find(id);
  if (latest == s.latest.end()) {
    s.latest[id] = generation;
  } else if (generation > latest->second) {
    const Key previous{id, latest->second};
    latest->second = generation;
    if (s.index.contains(previous)) mark_dead_locked(s, previous);
  } else {
    mark_dead_locked(s, key);
  }
  return handle;
}

std::optional<std::vector<float>> Vlog::read(uint64_t id, uint64_t generation, uint32_t crc) {
  std::lock_guard lock(state_mutex);
  State& s = state;
  auto it = s.index.find(Key{id, generation});
  if (it == s.index.end()) return std::nullopt;
  const VlogLocation loc = it->second;

  const util::RandomAccessFile* file = nullptr;
  if (loc.segment == s.active_segment) {
    // The writer may be closed after a failed write; reopening it keeps the
    // active segment's records readable.
    if (!ensure_writer(s)) return std::nullopt;
    file = s.writer_reader.get();
  } else {
    auto& reader = s.readers[loc.segment];
    if (!reader) {
      auto opened = fs->new_random_access_file(segment_path(loc.segment));
      if (!opened) {
        s.readers.erase(loc.segment);
        return std::nullopt;
      }
      reader = std::move(*opened);
    }
    file = reader.get();
  }

  std::string payload(static_cast<size_t>(loc.count) * 4, '\0');
  if (!read_exact_at(*file, payload.data(), payload.size(), loc.data_offset)) return std::nullopt;
  if (vlog_payload_crc(payload) != crc) {
    QV_LOG_ERROR(kLogTarget, "[Vlog] crc mismatch for (id={}, generation={}) in {} seg {} — record needs replica repair",
                 id, generation, util::debug_quote(dir), loc.segment);
    return std::nullopt;
  }
  return vlog_payload_floats(payload);
}

util::IoStatus Vlog::sync() {
  std::lock_guard lock(state_mutex);
  State& s = state;
  if (s.unsynced_bytes == 0) {
    s.oldest_unsynced_generation.reset();
    return {};
  }
  // Unsynced bytes always lie in the active segment (rotation syncs the
  // segment it seals). Should its writer be closed after a failed write or
  // rotation, reopen it rather than call the bytes durable unsynced.
  if (auto st = ensure_writer(s); !st) return st;
  if (auto st = s.writer->sync(); !st) return st;
  while (!s.pending_dir_syncs.empty()) {
    if (auto st = fs->sync_dir(s.pending_dir_syncs.front()); !st) return st;
    s.pending_dir_syncs.erase(s.pending_dir_syncs.begin());
  }
  s.unsynced_bytes = 0;
  s.oldest_unsynced_generation.reset();
  return {};
}

void Vlog::mark_latest_dead(uint64_t id) {
  std::optional<uint64_t> generation = latest_generation(id);
  if (generation) mark_dead(id, *generation);
}

void Vlog::mark_dead(uint64_t id, uint64_t generation) {
  std::lock_guard lock(state_mutex);
  const Key key{id, generation};
  if (state.index.contains(key)) mark_dead_locked(state, key);
}

std::optional<uint64_t> Vlog::oldest_unsynced_generation() const {
  std::lock_guard lock(state_mutex);
  return state.oldest_unsynced_generation;
}

uint64_t Vlog::unsynced_bytes() const {
  std::lock_guard lock(state_mutex);
  return state.unsynced_bytes;
}

VlogFileStats Vlog::file_stats() const {
  std::lock_guard lock(state_mutex);
  VlogFileStats stats;
  stats.segment_files = state.sealed_sizes.size() + (state.writer ? 1 : 0);
  for (const auto& [seg, size] : state.sealed_sizes) stats.total_bytes += size;
  if (state.writer) stats.total_bytes += state.active_bytes;
  return stats;
}

uint32_t Vlog::active_segment() const {
  std::lock_guard lock(state_mutex);
  return state.active_segment;
}

std::map<uint32_t, SegmentStats> Vlog::segment_stats() const {
  std::lock_guard lock(state_mutex);
  return state.segment_stats;
}

std::optional<uint64_t> Vlog::latest_generation(uint64_t id) const {
  std::lock_guard lock(state_mutex);
  auto it = state.latest.find(id);
  if (it == state.latest.end()) return std::nullopt;
  return it->second;
}

bool Vlog::is_live(uint64_t id, uint64_t generation) const {
  std::lock_guard lock(state_mutex);
  const Key key{id, generation};
  return state.index.contains(key) && !state.dead.contains(key);
}

std::optional<VlogLocation> Vlog::location(uint64_t id, uint64_t generation) const {
  std::lock_guard lock(state_mutex);
  auto it = state.index.find(Key{id, generation});
  if (it == state.index.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvane::engine::shard
