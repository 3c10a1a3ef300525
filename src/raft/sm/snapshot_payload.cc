#include "raft/sm/snapshot_payload.h"

#include <array>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "raft/sm/mp_fields.h"

namespace quorvane::raft::sm {

namespace {

namespace mp = metadata::state::mp;
using mp_fields::next_token;
using mp_fields::read_bytes;
using mp_fields::read_name;
using mp_fields::read_uint;

template <class T>
using R = std::expected<T, std::string>;

// A struct by the record rules: a map keyed by names or positions (unknown
// keys skipped), or an array of exactly fields.size() values. field(i)
// reads field i from the reader; a binary is read as an array of byte
// values, each handed to byte_field (which fails for every field here
// that is not an integer).
R<void> read_struct(mp::Reader& r, std::span<const std::string_view> fields, std::string_view struct_name,
                    const std::function<R<void>(size_t)>& field,
                    const std::function<R<void>(size_t, uint8_t)>& byte_field) {
  auto t = next_token(r);
  if (!t) return std::unexpected(t.error());
  const std::string arity = fmt::format("struct {} with {} elements", struct_name, fields.size());
  if (t->kind == mp::Kind::Bin) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= t->data.size()) return std::unexpected(mp::invalid_length(t->data.size(), arity).message);
      if (auto ok = byte_field(i, t->data[i]); !ok) return ok;
    }
    if (t->data.size() > fields.size()) return std::unexpected(mp::length_mismatch(fields.size()).message);
    return {};
  }
  if (t->kind == mp::Kind::Array) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i >= t->count) return std::unexpected(mp::invalid_length(t->count, arity).message);
      if (auto ok = field(i); !ok) return ok;
    }
    if (t->count > fields.size()) return std::unexpected(mp::length_mismatch(fields.size()).message);
    r.leave();
    return {};
  }
  if (t->kind != mp::Kind::Map) return std::unexpected(mp::invalid_type(*t, fmt::format("struct {}", struct_name)).message);
  return mp_fields::read_field_map(r, t->count, fields, field);
}

R<void> not_from_byte(uint8_t b, std::string_view what) {
  return std::unexpected(mp::invalid_type(mp::byte_token(b), what).message);
}

R<CfRangeExport> read_cf(mp::Reader& r) {
  static constexpr std::array<std::string_view, 2> fields = {"name", "entries"};
  CfRangeExport out;
  auto ok = read_struct(
      r, fields, "CfRangeExport",
      [&](size_t i) -> R<void> {
        if (i == 0) {
          auto n = read_name(r);
          if (!n) return std::unexpected(n.error());
          out.name = std::move(*n);
          return {};
        }
        auto t = next_token(r);
        if (!t) return std::unexpected(t.error());
        if (t->kind != mp::Kind::Array) return std::unexpected(mp::invalid_type(*t, "a sequence").message);
        for (uint32_t e = 0; e < t->count; ++e) {
          auto pair = next_token(r);
          if (!pair) return std::unexpected(pair.error());
          if (pair->kind != mp::Kind::Array) return std::unexpected(mp::invalid_type(*pair, "a tuple of size 2").message);
          if (pair->count != 2) return std::unexpected(mp::invalid_length(pair->count, "a tuple of size 2").message);
          auto k = read_bytes(r);
          if (!k) return std::unexpected(k.error());
          auto v = read_bytes(r);
          if (!v) return std::unexpected(v.error());
          r.leave();
          out.entries.emplace_back(std::move(*k), std::move(*v));
        }
        r.leave();
        return {};
      },
      [](size_t i, uint8_t b) { return not_from_byte(b, i == 0 ? "a string" : "a sequence"); });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace

std::expected<ShardSnapshotPayload, std::string> ShardSnapshotPayload::decode(std::string_view bytes) {
  static constexpr std::array<std::string_view, 5> fields = {"version", "shard_id", "start_key", "end_key", "cfs"};
  mp::Reader r({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  ShardSnapshotPayload out;
  auto ok = read_struct(
      r, fields, "ShardSnapshotPayload",
      [&](size_t i) -> R<void> {
        switch (i) {
          case 0: {
            auto v = read_uint(r, UINT32_MAX, "u32");
            if (!v) return std::unexpected(v.error());
            out.version = static_cast<uint32_t>(*v);
            return {};
          }
          case 1: {
            auto v = read_uint(r, UINT64_MAX, "u64");
            if (!v) return std::unexpected(v.error());
            out.shard_id = *v;
            return {};
          }
          case 2:
          case 3: {
            auto b = read_bytes(r);
            if (!b) return std::unexpected(b.error());
            (i == 2 ? out.start_key : out.end_key) = std::move(*b);
            return {};
          }
          default: {
            auto t = next_token(r);
            if (!t) return std::unexpected(t.error());
            if (t->kind != mp::Kind::Array) return std::unexpected(mp::invalid_type(*t, "a sequence").message);
            out.cfs.clear();
            for (uint32_t c = 0; c < t->count; ++c) {
              auto cf = read_cf(r);
              if (!cf) return std::unexpected(cf.error());
              out.cfs.push_back(std::move(*cf));
            }
            r.leave();
            return {};
          }
        }
      },
      [&](size_t i, uint8_t b) -> R<void> {
        if (i == 0) out.version = b;
        if (i == 1) out.shard_id = b;
        if (i >= 2) return not_from_byte(b, "a sequence");
        return {};
      });
  if (!ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace quorvane::raft::sm
