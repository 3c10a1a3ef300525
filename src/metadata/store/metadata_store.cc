#include "metadata/store/metadata_store.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/env.h"
#include "util/hash.h"
#include "util/log.h"

namespace quorvane::metadata::store {

namespace {
constexpr const char* kTarget = "quorvane::metadata::store";
constexpr std::string_view kPrefix = "snapshot_";
constexpr std::string_view kSuffix = ".bin";
constexpr size_t kKeepSnapshots = 2;

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string tmp_file_name(uint64_t index) { return fmt::format("snapshot_{:020}.tmp", index); }

std::string io_text(const std::string& what, const std::string& path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", what, path, ec.message());
}

// The index a directory entry names, when it is a snapshot file name.
std::optional<uint64_t> parse_snapshot_name(std::string_view name) {
  if (name.size() <= kPrefix.size() + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kSuffix.size());
  return util::parse_unsigned_decimal(name, std::numeric_limits<uint64_t>::max());
}
}  // namespace

std::string snapshot_file_name(uint64_t index) { return fmt::format("snapshot_{:020}.bin", index); }

std::vector<uint8_t> serialize_state(const state::MetadataState& s) { return s.serialize(); }

std::vector<uint8_t> encode_snapshot_file(uint64_t index, uint64_t term, uint32_t version,
                                          std::span<const uint8_t> payload) {
  std::string out;
  out.reserve(payload.size() + kSnapshotFrameBytes);
  util::put_fixed32(&out, kSnapshotMagic);
  util::put_fixed32(&out, version);
  util::put_fixed64(&out, index);
  util::put_fixed64(&out, term);
  util::put_fixed64(&out, payload.size());
  out.append(as_chars(payload));
  util::put_fixed32(&out, util::crc32_ieee(out));
  return std::vector<uint8_t>(out.begin(), out.end());
}

MetadataStore::MetadataStore(std::string directory, std::shared_ptr<util::FileSystem> fs)
    : directory(std::move(directory)), fs(std::move(fs)) {}

StoreResult<std::shared_ptr<MetadataStore>> MetadataStore::open(const std::string& base_dir,
                                                                 std::shared_ptr<util::FileSystem> fs) {
  if (!fs) fs = util::default_file_system();
  std::string dir = base_dir + "/metadata";
  if (auto st = fs->create_dirs(dir); !st) return std::unexpected(io_text("creating", dir, st.error()));
  return std::make_shared<MetadataStore>(std::move(dir), std::move(fs));
}

StoreResult<DecodedSnapshot> MetadataStore::decode_snapshot(std::span<const uint8_t> bytes) {
  if (bytes.size() < kSnapshotFrameBytes) return std::unexpected(fmt::format("snapshot too small: {} bytes", bytes.size()));
  const char* p = reinterpret_cast<const char*>(bytes.data());
  if (util::decode_fixed32(p) != kSnapshotMagic) return std::unexpected(std::string("bad snapshot magic"));
  const uint32_t version = util::decode_fixed32(p + 4);
  if (version != 1 && version != 2) return std::unexpected(fmt::format("unsupported snapshot version: {}", version));
  const uint64_t payload_len = util::decode_fixed64(p + 24);
  // A declared length near 2^64 must not wrap the expected total.
  const bool fits = payload_len <= std::numeric_limits<uint64_t>::max() - kSnapshotFrameBytes;
  if (!fits || payload_len + kSnapshotFrameBytes != bytes.size()) {
    return std::unexpected(fmt::format("snapshot size mismatch: expected {}, got {}",
                                       fits ? fmt::format("{}", payload_len + kSnapshotFrameBytes)
                                            : fmt::format("{}+{}", payload_len, kSnapshotFrameBytes),
                                       bytes.size()));
  }
  const size_t body = kSnapshotHeaderBytes + payload_len;
  const uint32_t stored = util::decode_fixed32(p + body);
  const uint32_t computed = util::crc32_ieee(std::string_view(p, body));
  if (stored != computed) {
    return std::unexpected(fmt::format("snapshot CRC mismatch: stored={:#x}, computed={:#x}", stored, computed));
  }
  return DecodedSnapshot{util::decode_fixed64(p + 8), util::decode_fixed64(p + 16), version,
                         bytes.subspan(kSnapshotHeaderBytes, payload_len)};
}

std::vector<SnapshotListing> MetadataStore::list_snapshots() const {
  std::vector<SnapshotListing> out;
  auto names = fs->list_dir(directory);
  if (!names) return out;
  for (const auto& name : *names) {
    if (auto index = parse_snapshot_name(name)) out.push_back({*index, directory + "/" + name});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

StoreResult<void> MetadataStore::save_snapshot(uint64_t index, uint64_t term, const state::MetadataState& s) {
  const std::vector<uint8_t> payload = serialize_state(s);
  const std::vector<uint8_t> file = encode_snapshot_file(index, term, kSnapshotVersion, payload);
  const std::string tmp = directory + "/" + tmp_file_name(index);
  const std::string final_path = directory + "/" + snapshot_file_name(index);
  {
    auto out = fs->new_writable_file(tmp);
    if (!out) return std::unexpected(io_text("creating", tmp, out.error()));
    auto fail = [&](const char* what, const std::error_code& ec) {
      (void)(*out)->close();
      (void)fs->remove_file(tmp);
      return std::unexpected(io_text(what, tmp, ec));
    };
    if (auto st = (*out)->append(as_chars(file)); !st) return fail("writing", st.error());
    if (auto st = (*out)->sync(); !st) return fail("syncing", st.error());
    if (auto st = (*out)->close(); !st) {
      (void)fs->remove_file(tmp);
      return std::unexpected(io_text("closing", tmp, st.error()));
    }
  }
  if (auto st = fs->rename(tmp, final_path); !st) {
    (void)fs->remove_file(tmp);
    return std::unexpected(io_text("renaming", tmp, st.error()));
  }
  if (auto st = fs->sync_dir(directory); !st) return std::unexpected(io_text("syncing directory", directory, st.error()));
  QV_LOG_INFO(kTarget, "[metadata store] saved snapshot at index={}, term={}, size={}", index, term, file.size());

  auto listing = list_snapshots();
  if (listing.size() > kKeepSnapshots) {
    for (size_t i = 0; i + kKeepSnapshots < listing.size(); ++i) (void)fs->remove_file(listing[i].path);
  }
  return {};
}

StoreResult<std::optional<LoadedSnapshot>> MetadataStore::load_snapshot() {
  auto listing = list_snapshots();
  if (listing.empty()) return std::optional<LoadedSnapshot>{};
  std::string last_error;
  for (auto it = listing.rbegin(); it != listing.rend(); ++it) {
    const std::string& path = it->path;
    auto bytes = util::read_file(*fs, path);
    if (!bytes) {
      QV_LOG_WARN(kTarget, "[metadata store] failed to read {}: {}", path, bytes.error().message());
      last_error = fmt::format("{} (read): {}", path, bytes.error().message());
      continue;
    }
    std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    auto decoded = decode_snapshot(view);
    if (!decoded) {
      QV_LOG_WARN(kTarget, "[metadata store] corrupt snapshot {}: {}", path, decoded.error());
      last_error = fmt::format("{} (decode): {}", path, decoded.error());
      continue;
    }
    StoreResult<state::MetadataState> registry = std::unexpected(std::string());
    if (decoded->version == 1) {
      auto r = state::MetadataState::decode_v1(decoded->payload);
      if (r) registry = std::move(*r);
      else registry = std::unexpected(fmt::format("legacy (version 1) snapshot decode failed: {}", r.error().message));
    } else {
      auto r = state::MetadataState::deserialize(decoded->payload);
      if (r) registry = std::move(*r);
      else registry = std::unexpected(fmt::format("snapshot msgpack deserialize failed: {}", r.error().message));
    }
    if (!registry) {
      QV_LOG_WARN(kTarget, "[metadata store] failed to deserialize {}: {}", path, registry.error());
      last_error = fmt::format("{} (deserialize): {}", path, registry.error());
      continue;
    }
    registry->rebuild_shard_range_index();
    (void)registry->normalize_after_load();
    QV_LOG_INFO(kTarget, "[metadata store] loaded snapshot: index={}, term={}, {} shards, {} nodes, {} CFs",
                decoded->index, decoded->term, registry->shards.size(), registry->nodes.size(),
                registry->column_families.size());
    return std::optional<LoadedSnapshot>{LoadedSnapshot{decoded->index, decoded->term, std::move(*registry)}};
  }
  return std::unexpected(fmt::format(
      "all {} persisted metadata snapshot(s) failed to load (highest covered index={}); refusing to boot an empty "
      "metadata state. last error: {}",
      listing.size(), listing.back().index, last_error));
}

StoreResult<std::optional<RawSnapshot>> MetadataStore::read_latest_snapshot() {
  auto listing = list_snapshots();
  if (listing.empty()) return std::optional<RawSnapshot>{};
  const std::string& path = listing.back().path;
  auto bytes = util::read_file(*fs, path);
  if (!bytes) return std::unexpected(io_text("reading", path, bytes.error()));
  std::span<const uint8_t> view(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  auto decoded = decode_snapshot(view);
  if (!decoded) return std::unexpected(decoded.error());
  return std::optional<RawSnapshot>{RawSnapshot{decoded->index, decoded->term,
                                                std::vector<uint8_t>(decoded->payload.begin(), decoded->payload.end())}};
}

StoreResult<void> MetadataStore::purge_snapshots_before(uint64_t index) {
  for (const auto& entry : list_snapshots()) {
    if (entry.index >= index) continue;
    if (auto st = fs->remove_file(entry.path); !st) return std::unexpected(io_text("removing", entry.path, st.error()));
    QV_LOG_INFO(kTarget, "[metadata store] purged snapshot at index={}", entry.index);
  }
  return {};
}

}  // namespace quorvane::metadata::store
