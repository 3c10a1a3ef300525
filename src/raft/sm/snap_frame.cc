#include "raft/sm/snap_frame.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "metadata/state/msgpack.h"
#include "raft/sm/mp_fields.h"
#include "util/env.h"

namespace quorvane::raft::sm {

namespace mp = metadata::state::mp;
using metadata::state::DecodeError;

namespace {

constexpr std::array<std::string_view, 5> kVariants = {"Header", "CfBegin", "Entries", "CfEnd", "End"};

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool legacy_from_env() {
  static const bool on = util::env_flag("QUORVANE_SNAPFRAME_LEGACY_ENCODING");
  return on;
}

using Err = std::string;
template <class T>
using R = std::expected<T, Err>;

}  // namespace

// ---------------------------------------------------------------- decoding

namespace mp_fields {

R<mp::Token> next_token(mp::Reader& r) {
  auto t = r.next();
  if (!t) return std::unexpected(t.error().message);
  return *t;
}

R<uint64_t> read_uint(mp::Reader& r, uint64_t max, std::string_view what) {
  auto t = next_token(r);
  if (!t) return std::unexpected(t.error());
  if (t->kind == mp::Kind::UInt) {
    if (t->u > max) return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", t->u), what).message);
    return t->u;
  }
  if (t->kind == mp::Kind::SInt) {
    if (t->i < 0 || static_cast<uint64_t>(t->i) > max)
      return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", t->i), what).message);
    return static_cast<uint64_t>(t->i);
  }
  return std::unexpected(mp::invalid_type(*t, what).message);
}

// A byte string: bin, or an array of integers each at most 255.
R<std::string> read_bytes(mp::Reader& r) {
  auto t = next_token(r);
  if (!t) return std::unexpected(t.error());
  if (t->kind == mp::Kind::Bin) return std::string(reinterpret_cast<const char*>(t->data.data()), t->data.size());
  if (t->kind != mp::Kind::Array) return std::unexpected(mp::invalid_type(*t, "a sequence of bytes").message);
  std::string out;
  out.reserve(t->count);
  for (uint32_t i = 0; i < t->count; ++i) {
    auto b = read_uint(r, 255, "u8");
    if (!b) return std::unexpected(b.error());
    out.push_back(static_cast<char>(*b));
  }
  r.leave();
  return out;
}

R<std::string> read_name(mp::Reader& r) {
  auto t = next_token(r);
  if (!t) return std::unexpected(t.error());
  if (t->kind != mp::Kind::Str) return std::unexpected(mp::invalid_type(*t, "a string").message);
  auto check = mp::check_utf8(t->data);
  if (!check.ok) return std::unexpected(mp::invalid_type(*t, "a string").message);
  return std::string(reinterpret_cast<const char*>(t->data.data()), t->data.size());
}

std::expected<void, std::string> read_field_map(mp::Reader& r, uint32_t pairs, std::span<const std::string_view> fields,
                                                const std::function<std::expected<void, std::string>(size_t)>& field) {
  std::vector<bool> seen(fields.size(), false);
  for (uint32_t p = 0; p < pairs; ++p) {
    auto k = next_token(r);
    if (!k) return std::unexpected(k.error());
    std::optional<size_t> which;
    if (k->kind == mp::Kind::Str || k->kind == mp::Kind::Bin) {
      std::string_view name(reinterpret_cast<const char*>(k->data.data()), k->data.size());
      for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i] == name) which = i;
    } else if (k->kind == mp::Kind::UInt) {
      if (k->u < fields.size()) which = static_cast<size_t>(k->u);
    } else {
      return std::unexpected(mp::invalid_type(*k, "field identifier").message);
    }
    if (!which) {
      if (auto s = r.skip(); !s) return std::unexpected(s.error().message);
      continue;
    }
    if (seen[*which]) return std::unexpected(mp::duplicate_field(fields[*which]).message);
    seen[*which] = true;
    if (auto ok = field(*which); !ok) return ok;
  }
  r.leave();
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return std::unexpected(mp::missing_field(fields[i]).message);
  return {};
}

}  // namespace mp_fields

