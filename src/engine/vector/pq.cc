#include "engine/vector/pq.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/vector/bytes.h"
#include "engine/vector/limits.h"
#include "engine/vector/utils.h"

namespace quorvane::engine::vector {

PqConfig default_pq_config(uint64_t dim, DistanceMetric metric) {
  uint64_t width = dim;
  for (uint64_t s : {12, 8, 6, 4}) {
    if (dim % s == 0) {
      width = s;
      break;
    }
  }
  PqConfig c;
  c.dim = dim;
  c.num_sub = width == 0 ? 0 : dim / width;
  c.num_centroids = 256;
  c.metric = metric;
  c.max_iter = 10;
  c.code_width = PqCodeWidth::Bits8;
  return c;
}

uint64_t PqCodebook::ksub() const {
  if (codebooks.empty()) return config.num_centroids;
  const uint64_t s = sub_dim();
  return s == 0 ? 0 : codebooks.front().size() / s;
}

uint64_t PqCodebook::code_len() const {
  return config.code_width == PqCodeWidth::Bits4 ? config.num_sub - config.num_sub / 2 : config.num_sub;
}

std::expected<PqCodebook, std::string> PqCodebook::train(const PqConfig& config,
                                                         const std::vector<FloatView>& vectors) {
  if (vectors.empty()) return std::unexpected(std::string("training data must not be empty"));
  if (config.num_sub == 0) return std::unexpected(std::string("num_sub must be > 0"));
  if (config.dim % config.num_sub != 0) {
    return std::unexpected(
        fmt::format("dim ({}) must be divisible by num_sub ({})", config.dim, config.num_sub));
  }
  if (config.code_width == PqCodeWidth::Bits4 && config.num_centroids != 16) {
    return std::unexpected(fmt::format("PQ4 (Bits4) requires num_centroids == 16, got {}", config.num_centroids));
  }
  if (config.code_width == PqCodeWidth::Bits8 && config.num_centroids > 256) {
    return std::unexpected(std::string("num_centroids must be <= 256 for u8 codes"));
  }
  if (config.dim > kMaxQuantizerDim) {
    return std::unexpected(fmt::format("quantizer dim {} exceeds the limit of {}", config.dim, kMaxQuantizerDim));
  }
  for (const FloatView v : vectors) {
    if (v.size() != config.dim) return std::unexpected(std::string("training vector dimension mismatch"));
  }
  PqCodebook pq;
  pq.config = config;
  const uint64_t s = config.dim / config.num_sub;
  const size_t k = std::min<size_t>(vectors.size(), config.num_centroids);
  std::vector<FloatView> slices(vectors.size());
  pq.codebooks.reserve(config.num_sub);
  for (uint64_t m = 0; m < config.num_sub; ++m) {
    for (size_t i = 0; i < vectors.size(); ++i) slices[i] = vectors[i].subspan(m * s, s);
    pq.codebooks.push_back(kmeans_train(slices, k, s, config.max_iter));
  }
  return pq;
}

std::expected<PqCodebook, std::string> PqCodebook::from_flat(const FlatPqCodebook& flat, uint64_t dim,
                                                             DistanceMetric metric) {
  const uint64_t per_sub = uint64_t{flat.num_centroids} * flat.sub_dim;
  // u32 * u32 fits in u64; the product with num_sub may not.
  const unsigned __int128 expected = static_cast<unsigned __int128>(per_sub) * flat.num_sub;
  if (expected != flat.data.size()) {
    return std::unexpected(fmt::format("PqCodebook data length mismatch: expected {} got {}",
                                       static_cast<uint64_t>(std::min<unsigned __int128>(expected, UINT64_MAX)),
                                       flat.data.size()));
  }
  // The sub-quantizers must tile the dimension exactly, or encoding would
  // read past the vector (or leave components unseen).
  if (uint64_t{flat.num_sub} * flat.sub_dim != dim) {
    return std::unexpected(fmt::format("PqCodebook geometry mismatch: num_sub ({}) x sub_dim ({}) != dim ({})",
                                       flat.num_sub, flat.sub_dim, dim));
  }
  PqCodebook pq;
  pq.config = PqConfig{dim, flat.num_sub, flat.num_centroids, metric, 20, PqCodeWidth::Bits8};
  pq.codebooks.reserve(flat.num_sub);
  for (uint64_t m = 0; m < flat.num_sub; ++m) {
    const auto from = flat.data.begin() + static_cast<ptrdiff_t>(m * per_sub);
    pq.codebooks.emplace_back(from, from + static_cast<ptrdiff_t>(per_sub));
  }
  return pq;
}

std::expected<std::vector<uint8_t>, std::string> PqCodebook::encode(FloatView v) const {
  if (v.size() != config.dim) return std::unexpected(std::string("vector dimension mismatch"));
  const uint64_t s = sub_dim();
  const bool packed = config.code_width == PqCodeWidth::Bits4;
  // A code addresses 16 (Bits4) or 256 (Bits8) centroids; a stored codebook
  // with more is searched only over those a code can name.
  const uint64_t k = std::min<uint64_t>(ksub(), packed ? 16 : 256);
  std::vector<uint8_t> code(code_len(), 0);
  for (uint64_t m = 0; m < codebooks.size() && m < config.num_sub; ++m) {
    const auto c = static_cast<uint8_t>(nearest_centroid(codebooks[m], v.subspan(m * s, s), k, s));
    if (packed) {
      code[m / 2] |= static_cast<uint8_t>((c & 0x0f) << ((m % 2) * 4));
    } else {
      code[m] = c;
    }
  }
  return code;
}

std::expected<std::vector<float>, std::string> PqCodebook::adc_table(FloatView query) const {
  if (query.size() != config.dim) return std::unexpected(std::string("query dimension mismatch"));
  const uint64_t s = sub_dim();
  const uint64_t k = ksub();
  std::vector<float> table(codebooks.size() * k);
  for (uint64_t m = 0; m < codebooks.size(); ++m) {
    const FloatView sub = query.subspan(m * s, s);
    const FloatView book(codebooks[m]);
    for (uint64_t c = 0; c < k; ++c) {
      const FloatView centroid = book.subspan(c * s, s);
      table[m * k + c] = config.metric == DistanceMetric::InnerProduct ? -dot(sub, centroid) : l2_squared(sub, centroid);
    }
  }
  return table;
}

float PqCodebook::distance(const std::vector<float>& table, std::span<const uint8_t> code) const {
  const uint64_t k = ksub();
  if (k == 0) return 0.0f;
  float sum = 0.0f;
  if (config.code_width == PqCodeWidth::Bits4) {
    const uint64_t n = std::min<uint64_t>(config.num_sub, uint64_t{code.size()} * 2);
    for (uint64_t m = 0; m < n; ++m) {
      const uint64_t c = (code[m / 2] >> ((m % 2) * 4)) & 0x0f;
      const uint64_t at = m * k + std::min(c, k - 1);
      if (at < table.size()) sum += table[at];
    }
    return sum;
  }
  const uint64_t n = std::min<uint64_t>(config.num_sub, code.size());
  for (uint64_t m = 0; m < n; ++m) {
    const uint64_t at = m * k + std::min<uint64_t>(code[m], k - 1);
    if (at < table.size()) sum += table[at];
  }
  return sum;
}

std::string PqCodebook::serialize() const {
  const std::string json = config_to_json(config);
  std::string out;
  append_le<uint32_t>(out, static_cast<uint32_t>(json.size()));
  out += json;
  for (const auto& book : codebooks) {
    append_le<uint32_t>(out, static_cast<uint32_t>(book.size()));
    append_floats(out, book);
  }
  return out;
}

std::expected<PqCodebook, std::string> PqCodebook::deserialize(std::string_view bytes) {
  ByteReader in(bytes);
  auto len = in.read<uint32_t>();
  if (!len) return std::unexpected(std::string("unexpected EOF reading config length"));
  auto json = in.take(*len);
  if (!json) return std::unexpected(std::string("unexpected EOF reading config"));
  auto config = parse_pq_config(*json);
  if (!config) return std::unexpected("config deserialize: " + config.error());
  if (config->num_sub != 0 && (config->dim == 0 || config->dim % config->num_sub != 0)) {
    return std::unexpected(fmt::format("invalid PQ config geometry: dim ({}) not divisible by num_sub ({})",
                                       config->dim, config->num_sub));
  }
  PqCodebook pq;
  pq.config = *config;
  const uint64_t s = pq.sub_dim();
  // Every codebook needs at least its 4-byte length.
  pq.codebooks.reserve(std::min<uint64_t>(config->num_sub, in.remaining() / 4));
  uint32_t first = 0;
  for (uint64_t j = 0; j < config->num_sub; ++j) {
    auto n = in.read<uint32_t>();
    if (!n) return std::unexpected(std::string("unexpected EOF reading codebook length"));
    if (*n == 0 || s == 0 || *n % s != 0) {
      return std::unexpected(fmt::format(
          "invalid PQ codebook geometry for sub-quantizer {}: length {} is not a positive multiple of sub_dim {}", j,
          *n, s));
    }
    if (j == 0) {
      first = *n;
    } else if (*n != first) {
      return std::unexpected(fmt::format(
          "non-uniform PQ codebook lengths: sub-quantizer {} has length {} but sub-quantizer 0 has length {}", j, *n,
          first));
    }
    auto data = in.floats(*n);
    if (!data) return std::unexpected(std::string("unexpected EOF reading codebook data"));
    pq.codebooks.push_back(std::move(*data));
  }
  return pq;
}

}  // namespace quorvane::engine::vector
