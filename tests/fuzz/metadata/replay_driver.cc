// Replay driver for the fuzz targets of this folder in a normal (g++) build.
//
// Feeds the target's built-in seed corpus, then deterministic pseudo-random
// mutations of it (bit flips, byte changes, insertions, deletions, splices,
// truncations), to LLVMFuzzerTestOneInput. Any crash, sanitizer report or
// broken property in the target fails the run. A global operator new that
// refuses allocations above 64 MiB turns an over-allocation from a length
// read off the input into a failure as well.
//
//   <target> [--iterations N] [--write-seeds DIR]
//
// --write-seeds writes the seed corpus as files (the libFuzzer build of
// scripts/fuzz.sh starts from them).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::vector<uint8_t>> fuzz_seeds();

namespace {

constexpr size_t kMaxAllocation = size_t{64} << 20;

void* checked_alloc(size_t n) {
  if (n > kMaxAllocation) {
    std::fprintf(stderr, "allocation of %zu bytes refused: over-allocation from input\n", n);
    std::abort();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::vector<uint8_t> mutate(std::vector<uint8_t> in, const std::vector<std::vector<uint8_t>>& seeds, Rng& rng) {
  static const uint8_t kInteresting[] = {0x00, 0x01, 0x7f, 0x80, 0xc0, 0xc1, 0xc4, 0xcc, 0xcf, 0xd0, 0xd4,
                                         0xdc, 0xdd, 0xde, 0xdf, 0xff, '"', '{', '}', '[', ']', ',', ':', '\\'};
  const size_t rounds = 1 + rng.below(4);
  for (size_t r = 0; r < rounds; ++r) {
    switch (rng.below(6)) {
      case 0:
        if (!in.empty()) in[rng.below(in.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
        break;
      case 1:
        if (!in.empty()) in[rng.below(in.size())] = kInteresting[rng.below(sizeof(kInteresting))];
        break;
      case 2: {
        const size_t at = rng.below(in.size() + 1);
        const size_t n = 1 + rng.below(8);
        for (size_t i = 0; i < n; ++i) {
          in.insert(in.begin() + static_cast<long>(at), kInteresting[rng.below(sizeof(kInteresting))]);
        }
        break;
      }
      case 3:
        if (!in.empty()) {
          const size_t at = rng.below(in.size());
          const size_t n = 1 + rng.below(std::min<size_t>(16, in.size() - at));
          in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        }
        break;
      case 4: {
        const auto& other = seeds[rng.below(seeds.size())];
        if (!other.empty()) {
          const size_t from = rng.below(other.size());
          const size_t n = 1 + rng.below(other.size() - from);
          const size_t at = rng.below(in.size() + 1);
          in.insert(in.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from),
                    other.begin() + static_cast<long>(from + n));
        }
        break;
      }
      default:
        in.resize(rng.below(in.size() + 1));
        break;
    }
  }
  return in;
}

}  // namespace

void* operator new(size_t n) { return checked_alloc(n); }
void* operator new[](size_t n) { return checked_alloc(n); }
// The nothrow forms too (std::stable_sort's buffer uses them): left to the
// runtime they would allocate with its own operator while the frees above
// release with free(), which AddressSanitizer reports as a mismatch.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (n > kMaxAllocation) checked_alloc(n);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

int main(int argc, char** argv) {
  size_t iterations = 3000;
  std::string write_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--iterations") == 0) iterations = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--write-seeds") == 0) write_dir = argv[i + 1];
  }
  const auto seeds = fuzz_seeds();
  if (!write_dir.empty()) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream out(write_dir + "/seed-" + std::to_string(i), std::ios::binary);
      out.write(reinterpret_cast<const char*>(seeds[i].data()), static_cast<std::streamsize>(seeds[i].size()));
    }
    return 0;
  }
  for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  Rng rng{0x9e3779b97f4a7c15ull};
  for (size_t i = 0; i < iterations; ++i) {
    auto input = mutate(seeds[i % seeds.size()], seeds, rng);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::printf("replayed %zu seeds and %zu mutations\n", seeds.size(), iterations);
  return 0;
}
