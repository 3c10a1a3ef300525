// A fixed pool of inference sessions of one model file, each behind its own
// lock, taken in strict rotation from an atomic counter: a caller waits on
// its assigned slot even when another slot is idle.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/embedding/ort.h"

namespace quorvane::engine::embedding {

class SessionPool {
 public:
  struct Slot {
    std::mutex mu;
    std::unique_ptr<OrtSession> session;
  };

  SessionPool() = default;
  explicit SessionPool(std::vector<std::unique_ptr<OrtSession>> sessions) {
    for (auto& s : sessions) {
      auto slot = std::make_unique<Slot>();
      slot->session = std::move(s);
      slots_.push_back(std::move(slot));
    }
  }

  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }

  // The next slot in rotation and its number.
  std::pair<Slot*, size_t> next() {
    size_t i = static_cast<size_t>(next_.fetch_add(1, std::memory_order_relaxed) % slots_.size());
    return {slots_[i].get(), i};
  }
  Slot& slot(size_t i) { return *slots_[i]; }

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<uint64_t> next_{0};
};

// Builds `count` sessions of one model file; the first failure ends the
// build with "{label} session {i}/{count}: {error}" (i counted from 0).
std::expected<std::vector<std::unique_ptr<OrtSession>>, std::string> build_sessions(const std::string& model_path,
                                                                                   const SessionConfig& config,
                                                                                   size_t count,
                                                                                   const std::string& label);

// Row-major [rows, width] batch buffers of a list of token sequences, zero
// padded to the longest (width at least `min_width`).
struct BatchTensors {
  size_t rows = 0, width = 0;
  std::vector<int64_t> ids, mask, types;
};
struct Encoding;
BatchTensors make_batch(const std::vector<Encoding>& encodings, size_t min_width = 0);

// Mean of the rows of `hidden` ([tokens, dim]) weighted by a positive mask,
// then L2-normalised; a zero vector stays zero. Non-finite inputs give a
// zero vector, so a broken run never yields NaN scores downstream.
std::vector<float> mean_pool_normalize(const float* hidden, const int64_t* mask, size_t tokens, size_t dim);
void l2_normalize(std::vector<float>& v);

}  // namespace quorvane::engine::embedding