namespace {

using mp_fields::read_bytes;
using mp_fields::read_name;
using mp_fields::read_uint;
R<mp::Token> next(mp::Reader& r) { return mp_fields::next_token(r); }

// The variant named by an identifier token: name (str/bin) or index.
R<size_t> variant_of(const mp::Token& t) {
  if (t.kind == mp::Kind::Str || t.kind == mp::Kind::Bin) {
    std::string_view name(reinterpret_cast<const char*>(t.data.data()), t.data.size());
    for (size_t i = 0; i < kVariants.size(); ++i)
      if (kVariants[i] == name) return i;
    return std::unexpected(mp::unknown_variant(name, kVariants).message);
  }
  if (t.kind == mp::Kind::UInt) {
    if (t.u < kVariants.size()) return static_cast<size_t>(t.u);
    return std::unexpected(mp::invalid_value(fmt::format("integer `{}`", t.u), "variant index 0 <= i < 5").message);
  }
  return std::unexpected(mp::invalid_type(t, "variant identifier").message);
}

// Reads a body as a map by field names or an array in declaration order;
// field(i) reads the value of field i.
template <class F>
R<void> read_body(mp::Reader& r, std::span<const std::string_view> fields, std::string_view what, F&& field) {
  auto t = next(r);
  if (!t) return std::unexpected(t.error());
  if (t->kind == mp::Kind::Array) {
    if (t->count != fields.size())
      return std::unexpected(mp::invalid_length(t->count, fmt::format("{} with {} elements", what, fields.size())).message);
    for (size_t i = 0; i < fields.size(); ++i)
      if (auto ok = field(i); !ok) return ok;
    r.leave();
    return {};
  }
  if (t->kind != mp::Kind::Map) return std::unexpected(mp::invalid_type(*t, what).message);
  return mp_fields::read_field_map(r, t->count, fields, field);
}

R<SnapFrame> read_variant_body(mp::Reader& r, size_t variant) {
  switch (variant) {
    case 0: {
      static constexpr std::array<std::string_view, 4> f = {"version", "shard_id", "start_key", "end_key"};
      SnapHeader h;
      auto ok = read_body(r, f, "struct variant SnapFrame::Header", [&](size_t i) -> R<void> {
        if (i == 0) {
          auto v = read_uint(r, UINT32_MAX, "u32");
          if (!v) return std::unexpected(v.error());
          h.version = static_cast<uint32_t>(*v);
        } else if (i == 1) {
          auto v = read_uint(r, UINT64_MAX, "u64");
          if (!v) return std::unexpected(v.error());
          h.shard_id = *v;
        } else {
          auto b = read_bytes(r);
          if (!b) return std::unexpected(b.error());
          (i == 2 ? h.start_key : h.end_key) = std::move(*b);
        }
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
      return h;
    }
    case 1: {
      static constexpr std::array<std::string_view, 1> f = {"name"};
      SnapCfBegin b;
      auto ok = read_body(r, f, "struct variant SnapFrame::CfBegin", [&](size_t) -> R<void> {
        auto n = read_name(r);
        if (!n) return std::unexpected(n.error());
        b.name = std::move(*n);
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
      return b;
    }
    case 2: {
      static constexpr std::array<std::string_view, 1> f = {"entries"};
      SnapEntries e;
      auto ok = read_body(r, f, "struct variant SnapFrame::Entries", [&](size_t) -> R<void> {
        auto t = next(r);
        if (!t) return std::unexpected(t.error());
        if (t->kind != mp::Kind::Array) return std::unexpected(mp::invalid_type(*t, "a sequence").message);
        e.entries.clear();
        e.entries.reserve(std::min<uint32_t>(t->count, 65536));
        for (uint32_t i = 0; i < t->count; ++i) {
          auto pair = next(r);
          if (!pair) return std::unexpected(pair.error());
          if (pair->kind != mp::Kind::Array) return std::unexpected(mp::invalid_type(*pair, "a tuple of size 2").message);
          if (pair->count != 2) return std::unexpected(mp::invalid_length(pair->count, "a tuple of size 2").message);
          auto k = read_bytes(r);
          if (!k) return std::unexpected(k.error());
          auto v = read_bytes(r);
          if (!v) return std::unexpected(v.error());
          r.leave();
          e.entries.emplace_back(std::move(*k), std::move(*v));
        }
        r.leave();
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
      return e;
    }
    case 4: {
      static constexpr std::array<std::string_view, 1> f = {"total_entries"};
      SnapEnd end;
      auto ok = read_body(r, f, "struct variant SnapFrame::End", [&](size_t) -> R<void> {
        auto v = read_uint(r, UINT64_MAX, "u64");
        if (!v) return std::unexpected(v.error());
        end.total_entries = *v;
        return {};
      });
      if (!ok) return std::unexpected(ok.error());
      return end;
    }
    default:
      return std::unexpected(std::string("invalid variant"));
  }
}

}  // namespace

// ---------------------------------------------------------------- encoding

std::string encode_snap_frame(const SnapFrame& frame, std::optional<bool> legacy) {
  std::vector<uint8_t> out;
  mp::Writer w(out);
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SnapCfEnd>) {
          w.str("CfEnd");
        } else if constexpr (std::is_same_v<T, SnapHeader>) {
          w.map_header(1);
          w.str("Header");
          w.map_header(4);
          w.str("version");
          w.uint(f.version);
          w.str("shard_id");
          w.uint(f.shard_id);
          w.str("start_key");
          w.byte_list(as_bytes(f.start_key));
          w.str("end_key");
          w.byte_list(as_bytes(f.end_key));
        } else if constexpr (std::is_same_v<T, SnapCfBegin>) {
          w.map_header(1);
          w.str("CfBegin");
          w.map_header(1);
          w.str("name");
          w.str(f.name);
        } else if constexpr (std::is_same_v<T, SnapEntries>) {
          const bool as_list = legacy.value_or(false) || (!legacy && legacy_from_env());
          size_t size = 32;
          for (const auto& [k, v] : f.entries) size += k.size() + v.size() + 11;
          out.reserve(size);
          w.map_header(1);
          w.str("Entries");
          w.map_header(1);
          w.str("entries");
          w.array_header(f.entries.size());
          for (const auto& [k, v] : f.entries) {
            w.array_header(2);
            if (as_list) {
              w.byte_list(as_bytes(k));
              w.byte_list(as_bytes(v));
            } else {
              w.bin(as_bytes(k));
              w.bin(as_bytes(v));
            }
          }
        } else {
          w.map_header(1);
          w.str("End");
          w.map_header(1);
          w.str("total_entries");
          w.uint(f.total_entries);
        }
      },
      frame);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

std::expected<SnapFrame, std::string> decode_snap_frame(std::string_view bytes) {
  mp::Reader r(as_bytes(bytes));
  auto t = next(r);
  if (!t) return std::unexpected(t.error());
  if (t->kind == mp::Kind::Map) {
    if (t->count != 1) return std::unexpected(mp::invalid_length(t->count, "map with a single key").message);
    auto id = next(r);
    if (!id) return std::unexpected(id.error());
    auto variant = variant_of(*id);
    if (!variant) return std::unexpected(variant.error());
    if (*variant == 3) {
      auto v = next(r);
      if (!v) return std::unexpected(v.error());
      if (v->kind != mp::Kind::Nil) return std::unexpected(mp::invalid_type(*v, "unit").message);
      return SnapCfEnd{};
    }
    return read_variant_body(r, *variant);
  }
  auto variant = variant_of(*t);
  if (!variant) return std::unexpected(variant.error());
  if (*variant != 3) return std::unexpected(mp::invalid_type(*t, "struct variant").message);
  return SnapCfEnd{};
}

// ---------------------------------------------------------------- spool

std::string spool_record(std::string_view frame) {
  std::string out;
  out.reserve(frame.size() + 4);
  const auto n = static_cast<uint32_t>(frame.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(frame);
  return out;
}

std::optional<SpoolReader> SpoolReader::open(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  return SpoolReader(f);
}

SpoolReader::SpoolReader(SpoolReader&& other) noexcept : file(std::exchange(other.file, nullptr)) {}

SpoolReader::~SpoolReader() {
  if (file) std::fclose(file);
}

std::expected<std::optional<std::string>, SpoolReader::Error> SpoolReader::next() {
  uint8_t len[4];
  const size_t got = std::fread(len, 1, 4, file);
  if (got < 4) {
    if (std::ferror(file)) return std::unexpected(Error{Error::Kind::Read, std::strerror(errno)});
    return std::optional<std::string>{};
  }
  const uint64_t n = uint64_t{len[0]} | uint64_t{len[1]} << 8 | uint64_t{len[2]} << 16 | uint64_t{len[3]} << 24;
  if (n > kSpoolFrameLimit) return std::unexpected(Error{Error::Kind::TooLong, std::to_string(n), n});
  std::string frame(n, '\0');
  const size_t read = n ? std::fread(frame.data(), 1, n, file) : 0;
  if (read < n) {
    if (std::ferror(file)) return std::unexpected(Error{Error::Kind::Truncated, std::strerror(errno), n});
    return std::unexpected(
        Error{Error::Kind::Truncated, fmt::format("record of {} bytes ends after {} bytes", n, read), n});
  }
  return std::optional<std::string>(std::move(frame));
}

}  // namespace quorvane::raft::sm
