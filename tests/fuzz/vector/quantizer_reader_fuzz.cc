// Fuzz target: the quantizer row reader and the readers of the sq8, pq and
// rabitq stored forms. Whatever the input, a reader returns a quantizer or
// an error text; a quantizer it returns must write and read back to the
// same bytes, and encoding, query preparation and code distances on it must
// neither crash nor allocate beyond the input's size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vector/quantizer.h"

using namespace quorvane::engine::vector;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Exercises a decoded quantizer with a small vector of its dimension.
void exercise(const Quantizer& q) {
  const uint64_t dim = q.dim();
  if (dim == 0 || dim > 1024) return;
  std::vector<float> v(dim);
  for (uint64_t i = 0; i < dim; ++i) v[i] = static_cast<float>(i % 7) - 3.0f;
  const auto code = q.encode(v);
  const auto prepared = q.prepare_query(v);
  (void)q.distance(prepared, code);
  (void)q.distance(prepared, std::vector<uint8_t>(3, 0xff));
  (void)q.stored_code(code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto q = decode_codebook_blob(in)) {
    const std::string again = encode_quantizer_record(*q);
    auto back = decode_codebook_blob(again);
    if (!back || encode_quantizer_record(*back) != again) fail("quantizer row does not survive a round trip");
    exercise(*q);
  }
  if (auto s = ScalarQuantizer::deserialize(in)) {
    auto back = ScalarQuantizer::deserialize(s->serialize());
    if (!back || back->serialize() != s->serialize()) fail("sq8 form does not survive a round trip");
  }
  if (auto p = PqCodebook::deserialize(in)) {
    auto back = PqCodebook::deserialize(p->serialize());
    if (!back || back->serialize() != p->serialize()) fail("pq form does not survive a round trip");
  }
  if (auto r = RabitqQuantizer::deserialize(in)) {
    auto back = RabitqQuantizer::deserialize(r->serialize());
    if (!back || back->serialize() != r->serialize()) fail("rabitq form does not survive a round trip");
  }
  return 0;
}

std::vector<std::vector<uint8_t>> fuzz_seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto add = [&](const std::string& s) { seeds.emplace_back(s.begin(), s.end()); };
  std::vector<std::vector<float>> vs;
  for (int i = 0; i < 12; ++i) {
    std::vector<float> v(8);
    for (int j = 0; j < 8; ++j) v[j] = static_cast<float>((i * 7 + j * 3) % 11) - 5.0f;
    vs.push_back(v);
  }
  std::vector<FloatView> views(vs.begin(), vs.end());
  for (uint8_t kind : {0, 1, 2, 3}) {
    auto q = Quantizer::create(kind, 8, DistanceMetric::Cosine, views, 3);
    if (!q) continue;
    add(encode_quantizer_record(*q));
    const std::string row = encode_quantizer_record(*q);
    if (kind != 0) add(row.substr(10));  // the kind's own form
  }
  PqConfig four{8, 4, 16, DistanceMetric::L2, 2, PqCodeWidth::Bits4};
  if (auto pq = PqCodebook::train(four, views)) add(pq->serialize());
  add(std::string("QBGQ\x01\x00\0\0\0\0\x08\0\0\0\x01", 15));
  return seeds;
}
