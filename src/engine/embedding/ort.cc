#include "engine/embedding/ort.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "util/env.h"
#include "util/log.h"
#include "util/text.h"

#ifdef QV_HAVE_ORT_HEADER
#include <onnxruntime_c_api.h>
#endif

namespace quorvane::engine::embedding {

namespace {
constexpr const char* kLog = "quorvane::engine::embedding";
constexpr const char* kLibName = "libonnxruntime.so.1";
std::atomic<uint64_t> g_intra_default{0};
}  // namespace

uint64_t ort_num_threads() {
  auto text = util::env_text("ORT_NUM_THREADS");
  if (!text) return 4;
  auto v = util::parse_unsigned_decimal(*text, UINT64_MAX);
  if (!v) return 4;
  if (*v == 0) return 1;
  return std::min<uint64_t>(*v, 64);
}

uint64_t intra_op_thread_default() {
  uint64_t v = g_intra_default.load(std::memory_order_relaxed);
  return v == 0 ? ort_num_threads() : v;
}

int32_t ort_cuda_device() {
  auto text = util::env_text("QUORVANE_ORT_CUDA_DEVICE");
  if (!text) return 0;
  std::string_view t = util::trim_unicode_whitespace(*text);
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  auto v = util::parse_unsigned_decimal(t, neg ? 2147483648ULL : 2147483647ULL);
  if (!v || t.empty() || t[0] == '+') return 0;
  return neg ? static_cast<int32_t>(-static_cast<int64_t>(*v)) : static_cast<int32_t>(*v);
}

SessionSettingsPlan plan_session_settings(const std::string& tag, bool allow_coreml) {
  SessionSettingsPlan plan;
  plan.disable_memory_pattern = !util::env_bool("QUORVANE_ORT_KEEP_MEMORY_PATTERN", false);
  plan.device = ort_cuda_device();
  std::string device = std::to_string(plan.device);
  if (util::env_bool("QUORVANE_ORT_TENSORRT", false)) {
    bool fp16 = util::env_bool("QUORVANE_ORT_TENSORRT_FP16", false);
    ProviderPlan p{ProviderKind::TensorRt, {{"device_id", device}, {"trt_fp16_enable", fp16 ? "1" : "0"}}};
    auto cache = util::env_text("QUORVANE_ORT_TENSORRT_CACHE");
    if (cache && !cache->empty()) {
      p.options.emplace_back("trt_engine_cache_enable", "1");
      p.options.emplace_back("trt_engine_cache_path", *cache);
    }
    plan.notices.push_back(fmt::format("[{}] TensorRT EP enabled (device={}, fp16={})", tag, plan.device, fp16));
    plan.providers.push_back(std::move(p));
  } else if (util::env_bool("QUORVANE_ORT_CUDA", false)) {
    plan.notices.push_back(fmt::format("[{}] CUDA EP enabled (device={})", tag, plan.device));
    plan.providers.push_back({ProviderKind::Cuda, {{"device_id", device}}});
  }
  if (allow_coreml && util::env_bool("QUORVANE_ORT_COREML", false)) {
    plan.notices.push_back(fmt::format("[{}] QUORVANE_ORT_COREML ignored: CoreML EP is macOS-only", tag));
    plan.providers.push_back({ProviderKind::CpuNoArena, {}});
  }
  if (!util::env_bool("QUORVANE_ORT_KEEP_CPU_ARENA", false)) plan.providers.push_back({ProviderKind::CpuNoArena, {}});
  return plan;
}

bool arena_shrink_applies() {
  return !util::env_bool("QUORVANE_ORT_DISABLE_ARENA_SHRINK", false) &&
         util::env_bool("QUORVANE_ORT_KEEP_CPU_ARENA", false);
}

OrtLibraryChoice resolve_onnx_runtime_path() {
  auto explicit_path = util::env_text("ORT_DYLIB_PATH");
  if (explicit_path && !explicit_path->empty()) return {*explicit_path, false};
  std::vector<std::string> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) candidates.push_back((exe.parent_path() / kLibName).string());
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back((std::filesystem::path(home) / ".quorvane" / "lib" / kLibName).string());
  if (std::string_view(QV_ORT_DEFAULT_LIB).size() > 0) candidates.emplace_back(QV_ORT_DEFAULT_LIB);
  for (const auto& c : candidates)
    if (std::filesystem::exists(c, ec)) return {c, false};
  return {kLibName, true};
}

