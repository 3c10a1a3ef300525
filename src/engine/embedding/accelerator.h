// Pieces of the static-shape accelerated embedder: the artefact name
// ("model_gpu_b{B}_l{L}_fp16.onnx") and the failure bookkeeping that decides
// between a CPU fall-back, one self-heal rebuild and a permanent downgrade.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::engine::embedding {

struct StaticShape {
  uint64_t batch = 0, seq_len = 0;
  bool operator==(const StaticShape&) const = default;
};

// B and L of an artefact file name with the given prefix ("model_gpu_b");
// none when the name does not follow the pattern or B or L is 0 (a model
// that can never run a real row is refused, not looped on).
std::optional<StaticShape> parse_static_artefact(std::string_view file_name, std::string_view prefix = "model_gpu_b");

class AcceleratorHealth {
 public:
  static constexpr uint32_t kThreshold = 3;
  enum class Verdict {
    Fallback,         // counted; this call falls back to the CPU
    Healed,           // the one rebuild succeeded; the count starts again
    HealFailed,       // the rebuild failed: downgraded for good
    Downgraded,       // failures after the rebuild: downgraded for good
    AlreadyDowngraded,
  };

  // One failed accelerated batch; `rebuild` rebuilds every session and says
  // whether it worked. Only the thread that claims the rebuild calls it.
  Verdict on_failure(const std::function<bool()>& rebuild);
  void on_success() { consecutive_.store(0); }
  bool downgraded() const { return downgraded_.load(); }
  uint32_t consecutive_failures() const { return consecutive_.load(); }

 private:
  std::atomic<uint32_t> consecutive_{0};
  std::atomic<bool> rebuild_tried_{false};
  std::atomic<bool> downgraded_{false};
};

}  // namespace quorvane::engine::embedding
