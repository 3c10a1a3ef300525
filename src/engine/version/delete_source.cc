#include "engine/version/delete_source.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/hash.h"

namespace quorvane::engine::version {

namespace {

constexpr uint32_t kMagic = 0x4C454441;  // "ADEL"

auto order_key(const DeleteSourceEntry& e) { return std::tuple(e.stored_partition, e.node_id); }

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

}  // namespace

std::string DeleteSource::encode() const {
  bool v2 = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.stored_partition != 0; });
  std::string out;
  util::put_fixed32(&out, kMagic);
  util::put_fixed32(&out, v2 ? 2 : 1);
  util::put_fixed32(&out, static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    if (v2) util::put_fixed32(&out, e.stored_partition);
    util::put_fixed64(&out, e.node_id);
    out.push_back(static_cast<char>(e.flags));
  }
  util::put_fixed32(&out, util::crc32_ieee(out));
  return out;
}

DbResult<DeleteSource> DeleteSource::decode(std::string_view bytes) {
  auto fail = [](std::string m) { return std::unexpected(DbError::corruption(std::move(m))); };
  if (bytes.size() < 16) return fail(fmt::format("delete source too short: {} bytes", bytes.size()));
  if (util::decode_fixed32(bytes.data()) != kMagic) return fail("delete source bad magic");
  uint32_t version = util::decode_fixed32(bytes.data() + 4);
  if (version != 1 && version != 2) return fail(fmt::format("delete source unsupported version {}", version));
  uint32_t count = util::decode_fixed32(bytes.data() + 8);
  uint64_t entry_size = version == 1 ? 9 : 13;
  if (bytes.size() != 16 + uint64_t{count} * entry_size) {
    return fail(fmt::format("delete source length mismatch: count={} buf={}", count, bytes.size()));
  }
  size_t body = bytes.size() - 4;
  if (util::decode_fixed32(bytes.data() + body) != util::crc32_ieee(bytes.substr(0, body))) {
    return fail("delete source crc mismatch");
  }
  DeleteSource ds;
  ds.entries.reserve(count);
  const char* p = bytes.data() + 12;
  for (uint32_t i = 0; i < count; ++i) {
    DeleteSourceEntry e;
    if (version == 2) {
      e.stored_partition = util::decode_fixed32(p);
      p += 4;
    }
    e.node_id = util::decode_fixed64(p);
    e.flags = static_cast<uint8_t>(p[8]);
    p += 9;
    if (!ds.entries.empty() && !(order_key(ds.entries.back()) < order_key(e))) {
      return fail("delete source ids not strictly ascending");
    }
    ds.entries.push_back(e);
  }
  return ds;
}

void DeleteSource::insert(std::optional<uint32_t> partition, uint64_t node_id) {
  DeleteSourceEntry e{node_id, partition ? *partition + 1 : 0, 0};
  auto it = std::lower_bound(entries.begin(), entries.end(), e,
                             [](const auto& a, const auto& b) { return order_key(a) < order_key(b); });
  if (it != entries.end() && order_key(*it) == order_key(e)) return;
  entries.insert(it, e);
}

std::string delete_source_file_name(uint64_t generation) { return fmt::format("{:06}.del", generation); }

std::string delete_source_path(util::FileSystem& fs, const std::string& sst_dir, uint64_t generation,
                               const std::optional<std::string>& cf_dir) {
  std::string name = delete_source_file_name(generation);
  if (!cf_dir) return join(sst_dir, name);
  std::string in_dir = join(join(sst_dir, *cf_dir), name);
  auto exists_in_dir = fs.exists(in_dir);
  if (exists_in_dir && *exists_in_dir) return in_dir;
  std::string flat = join(sst_dir, name);
  auto exists_flat = fs.exists(flat);
  if (exists_flat && *exists_flat) return flat;
  return in_dir;
}

}  // namespace quorvane::engine::version