#ifdef QV_HAVE_ORT_HEADER

namespace {

// The API table version this program is written against: functions beyond
// it are never called, so any 1.x library from 1.24 on serves.
constexpr uint32_t kApiVersion = 24;

struct Runtime {
  void* handle = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;  // set once, never freed

std::string status_text(const OrtApi* api, OrtStatus* status) {
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

std::expected<Runtime*, std::string> open_runtime(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    return std::unexpected(err ? err : "dlopen failed");
  }
  auto fail = [&](std::string why) -> std::expected<Runtime*, std::string> {
    dlclose(handle);
    return std::unexpected(std::move(why));
  };
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  if (!get_base) return fail("entry point OrtGetApiBase not found");
  const OrtApiBase* base = get_base();
  if (!base) return fail("OrtGetApiBase returned nothing");
  std::string version = base->GetVersionString ? base->GetVersionString() : "";
  unsigned major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%u.%u", &major, &minor) != 2) return fail("unreadable version " + version);
  if (major != 1 || minor < 24) return fail(fmt::format("version {} is older than the required 1.24", version));
  if (minor > 30) QV_LOG_WARN(kLog, "ONNX Runtime {} is newer than the tested 1.30", version);
  const OrtApi* api = base->GetApi(kApiVersion);
  if (!api) return fail(fmt::format("API version {} unavailable in {}", kApiVersion, version));
  auto* rt = new Runtime{handle, api, nullptr, version};
  if (OrtStatus* st = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "default", &rt->env)) {
    // The environment failure is not reported by the load itself; session
    // creation reports it.
    QV_LOG_WARN(kLog, "ONNX Runtime environment: {}", status_text(api, st));
    rt->env = nullptr;
  }
  return rt;
}

}  // namespace

std::expected<void, std::string> load_onnx_runtime(const std::string& tag) {
  OrtLibraryChoice choice = resolve_onnx_runtime_path();
  {
    std::lock_guard lock(g_mutex);
    if (!g_runtime) {
      auto rt = open_runtime(choice.path);
      if (!rt) return std::unexpected(fmt::format("failed to load ONNX Runtime from {}: {}", choice.path, rt.error()));
      g_runtime = *rt;
    }
  }
  std::fprintf(stderr, "[%s] ort initialized with %s%s\n", tag.c_str(), choice.path.c_str(),
               choice.bare ? " (loader-resolved)" : "");
  return {};
}

std::string onnx_runtime_version() {
  std::lock_guard lock(g_mutex);
  return g_runtime ? g_runtime->version : std::string();
}

struct OrtSession::Impl {
  const OrtApi* api = nullptr;
  ::OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  OrtRunOptions* run_options = nullptr;
  std::vector<std::string> input_names, output_names;
  std::vector<std::vector<int64_t>> input_shapes;
  std::vector<int64_t> output_shape;

  ~Impl() {
    if (!api) return;
    if (run_options) api->ReleaseRunOptions(run_options);
    if (memory) api->ReleaseMemoryInfo(memory);
    if (session) api->ReleaseSession(session);
  }
};

