#include "network/gateway_service/wire.h"

#include "network/gateway_service/text_scan.h"
#include "util/text.h"

namespace quorvane::network::gateway_service {

namespace {

std::string_view strip_commas(std::string_view token) {
  while (!token.empty() && token.front() == ',') token.remove_prefix(1);
  while (!token.empty() && token.back() == ',') token.remove_suffix(1);
  return token;
}

}  // namespace

std::optional<uint64_t> parse_shard_moved(std::string_view message, uint64_t shard_id) {
  // The lower-cased copy keeps every byte position of the message.
  size_t marker = util::to_ascii_lower(message).find("shard moved:");
  if (marker == std::string::npos) return std::nullopt;
  auto tokens = split_unicode_whitespace(message.substr(marker));
  size_t i = 0;
  for (;;) {
    while (i < tokens.size() && tokens[i] != "shard") ++i;
    if (i >= tokens.size()) return std::nullopt;
    size_t id_at = i + 1;
    if (id_at >= tokens.size()) return std::nullopt;
    auto id = parse_plain_u64(strip_commas(tokens[id_at]));
    if (!id || *id != shard_id) {
      i = id_at + 1;
      continue;
    }
    size_t word_at = id_at + 1;
    if (word_at >= tokens.size()) return std::nullopt;
    if (tokens[word_at] != "epoch") {
      i = word_at + 1;
      continue;
    }
    size_t epoch_at = word_at + 1;
    if (epoch_at >= tokens.size()) return std::nullopt;
    return parse_plain_u64(strip_commas(tokens[epoch_at]));
  }
}

std::optional<std::string> parse_leader_hint(std::string_view message) {
  size_t marker = util::to_ascii_lower(message).find("hint:");
  if (marker == std::string::npos) return std::nullopt;
  std::string_view rest = util::trim_unicode_whitespace(message.substr(marker + 5));
  auto tokens = split_unicode_whitespace(rest);
  std::string_view token = tokens.empty() ? std::string_view() : tokens.front();
  auto strip = [](char c) { return c == '"' || c == '\'' || c == ',' || c == ';'; };
  while (!token.empty() && strip(token.front())) token.remove_prefix(1);
  while (!token.empty() && strip(token.back())) token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace quorvane::network::gateway_service
