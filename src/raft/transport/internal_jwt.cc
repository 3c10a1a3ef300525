#include "raft/transport/internal_jwt.h"

#include <array>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "util/hash.h"

namespace quorvane::raft::transport {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = util::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string sign(std::string_view key, std::string_view signing_input) {
  auto mac = util::hmac_sha256(key, signing_input);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64url length"));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::unexpected(std::string("invalid base64url character"));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::expected<std::string, std::string> mint_internal_token(const network::grpc::InternalTokenKeys& keys,
                                                            uint32_t act, uint64_t now_secs) {
  nlohmann::json claims = {{"jti", random_uuid_v4()},
                           {"iss", kInternalIssuer},
                           {"iat", now_secs},
                           {"exp", now_secs + static_cast<uint64_t>(keys.lifetime.count())},
                           {"act", act},
                           {"adm", true}};
  std::string input = base64url_encode(kHeader) + "." + base64url_encode(claims.dump());
  std::string signature = sign(keys.secret, input);
  return input + "." + signature;
}

std::expected<InternalClaims, std::string> verify_internal_token(const network::grpc::InternalTokenKeys& keys,
                                                                 std::string_view token, uint64_t now_secs) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(std::string("malformed token"));
  }
  std::string_view input = token.substr(0, second);
  std::string expected_signature = sign(keys.secret, input);
  if (!util::constant_time_equal(expected_signature, token.substr(second + 1))) {
    return std::unexpected(std::string("bad signature"));
  }
  auto header = base64url_decode(token.substr(0, first));
  auto payload = base64url_decode(token.substr(first + 1, second - first - 1));
  if (!header || !payload) return std::unexpected(std::string("malformed token"));
  InternalClaims claims;
  try {
    auto h = nlohmann::json::parse(*header);
    if (h.value("alg", std::string()) != "HS256") return std::unexpected(std::string("unsupported algorithm"));
    auto p = nlohmann::json::parse(*payload);
    claims.jti = p.value("jti", std::string());
    claims.iss = p.value("iss", std::string());
    claims.iat = p.value("iat", uint64_t{0});
    claims.exp = p.value("exp", uint64_t{0});
    claims.act = p.value("act", uint32_t{0});
    claims.adm = p.value("adm", false);
  } catch (const std::exception&) {
    return std::unexpected(std::string("malformed token"));
  }
  if (claims.iss != kInternalIssuer) return std::unexpected(std::string("wrong issuer"));
  if (claims.exp <= now_secs) return std::unexpected(std::string("token expired"));
  return claims;
}

network::grpc::InternalTokenMinter raft_token_minter() {
  return [](const network::grpc::InternalTokenKeys& keys, std::string_view) -> std::expected<std::string, std::string> {
    uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto token = mint_internal_token(keys, 0, now);
    if (!token) return std::unexpected(fmt::format("internal token mint failed: {}", token.error()));
    return token;
  };
}

}  // namespace quorvane::raft::transport
