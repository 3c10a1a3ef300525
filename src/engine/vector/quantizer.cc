#include "engine/vector/quantizer.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "engine/vector/bytes.h"
#include "engine/vector/limits.h"

namespace quorvane::engine::vector {

namespace {
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr char kRecordMagic[4] = {'Q', 'B', 'G', 'Q'};
constexpr uint8_t kRecordVersion = 1;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

std::string_view quantizer_kind_name(QuantizerKind kind) {
  switch (kind) {
    case QuantizerKind::None:
      return "none";
    case QuantizerKind::Sq8:
      return "sq8";
    case QuantizerKind::Pq:
      return "pq";
    case QuantizerKind::Rabitq:
      return "rabitq";
  }
  return "none";
}

std::expected<Quantizer, std::string> Quantizer::create(uint8_t kind_byte, uint64_t dim, DistanceMetric metric,
                                                        const std::vector<FloatView>& vectors, uint32_t generation) {
  if (dim == 0) return std::unexpected(std::string("quantizer dim must be > 0"));
  if (kind_byte > 3) return std::unexpected(fmt::format("unknown quantizer kind {}", kind_byte));
  const auto kind = static_cast<QuantizerKind>(kind_byte);
  const uint64_t limit = kind == QuantizerKind::Rabitq ? kMaxRabitqDim : kMaxQuantizerDim;
  if (dim > limit) return std::unexpected(fmt::format("quantizer dim {} exceeds the limit of {}", dim, limit));
  if (kind != QuantizerKind::None && vectors.empty()) {
    return std::unexpected(fmt::format("{} training requires samples", quantizer_kind_name(kind)));
  }
  Quantizer out;
  out.generation = generation;
  switch (kind) {
    case QuantizerKind::None:
      out.q = NoneQuantizer{dim, metric};
      break;
    case QuantizerKind::Sq8: {
      auto sq = ScalarQuantizer::train(dim, metric, vectors);
      if (!sq) return std::unexpected(sq.error());
      out.q = std::move(*sq);
      break;
    }
    case QuantizerKind::Pq: {
      auto pq = PqCodebook::train(default_pq_config(dim, metric), vectors);
      if (!pq) return std::unexpected(pq.error());
      out.q = std::move(*pq);
      break;
    }
    case QuantizerKind::Rabitq: {
      auto rq = RabitqQuantizer::train(RabitqConfig{dim, metric, kRabitqFactorySeed}, vectors);
      if (!rq) return std::unexpected(rq.error());
      out.q = std::move(*rq);
      break;
    }
  }
  return out;
}

uint64_t Quantizer::dim() const {
  return std::visit(Overloaded{[](const NoneQuantizer& n) { return n.dim; },
                               [](const ScalarQuantizer& s) { return s.dim; },
                               [](const PqCodebook& p) { return p.config.dim; },
                               [](const RabitqQuantizer& r) { return r.config.dim; }},
                    q);
}

DistanceMetric Quantizer::metric() const {
  return std::visit(Overloaded{[](const NoneQuantizer& n) { return n.metric; },
                               [](const ScalarQuantizer& s) { return s.metric; },
                               [](const PqCodebook& p) { return p.config.metric; },
                               [](const RabitqQuantizer& r) { return r.config.metric; }},
                    q);
}

std::vector<uint8_t> Quantizer::encode(FloatView v) const {
  return std::visit(Overloaded{[&](const NoneQuantizer&) {
                                 std::vector<uint8_t> out(v.size() * sizeof(float));
                                 if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
                                 return out;
                               },
                               [&](const ScalarQuantizer& s) { return s.encode(v); },
                               [&](const PqCodebook& p) { return p.encode(v).value_or(std::vector<uint8_t>{}); },
                               [&](const RabitqQuantizer& r) {
                                 auto code = r.encode(v);
                                 if (!code) return std::vector<uint8_t>{};
                                 std::vector<uint8_t> out = std::move(code->bits);
                                 const size_t at = out.size();
                                 out.resize(at + 8);
                                 std::memcpy(out.data() + at, &code->residual_norm, 4);
                                 std::memcpy(out.data() + at + 4, &code->code_alignment, 4);
                                 return out;
                               }},
                    q);
}

std::vector<uint8_t> Quantizer::stored_code(std::span<const uint8_t> code) const {
  if (kind() == QuantizerKind::Sq8) return {code.begin(), code.end()};
  std::vector<uint8_t> out(4 + code.size());
  std::memcpy(out.data(), &generation, 4);
  if (!code.empty()) std::memcpy(out.data() + 4, code.data(), code.size());
  return out;
}

PreparedQuery Quantizer::prepare_query(FloatView query) const {
  return std::visit(
      Overloaded{[&](const NoneQuantizer&) -> PreparedQuery {
                   return prepared::None{{query.begin(), query.end()}};
                 },
                 [&](const ScalarQuantizer& s) -> PreparedQuery {
                   prepared::Sq p{{query.begin(), query.end()}, {}};
                   if (s.metric == DistanceMetric::L2) p.l2_table = s.l2_table(query);
                   return p;
                 },
                 [&](const PqCodebook& p) -> PreparedQuery {
                   return prepared::Pq{p.adc_table(query).value_or(std::vector<float>{})};
                 },
                 [&](const RabitqQuantizer& r) -> PreparedQuery {
                   return prepared::Rabitq{r.prepare_query(query).value_or(std::vector<float>{})};
                 }},
      q);
}

float Quantizer::distance(const PreparedQuery& query, std::span<const uint8_t> code) const {
  if (query.index() != q.index()) return kInf;
  switch (kind()) {
    case QuantizerKind::None: {
      const auto& n = std::get<NoneQuantizer>(q);
      const size_t count = std::min<uint64_t>(n.dim, code.size() / 4);
      // Copied out (the code need not be float-aligned) into a per-thread
      // buffer, so the search path allocates nothing once it has grown.
      thread_local std::vector<float> floats;
      floats.resize(count);
      if (count != 0) std::memcpy(floats.data(), code.data(), count * 4);
      return metric_distance(n.metric, std::get<prepared::None>(query).query, floats);
    }
    case QuantizerKind::Sq8: {
      const auto& p = std::get<prepared::Sq>(query);
      return std::get<ScalarQuantizer>(q).distance(p.query, p.l2_table, code);
    }
    case QuantizerKind::Pq:
      return std::get<PqCodebook>(q).distance(std::get<prepared::Pq>(query).table, code);
    case QuantizerKind::Rabitq: {
      const auto& r = std::get<RabitqQuantizer>(q);
      const uint64_t nb = r.bit_bytes();
      if (code.size() != nb + 8) return kInf;
      float n, c;
      std::memcpy(&n, code.data() + nb, 4);
      std::memcpy(&c, code.data() + nb + 4, 4);
      return r.estimate_distance(std::get<prepared::Rabitq>(query).query, code.first(nb), n, c);
    }
  }
  return kInf;
}

uint64_t Quantizer::code_len() const {
  return std::visit(Overloaded{[](const NoneQuantizer& n) { return 4 * n.dim; },
                               [](const ScalarQuantizer& s) { return s.dim; },
                               [](const PqCodebook& p) { return p.code_len(); },
                               [](const RabitqQuantizer& r) { return r.bit_bytes() + 8; }},
                    q);
}

std::string encode_quantizer_record(const Quantizer& quantizer) {
  std::string out(kRecordMagic, 4);
  out.push_back(static_cast<char>(kRecordVersion));
  out.push_back(static_cast<char>(quantizer.kind()));
  append_le<uint32_t>(out, quantizer.generation);
  std::visit(Overloaded{[&](const NoneQuantizer& n) {
                          append_le<uint32_t>(out, static_cast<uint32_t>(n.dim));
                          out.push_back(static_cast<char>(n.metric));
                        },
                        [&](const ScalarQuantizer& s) { out += s.serialize(); },
                        [&](const PqCodebook& p) { out += p.serialize(); },
                        [&](const RabitqQuantizer& r) { out += r.serialize(); }},
             quantizer.q);
  return out;
}

std::expected<Quantizer, std::string> decode_codebook_blob(std::string_view bytes) {
  if (bytes.size() < 10) return std::unexpected(std::string("codebook blob too short"));
  if (bytes.substr(0, 4) != std::string_view(kRecordMagic, 4)) {
    uint32_t magic;
    std::memcpy(&magic, bytes.data(), 4);
    return std::unexpected(fmt::format("bad codebook magic: {:#010x}", magic));
  }
  const auto version = static_cast<uint8_t>(bytes[4]);
  if (version != kRecordVersion) return std::unexpected(fmt::format("unsupported codebook version {}", version));
  const auto kind = static_cast<uint8_t>(bytes[5]);
  if (kind > 3) return std::unexpected(fmt::format("unknown quantizer kind {}", kind));
  Quantizer out;
  std::memcpy(&out.generation, bytes.data() + 6, 4);
  const std::string_view payload = bytes.substr(10);
  switch (static_cast<QuantizerKind>(kind)) {
    case QuantizerKind::None: {
      if (bytes.size() < 15) return std::unexpected(std::string("none-quantizer payload too short"));
      uint32_t dim;
      std::memcpy(&dim, payload.data(), 4);
      const auto metric = metric_from_byte(static_cast<uint8_t>(payload[4]));
      if (!metric) return std::unexpected(fmt::format("unknown metric tag {}", static_cast<uint8_t>(payload[4])));
      out.q = NoneQuantizer{dim, *metric};
      return out;
    }
    case QuantizerKind::Sq8: {
      auto s = ScalarQuantizer::deserialize(payload);
      if (!s) return std::unexpected(s.error());
      out.q = std::move(*s);
      return out;
    }
    case QuantizerKind::Pq: {
      auto p = PqCodebook::deserialize(payload);
      if (!p) return std::unexpected(p.error());
      out.q = std::move(*p);
      return out;
    }
    case QuantizerKind::Rabitq: {
      auto r = RabitqQuantizer::deserialize(payload);
      if (!r) return std::unexpected(r.error());
      out.q = std::move(*r);
      return out;
    }
  }
  return std::unexpected(fmt::format("unknown quantizer kind {}", kind));
}

}  // namespace quorvane::engine::vector