namespace {

std::vector<int64_t> shape_of(const OrtApi* api, OrtTypeInfo* info) {
  std::vector<int64_t> shape;
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  ONNXType type;
  if (api->GetOnnxTypeFromTypeInfo(info, &type) == nullptr && type == ONNX_TYPE_TENSOR &&
      api->CastTypeInfoToTensorInfo(info, &tensor) == nullptr && tensor) {
    size_t n = 0;
    if (api->GetDimensionsCount(tensor, &n) == nullptr) {
      shape.resize(n);
      if (n > 0 && api->GetDimensions(tensor, shape.data(), n) != nullptr) shape.clear();
    }
  }
  api->ReleaseTypeInfo(info);
  return shape;
}

std::expected<void, std::string> apply_settings(const OrtApi* api, OrtSessionOptions* options, const std::string& tag,
                                                bool allow_coreml) {
  SessionSettingsPlan plan = plan_session_settings(tag, allow_coreml);
  if (plan.disable_memory_pattern)
    if (OrtStatus* st = api->DisableMemPattern(options))
      return std::unexpected(fmt::format("[{}] disable memory pattern: {}", tag, status_text(api, st)));
  for (const auto& line : plan.notices) std::fprintf(stderr, "%s\n", line.c_str());
  for (const auto& p : plan.providers) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : p.options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    OrtStatus* st = nullptr;
    switch (p.kind) {
      case ProviderKind::CpuNoArena: st = api->DisableCpuMemArena(options); break;
      case ProviderKind::Cuda: {
        OrtCUDAProviderOptionsV2* cuda = nullptr;
        st = api->CreateCUDAProviderOptions(&cuda);
        if (!st) st = api->UpdateCUDAProviderOptions(cuda, keys.data(), values.data(), keys.size());
        if (!st) st = api->SessionOptionsAppendExecutionProvider_CUDA_V2(options, cuda);
        if (cuda) api->ReleaseCUDAProviderOptions(cuda);
        break;
      }
      case ProviderKind::TensorRt: {
        OrtTensorRTProviderOptionsV2* trt = nullptr;
        st = api->CreateTensorRTProviderOptions(&trt);
        if (!st) st = api->UpdateTensorRTProviderOptions(trt, keys.data(), values.data(), keys.size());
        if (!st) st = api->SessionOptionsAppendExecutionProvider_TensorRT_V2(options, trt);
        if (trt) api->ReleaseTensorRTProviderOptions(trt);
        break;
      }
    }
    // A provider this library cannot register is skipped; the session runs
    // on the remaining providers, CPU last.
    if (st) QV_LOG_WARN(kLog, "[{}] execution provider skipped: {}", tag, status_text(api, st));
  }
  return {};
}

}  // namespace

OrtSession::OrtSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrtSession::~OrtSession() = default;

