#include "network/gateway_service/cursor.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/json_read.h"
#include "network/gateway_service/text_scan.h"

namespace quorvane::network::gateway_service {

namespace {

using nlohmann::json;

void append_bytes(std::string& out, std::string_view bytes) {
  out.push_back('[');
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
  }
  out.push_back(']');
}

::grpc::Status corrupt(std::string_view message) {
  return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, fmt::format("corrupt composite cursor: {}", message));
}

std::expected<std::string, std::string> read_bytes(const json& v, std::string_view member) {
  if (!v.is_array()) return std::unexpected(auth::json_read::invalid_type(v, "a sequence", member));
  std::string out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_number_unsigned() || item.get<uint64_t>() > 255) {
      return std::unexpected(fmt::format("invalid value: expected u8 at member `{}`", member));
    }
    out.push_back(static_cast<char>(item.get<uint64_t>()));
  }
  return out;
}

std::expected<uint64_t, std::string> read_u64(const json& v, std::string_view member) {
  if (!v.is_number_unsigned()) return std::unexpected(auth::json_read::invalid_type(v, "u64", member));
  return v.get<uint64_t>();
}

std::expected<CompositeCursor, std::string> read_cursor(const json& cf, const json& prefix, const json& shards,
                                                        const json& exhausted) {
  CompositeCursor out;
  auto id = read_u64(cf, "cf");
  if (!id) return std::unexpected(id.error());
  if (*id > UINT32_MAX) return std::unexpected(std::string("invalid value: expected u32 at member `cf`"));
  out.cf = static_cast<uint32_t>(*id);
  auto p = read_bytes(prefix, "prefix");
  if (!p) return std::unexpected(p.error());
  out.prefix = std::move(*p);
  if (!shards.is_object()) return std::unexpected(auth::json_read::invalid_type(shards, "a map", "shard_cursors"));
  for (const auto& [key, value] : shards.items()) {
    auto shard = key.empty() || key.front() == '+' ? std::nullopt : parse_plain_u64(key);
    if (!shard) return std::unexpected(std::string("invalid shard id at member `shard_cursors`"));
    auto bytes = read_bytes(value, "shard_cursors");
    if (!bytes) return std::unexpected(bytes.error());
    if (!out.shard_cursors.emplace(*shard, std::move(*bytes)).second) {
      return std::unexpected(std::string("duplicate shard id at member `shard_cursors`"));
    }
  }
  if (!exhausted.is_array()) return std::unexpected(auth::json_read::invalid_type(exhausted, "a sequence", "exhausted"));
  for (const auto& item : exhausted) {
    auto shard = read_u64(item, "exhausted");
    if (!shard) return std::unexpected(shard.error());
    out.exhausted.insert(*shard);
  }
  return out;
}

}  // namespace

std::string CompositeCursor::encode() const {
  std::string out = "\x01{\"cf\":";
  fmt::format_to(std::back_inserter(out), "{}", cf);
  out += ",\"prefix\":";
  append_bytes(out, prefix);
  out += ",\"shard_cursors\":{";
  bool first = true;
  for (const auto& [shard, bytes] : shard_cursors) {
    if (!first) out.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(out), "\"{}\":", shard);
    append_bytes(out, bytes);
  }
  out += "},\"exhausted\":[";
  first = true;
  for (uint64_t shard : exhausted) {
    if (!first) out.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", shard);
  }
  out += "]}";
  return out;
}

std::expected<CompositeCursor, ::grpc::Status> CompositeCursor::decode(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != '\x01') {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "invalid composite cursor"));
  }
  auto document = auth::json_read::parse_strict(bytes.substr(1));
  if (!document) return std::unexpected(corrupt(document.error()));
  static constexpr const char* kMembers[] = {"cf", "prefix", "shard_cursors", "exhausted"};
  std::expected<CompositeCursor, std::string> cursor;
  if (document->is_object()) {
    for (const char* member : kMembers) {
      if (!document->contains(member)) return std::unexpected(corrupt(fmt::format("missing field `{}`", member)));
    }
    cursor = read_cursor((*document)["cf"], (*document)["prefix"], (*document)["shard_cursors"], (*document)["exhausted"]);
  } else if (document->is_array()) {
    if (document->size() != 4) {
      return std::unexpected(
          corrupt(fmt::format("invalid length {}, expected struct CompositeCursor with 4 elements", document->size())));
    }
    cursor = read_cursor((*document)[0], (*document)[1], (*document)[2], (*document)[3]);
  } else {
    return std::unexpected(corrupt(
        fmt::format("invalid type: {}, expected struct CompositeCursor", auth::json_read::found_kind(*document))));
  }
  if (!cursor) return std::unexpected(corrupt(cursor.error()));
  return std::move(*cursor);
}

std::expected<CompositeCursor, ::grpc::Status> decode_cursor_for_scan(std::string_view bytes, uint32_t cf,
                                                                       std::string_view prefix) {
  auto cursor = CompositeCursor::decode(bytes);
  if (!cursor) return cursor;
  bool matches = cursor->cf == cf && cursor->prefix == prefix;
  // A continuation outside the prefix would resume the scan in another
  // namespace's keys.
  for (const auto& [shard, position] : cursor->shard_cursors) matches = matches && position.starts_with(prefix);
  if (!matches) {
    return std::unexpected(
        ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "composite cursor does not match this scan's cf/prefix"));
  }
  return cursor;
}

}  // namespace quorvane::network::gateway_service
