// ONNX Runtime, loaded at run time with dlopen (never linked), and the
// sessions built on it. The library is loaded at most once per process; a
// failed load leaves nothing behind and the next caller tries again.
//
// Library search: ORT_DYLIB_PATH (used as given); libonnxruntime.so.1 beside
// the executable; ~/.quorvane/lib/libonnxruntime.so.1; the dependency cache
// that scripts/install-deps.sh fills; finally the bare name through the
// system's library search.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvane::engine::embedding {

// ORT_NUM_THREADS: default 4, 0 gives 1, above 64 gives 64.
uint64_t ort_num_threads();

// The intra-operator thread default the embedder's loader records. The
// runtime variable ORT_INTRA_OP_NUM_THREADS is never written while threads
// run: the value is kept here, process-locally, and sessions take their
// thread count from the session builder instead.
uint64_t intra_op_thread_default();

// Loads the library and creates the process-wide environment; cheap after
// the first success. Error: "failed to load ONNX Runtime from {path}: {reason}".
std::expected<void, std::string> load_onnx_runtime(const std::string& tag);
std::expected<void, std::string> load_onnx_runtime_with_intra_op_default(const std::string& tag);
// The library path load_onnx_runtime would try now; bare says whether it is
// the bare name left to the system's search.
struct OrtLibraryChoice {
  std::string path;
  bool bare = false;
};
OrtLibraryChoice resolve_onnx_runtime_path();
// The loaded library's version text, empty when none is loaded.
std::string onnx_runtime_version();

// The execution providers the environment asks for, in registration order.
enum class ProviderKind { TensorRt, Cuda, CpuNoArena };
struct ProviderPlan {
  ProviderKind kind;
  // Provider options as (key, value) text pairs.
  std::vector<std::pair<std::string, std::string>> options;
};
struct SessionSettingsPlan {
  bool disable_memory_pattern = true;
  int32_t device = 0;
  std::vector<ProviderPlan> providers;
  std::vector<std::string> notices;  // standard-error lines, without the line break
};
// Pure function of the environment (QUORVANE_ORT_* switches).
SessionSettingsPlan plan_session_settings(const std::string& tag, bool allow_coreml);
// QUORVANE_ORT_CUDA_DEVICE: trimmed, optional sign, default 0.
int32_t ort_cuda_device();

struct SessionConfig {
  int graph_optimization_level = 3;  // 0 none, 1 basic, 2 extended, 3 layout, 99 all
  uint64_t intra_threads = 0;        // 0: ort_num_threads()
  bool allow_coreml = false;
  std::string tag = "session";
};

struct FloatOutput {
  std::vector<float> values;
  std::vector<int64_t> shape;
};

// One loaded model. Not thread safe: callers hold a lock per session.
class OrtSession {
 public:
  struct Impl;
  ~OrtSession();
  OrtSession(const OrtSession&) = delete;
  OrtSession& operator=(const OrtSession&) = delete;

  static std::expected<std::unique_ptr<OrtSession>, std::string> create(const std::string& model_path,
                                                                        const SessionConfig& config);

  size_t input_count() const;
  size_t output_count() const;
  // Declared shape of the first output (-1 for a dynamic axis); empty when
  // the output is not a tensor.
  std::vector<int64_t> first_output_shape() const;
  // Declared shape of input i.
  std::vector<int64_t> input_shape(size_t i) const;

  // Runs with signed 64-bit integer inputs of shape [rows, cols], bound to
  // the declared inputs by position (extra values are dropped), and reads
  // the first output as 32-bit floats. At most max_values values are copied
  // (0: all).
  std::expected<FloatOutput, std::string> run(std::span<const std::span<const int64_t>> inputs, size_t rows,
                                              size_t cols, bool shrink_arena = false, size_t max_values = 0);

 private:
  explicit OrtSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when arena-shrinking run options apply (KEEP_CPU_ARENA on and
// DISABLE_ARENA_SHRINK off).
bool arena_shrink_applies();

}  // namespace quorvane::engine::embedding
