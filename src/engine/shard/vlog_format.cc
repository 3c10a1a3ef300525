#include "engine/shard/vlog_format.h"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/coding.h"
#include "util/env.h"
#include "util/error.h"
#include "util/hash.h"

namespace quorvane::engine::shard {
namespace {

class VlogCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "vlog"; }
  std::string message(int code) const override {
    switch (static_cast<VlogErrc>(code)) {
      case VlogErrc::unexpected_eof:
        return "failed to fill whole buffer in positioned read";
      case VlogErrc::payload_too_large:
        return "vlog payload exceeds 262140 bytes (65535 floats)";
      case VlogErrc::payload_not_floats:
        return "vlog payload length is not a multiple of 4";
    }
    return "unknown vlog error";
  }
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

const std::error_category& vlog_category() {
  static const VlogCategory category;
  return category;
}

std::error_code make_error_code(VlogErrc e) { return {static_cast<int>(e), vlog_category()}; }

std::string VlogHandle::encode() const {
  std::string out;
  out.reserve(kVlogHandleBytes);
  out.push_back(static_cast<char>(kVlogHandleTag));
  util::put_fixed64(&out, generation);
  util::put_fixed16(&out, count);
  util::put_fixed32(&out, crc);
  return out;
}

std::optional<VlogHandle> VlogHandle::decode(std::string_view value) {
  if (!is_vlog_handle(value)) return std::nullopt;
  VlogHandle h;
  h.generation = util::decode_fixed64(value.data() + 1);
  h.count = util::decode_fixed16(value.data() + 9);
  h.crc = util::decode_fixed32(value.data() + 11);
  return h;
}

bool is_vlog_handle(std::string_view value) {
  return value.size() == kVlogHandleBytes && static_cast<uint8_t>(value[0]) == kVlogHandleTag;
}

uint32_t vlog_payload_crc(std::string_view payload) { return util::crc32_ieee(payload); }

std::error_code validate_vlog_payload(std::string_view payload) {
  if (payload.size() % 4 != 0) return VlogErrc::payload_not_floats;
  if (payload.size() > kVlogMaxPayloadBytes) return VlogErrc::payload_too_large;
  return {};
}

void encode_vlog_record(std::string* out, uint64_t id, uint64_t generation, std::string_view payload, uint32_t crc) {
  QV_INVARIANT(!validate_vlog_payload(payload), "vlog record payload of {} bytes cannot be encoded", payload.size());
  out->reserve(out->size() + payload.size() + kVlogRecordOverheadBytes);
  util::put_fixed32(out, static_cast<uint32_t>(payload.size() + kVlogRecordHeaderBytes));
  util::put_fixed64(out, id);
  util::put_fixed64(out, generation);
  util::put_fixed16(out, static_cast<uint16_t>(payload.size() / 4));
  out->append(payload);
  util::put_fixed32(out, crc);
}

std::optional<VlogScannedRecord> decode_vlog_record_at(std::string_view segment, uint64_t offset) {
  if (offset > segment.size() || segment.size() - offset < 4) return std::nullopt;
  const char* p = segment.data() + offset;
  uint32_t length = util::decode_fixed32(p);
  if (length < kVlogMinRecordLength) return std::nullopt;
  // The length counts everything after the length field: id, generation,
  // count, payload and crc.
  if (offset + 4 + static_cast<uint64_t>(length) > segment.size()) return std::nullopt;
  uint16_t count = util::decode_fixed16(p + 20);
  if (length != 4u * count + kVlogMinRecordLength) return std::nullopt;
  std::string_view payload(p + kVlogRecordHeaderBytes, 4u * count);
  uint32_t stored = util::decode_fixed32(p + kVlogRecordHeaderBytes + payload.size());
  if (stored != vlog_payload_crc(payload)) return std::nullopt;
  VlogScannedRecord r;
  r.offset = offset;
  r.id = util::decode_fixed64(p + 4);
  r.generation = util::decode_fixed64(p + 12);
  r.count = count;
  r.size = static_cast<uint32_t>(payload.size() + kVlogRecordOverheadBytes);
  return r;
}

std::vector<float> vlog_payload_floats(std::string_view payload) {
  std::vector<float> out(payload.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = std::bit_cast<float>(util::decode_fixed32(payload.data() + 4 * i));
  }
  return out;
}

std::string vlog_floats_payload(const std::vector<float>& floats) {
  std::string out;
  out.reserve(floats.size() * 4);
  for (float f : floats) util::put_fixed32(&out, std::bit_cast<uint32_t>(f));
  return out;
}

std::string vlog_segment_name(uint32_t segment) { return fmt::format("{:06}.vlog", segment); }

std::string vlog_temp_segment_name(uint32_t segment) { return fmt::format("{:06}.vlog.tmp", segment); }

VlogDirEntry classify_vlog_dir_entry(std::string_view name) {
  VlogDirEntry entry;
  if (ends_with(name, ".vlog.tmp")) {
    entry.kind = VlogDirEntry::Kind::temp_copy;
    return entry;
  }
  if (!ends_with(name, ".vlog")) return entry;
  auto number = util::parse_unsigned_decimal(name.substr(0, name.size() - 5), std::numeric_limits<uint32_t>::max());
  if (!number) return entry;
  entry.kind = VlogDirEntry::Kind::segment;
  entry.segment = static_cast<uint32_t>(*number);
  return entry;
}

}  // namespace quorvane::engine::shard