std::expected<std::unique_ptr<OrtSession>, std::string> OrtSession::create(const std::string& model_path,
                                                                           const SessionConfig& config) {
  if (auto r = load_onnx_runtime(config.tag); !r) return std::unexpected(r.error());
  Runtime* rt;
  {
    std::lock_guard lock(g_mutex);
    rt = g_runtime;
  }
  const OrtApi* api = rt->api;
  if (!rt->env) return std::unexpected("ONNX Runtime environment unavailable");
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* st = api->CreateSessionOptions(&options))
    return std::unexpected(fmt::format("Session::builder: {}", status_text(api, st)));
  struct OptionsGuard {
    const OrtApi* api;
    OrtSessionOptions* o;
    ~OptionsGuard() { api->ReleaseSessionOptions(o); }
  } guard{api, options};
  if (OrtStatus* st =
          api->SetSessionGraphOptimizationLevel(options, static_cast<GraphOptimizationLevel>(config.graph_optimization_level)))
    return std::unexpected(fmt::format("opt level: {}", status_text(api, st)));
  uint64_t threads = config.intra_threads == 0 ? ort_num_threads() : config.intra_threads;
  if (OrtStatus* st = api->SetIntraOpNumThreads(options, static_cast<int>(threads)))
    return std::unexpected(fmt::format("intra threads: {}", status_text(api, st)));
  if (auto r = apply_settings(api, options, config.tag, config.allow_coreml); !r) return std::unexpected(r.error());

  auto impl = std::make_unique<Impl>();
  impl->api = api;
  if (OrtStatus* st = api->CreateSession(rt->env, model_path.c_str(), options, &impl->session))
    return std::unexpected(status_text(api, st));
  if (OrtStatus* st = api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &impl->memory))
    return std::unexpected(status_text(api, st));
  OrtAllocator* alloc = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&alloc)) return std::unexpected(status_text(api, st));
  size_t n_in = 0, n_out = 0;
  if (OrtStatus* st = api->SessionGetInputCount(impl->session, &n_in)) return std::unexpected(status_text(api, st));
  if (OrtStatus* st = api->SessionGetOutputCount(impl->session, &n_out)) return std::unexpected(status_text(api, st));
  for (size_t i = 0; i < n_in; ++i) {
    char* name = nullptr;
    if (OrtStatus* st = api->SessionGetInputName(impl->session, i, alloc, &name)) return std::unexpected(status_text(api, st));
    impl->input_names.emplace_back(name);
    if (OrtStatus* fs = api->AllocatorFree(alloc, name)) api->ReleaseStatus(fs);
    OrtTypeInfo* info = nullptr;
    if (api->SessionGetInputTypeInfo(impl->session, i, &info) == nullptr) impl->input_shapes.push_back(shape_of(api, info));
    else impl->input_shapes.emplace_back();
  }
  for (size_t i = 0; i < n_out; ++i) {
    char* name = nullptr;
    if (OrtStatus* st = api->SessionGetOutputName(impl->session, i, alloc, &name)) return std::unexpected(status_text(api, st));
    impl->output_names.emplace_back(name);
    if (OrtStatus* fs = api->AllocatorFree(alloc, name)) api->ReleaseStatus(fs);
  }
  if (n_out > 0) {
    OrtTypeInfo* info = nullptr;
    if (api->SessionGetOutputTypeInfo(impl->session, 0, &info) == nullptr) impl->output_shape = shape_of(api, info);
  }
  if (arena_shrink_applies()) {
    if (OrtStatus* st = api->CreateRunOptions(&impl->run_options)) {
      QV_LOG_WARN(kLog, "[{}] failed to create RunOptions: {}", config.tag, status_text(api, st));
    } else if (OrtStatus* st2 = api->AddRunConfigEntry(impl->run_options, "memory.enable_memory_arena_shrinkage", "cpu:0")) {
      QV_LOG_WARN(kLog, "[{}] arena shrinkage config rejected: {}", config.tag, status_text(api, st2));
      api->ReleaseRunOptions(impl->run_options);
      impl->run_options = nullptr;
    }
  }
  return std::unique_ptr<OrtSession>(new OrtSession(std::move(impl)));
}

size_t OrtSession::input_count() const { return impl_->input_names.size(); }
size_t OrtSession::output_count() const { return impl_->output_names.size(); }
std::vector<int64_t> OrtSession::first_output_shape() const { return impl_->output_shape; }
std::vector<int64_t> OrtSession::input_shape(size_t i) const {
  return i < impl_->input_shapes.size() ? impl_->input_shapes[i] : std::vector<int64_t>{};
}

