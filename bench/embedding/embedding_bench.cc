// embedding_bench [work_dir]
//
// Writes a 6-layer, 384-wide encoder (tests/fixtures/models/generate.py
// --bench, needs python3-onnx) and a WordPiece tokenizer of 1024 words into
// work_dir (default /tmp/qv-embedding-bench), then measures:
//   - the tokenizer's throughput in MB/s (WordPiece and Unigram fixtures);
//   - embeddings per second for 1, 4, 16 and 64 concurrent callers, each
//     embedding distinct texts of 128 tokens (no cache hits).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/embedding/embedder.h"
#include "engine/embedding/tokenizer.h"

namespace fs = std::filesystem;
using namespace quorvane::engine::embedding;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string word(size_t i) { return "w" + std::to_string(i); }

std::string random_text(std::mt19937& rng, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i) s += (i % 17 == 0) ? ". " : " ";
    s += word(rng() % 1000);
  }
  return s;
}

void write_tokenizer(const fs::path& path) {
  nlohmann::json vocab;
  const char* specials[] = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "."};
  int64_t id = 0;
  for (const char* s : specials) vocab[s] = id++;
  for (size_t i = 0; i < 1000; ++i) vocab[word(i)] = id++;
  nlohmann::json j = {
      {"normalizer", {{"type", "BertNormalizer"}, {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor", {{"type", "BertProcessing"}, {"cls", {"[CLS]", 2}}, {"sep", {"[SEP]", 3}}}},
      {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}},
  };
  std::ofstream(path) << j.dump();
}

void bench_tokenizer(const char* name, const Tokenizer& tok, const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  size_t bytes = 0, tokens = 0;
  while (seconds_since(start) < 1.0) {
    auto e = tok.encode(text, true);
    if (!e) {
      std::fprintf(stderr, "tokenize failed: %s\n", e.error().c_str());
      return;
    }
    bytes += text.size();
    tokens += e->size();
  }
  double s = seconds_since(start);
  std::printf("tokenizer %-10s %8.2f MB/s  %10.0f tokens/s\n", name, bytes / s / 1e6, tokens / s);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  fs::path dir = argc > 1 ? argv[1] : "/tmp/qv-embedding-bench";
  fs::create_directories(dir);
  if (!fs::exists(dir / "model.onnx")) {
    std::string cmd = std::string("/usr/bin/python3 '") + QV_BENCH_SOURCE_DIR +
                      "/tests/fixtures/models/generate.py' --bench '" + dir.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not generate the bench model (is python3-onnx installed?)\n");
      return 1;
    }
  }
  write_tokenizer(dir / "tokenizer.json");

  std::mt19937 rng(42);
  std::string big;
  while (big.size() < (1u << 20)) big += random_text(rng, 200) + "\n";
  auto wp = Tokenizer::from_file((dir / "tokenizer.json").string());
  auto uni = Tokenizer::from_file(std::string(QV_BENCH_SOURCE_DIR) + "/tests/fixtures/models/tokenizer_unigram.json");
  if (!wp || !uni) return 1;
  std::string chunk = big.substr(0, 64 * 1024);
  bench_tokenizer("wordpiece", *wp, chunk);
  bench_tokenizer("unigram", *uni, chunk);

  ::setenv("QUORVANE_EMBEDDING_MAX_LEN", "128", 1);
  auto model = EmbeddingModel::load(dir);
  if (!model) {
    std::fprintf(stderr, "load: %s\n", model.error().c_str());
    return 1;
  }
  std::printf("model dim=%llu pool=%llu ort_threads=%llu\n", static_cast<unsigned long long>((*model)->dim()),
              static_cast<unsigned long long>(embedding_session_pool_size()),
              static_cast<unsigned long long>(ort_num_threads()));
  for (size_t callers : {1, 4, 16, 64}) {
    const size_t per_caller = std::max<size_t>(4, 256 / callers);
    std::vector<std::vector<std::string>> texts(callers);
    for (auto& t : texts)
      for (size_t i = 0; i < per_caller; ++i) t.push_back(random_text(rng, 140));  // truncated to 128 tokens
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<size_t> failures{0};
    for (size_t c = 0; c < callers; ++c)
      threads.emplace_back([&, c] {
        for (const auto& t : texts[c])
          if (!(*model)->embed(t)) failures.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    double s = seconds_since(start);
    std::printf("callers=%-3zu embeddings/s=%8.1f  (%zu embeddings, %zu failed)\n", callers,
                callers * per_caller / s, callers * per_caller, failures.load());
  }
  return 0;
}
