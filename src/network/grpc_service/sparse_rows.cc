#include "network/grpc_service/sparse_rows.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace quorvane::network::grpc_service {

namespace {

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

std::string sparse_stats_key(std::string_view index) { return fmt::format("sx:st:{}", index); }
std::string sparse_postings_key(std::string_view index, std::string_view term) {
  return fmt::format("sx:pl:{}:{}", index, term);
}
std::string sparse_doc_terms_key(std::string_view index, uint64_t doc) { return fmt::format("sx:dt:{}:{}", index, doc); }
std::string sparse_doc_len_key(std::string_view index, uint64_t doc) { return fmt::format("sx:dl:{}:{}", index, doc); }

std::string encode_bm25_meta(const Bm25Meta& meta) {
  std::string out;
  out.reserve(16);
  put_u64(out, static_cast<uint64_t>(meta.n));
  put_u64(out, static_cast<uint64_t>(meta.total_dl));
  return out;
}

std::optional<Bm25Meta> decode_bm25_meta(std::string_view bytes) {
  if (bytes.size() != 16) return std::nullopt;
  return Bm25Meta{static_cast<int64_t>(get_u64(bytes.data())), static_cast<int64_t>(get_u64(bytes.data() + 8))};
}

std::string encode_postings(const std::vector<Posting>& postings) {
  std::string out;
  out.reserve(8 + 12 * postings.size());
  put_u64(out, postings.size());
  for (const auto& p : postings) {
    put_u64(out, p.doc);
    put_u32(out, std::bit_cast<uint32_t>(p.weight));
  }
  return out;
}

std::optional<std::vector<Posting>> decode_postings(std::string_view bytes) {
  if (bytes.size() < 8 || (bytes.size() - 8) % 12 != 0) return std::nullopt;
  const uint64_t count = get_u64(bytes.data());
  if (count != (bytes.size() - 8) / 12) return std::nullopt;
  std::vector<Posting> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const char* p = bytes.data() + 8 + 12 * i;
    out.push_back({get_u64(p), std::bit_cast<float>(get_u32(p + 8))});
  }
  return out;
}

std::string encode_doc_terms(const std::vector<std::string>& terms) {
  std::string out;
  put_u64(out, terms.size());
  for (const auto& t : terms) {
    put_u64(out, t.size());
    out += t;
  }
  return out;
}

std::optional<std::vector<std::string>> decode_doc_terms(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const uint64_t count = get_u64(bytes.data());
  size_t pos = 8;
  // Every term takes at least its 8-byte length.
  if (count > (bytes.size() - pos) / 8) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 8) return std::nullopt;
    const uint64_t len = get_u64(bytes.data() + pos);
    pos += 8;
    if (len > bytes.size() - pos) return std::nullopt;
    out.emplace_back(bytes.substr(pos, len));
    pos += len;
  }
  if (pos != bytes.size()) return std::nullopt;
  return out;
}

std::string encode_doc_len(uint32_t len) {
  std::string out;
  put_u32(out, len);
  return out;
}

uint32_t decode_doc_len(std::optional<std::string_view> bytes) {
  if (!bytes || bytes->size() < 4) return 0;
  return get_u32(bytes->data());
}

uint32_t sparse_doc_length_from_weight_sum(float sum) {
  if (std::isnan(sum) || sum < 0) return 1;
  if (sum >= 4294967040.0f) return std::numeric_limits<uint32_t>::max();
  const float rounded = std::round(sum);
  return rounded < 1 ? 1u : static_cast<uint32_t>(rounded);
}

}  // namespace quorvane::network::grpc_service