std::expected<FloatOutput, std::string> OrtSession::run(std::span<const std::span<const int64_t>> inputs, size_t rows,
                                                        size_t cols, bool shrink_arena, size_t max_values) {
  const OrtApi* api = impl_->api;
  if (impl_->output_names.empty()) return std::unexpected("model declares no output");
  size_t n = std::min(inputs.size(), impl_->input_names.size());
  std::vector<OrtValue*> values(n, nullptr);
  struct ValuesGuard {
    const OrtApi* api;
    std::vector<OrtValue*>& v;
    ~ValuesGuard() {
      for (auto* x : v)
        if (x) api->ReleaseValue(x);
    }
  } guard{api, values};
  const int64_t shape[2] = {static_cast<int64_t>(rows), static_cast<int64_t>(cols)};
  for (size_t i = 0; i < n; ++i) {
    if (inputs[i].size() != rows * cols) return std::unexpected("input size does not match its shape");
    if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(
            impl_->memory, const_cast<int64_t*>(inputs[i].data()), inputs[i].size_bytes(), shape, 2,
            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &values[i]))
      return std::unexpected(status_text(api, st));
  }
  std::vector<const char*> in_names;
  for (size_t i = 0; i < n; ++i) in_names.push_back(impl_->input_names[i].c_str());
  const char* out_name = impl_->output_names[0].c_str();
  OrtValue* output = nullptr;
  OrtRunOptions* ro = shrink_arena ? impl_->run_options : nullptr;
  if (OrtStatus* st = api->Run(impl_->session, ro, in_names.data(), values.data(), n, &out_name, 1, &output))
    return std::unexpected(status_text(api, st));
  struct OutGuard {
    const OrtApi* api;
    OrtValue* v;
    ~OutGuard() { api->ReleaseValue(v); }
  } out_guard{api, output};
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* st = api->GetTensorTypeAndShape(output, &info)) return std::unexpected(status_text(api, st));
  FloatOutput result;
  size_t count = 0, dims = 0;
  ONNXTensorElementDataType type;
  OrtStatus* st = api->GetTensorElementType(info, &type);
  if (!st) st = api->GetTensorShapeElementCount(info, &count);
  if (!st) st = api->GetDimensionsCount(info, &dims);
  if (!st) {
    result.shape.resize(dims);
    if (dims > 0) st = api->GetDimensions(info, result.shape.data(), dims);
  }
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (st) return std::unexpected(status_text(api, st));
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected("first output is not a float tensor");
  void* data = nullptr;
  if (OrtStatus* s2 = api->GetTensorMutableData(output, &data)) return std::unexpected(status_text(api, s2));
  size_t take = max_values == 0 ? count : std::min(count, max_values);
  const float* f = static_cast<const float*>(data);
  result.values.assign(f, f + take);
  // The full count is kept in the shape; size checks use it.
  return result;
}

#else  // no header at build time: the runtime is reported unavailable

std::expected<void, std::string> load_onnx_runtime(const std::string&) {
  return std::unexpected(fmt::format("failed to load ONNX Runtime from {}: built without the ONNX Runtime header",
                                     resolve_onnx_runtime_path().path));
}
std::string onnx_runtime_version() { return {}; }
struct OrtSession::Impl {};
OrtSession::OrtSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OrtSession::~OrtSession() = default;
std::expected<std::unique_ptr<OrtSession>, std::string> OrtSession::create(const std::string&, const SessionConfig& c) {
  if (auto r = load_onnx_runtime(c.tag); !r) return std::unexpected(r.error());
  return std::unexpected("unavailable");
}
size_t OrtSession::input_count() const { return 0; }
size_t OrtSession::output_count() const { return 0; }
std::vector<int64_t> OrtSession::first_output_shape() const { return {}; }
std::vector<int64_t> OrtSession::input_shape(size_t) const { return {}; }
std::expected<FloatOutput, std::string> OrtSession::run(std::span<const std::span<const int64_t>>, size_t, size_t, bool,
                                                        size_t) {
  return std::unexpected("ONNX Runtime unavailable");
}

#endif

std::expected<void, std::string> load_onnx_runtime_with_intra_op_default(const std::string& tag) {
  uint64_t expected = 0;
  uint64_t threads = ort_num_threads();
  if (g_intra_default.compare_exchange_strong(expected, threads))
    std::fprintf(stderr, "[%s] intra-op thread default %llu (process-local)\n", tag.c_str(),
                 static_cast<unsigned long long>(threads));
  return load_onnx_runtime(tag);
}

}  // namespace quorvane::engine::embedding
