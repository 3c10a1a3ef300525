#include "engine/embedding/model_dirs.h"

#include <fmt/format.h>

#include <cstdlib>

#include "util/env.h"
#include "util/log.h"

namespace quorvane::engine::embedding {

namespace fs = std::filesystem;

namespace {

const fs::path& process_working_directory() {
  static const fs::path wd = [] {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    return ec ? fs::path(".") : p;
  }();
  return wd;
}

std::optional<std::string> non_empty_env(const char* name) {
  auto v = util::env_text(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

fs::path absolute_against(const fs::path& wd, const fs::path& p) { return p.is_absolute() ? p : wd / p; }

void push_root(std::vector<fs::path>& roots, const fs::path& wd, const fs::path& p) {
  fs::path abs = absolute_against(wd, p);
  for (const auto& r : roots)
    if (r == abs) return;
  roots.push_back(std::move(abs));
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool passes(const fs::path& d, ModelDirTest test) {
  switch (test) {
    case ModelDirTest::Exists: return path_exists(d);
    case ModelDirTest::WithModel: return path_exists(d / "model.onnx") && path_exists(d / "tokenizer.json");
    case ModelDirTest::WithTokenizer: return path_exists(d / "tokenizer.json");
    case ModelDirTest::Reranker: return find_reranker_model_file(d).has_value() && path_exists(d / "tokenizer.json");
  }
  return false;
}

}  // namespace

ModelRootInputs ModelRootInputs::from_process() {
  ModelRootInputs in;
  in.working_directory = process_working_directory();
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) in.executable = exe;
  in.model_root = non_empty_env("QUORVANE_MODEL_ROOT");
  in.embedding_model = non_empty_env("QUORVANE_EMBEDDING_MODEL");
  in.home = non_empty_env("HOME");
  return in;
}

std::vector<fs::path> find_model_roots(const ModelRootInputs& in) {
  std::vector<fs::path> roots;
  const fs::path& wd = in.working_directory;
  if (in.model_root && !in.model_root->empty()) push_root(roots, wd, *in.model_root);
  if (in.embedding_model && !in.embedding_model->empty()) {
    fs::path p = absolute_against(wd, *in.embedding_model);
    push_root(roots, wd, p);
    if (p.has_parent_path() && p.parent_path() != p) push_root(roots, wd, p.parent_path());
  }
  if (in.executable) {
    fs::path a1 = in.executable->parent_path();
    fs::path a2 = a1.parent_path();
    fs::path a3 = a2.parent_path();
    if (!a1.empty() && !a2.empty() && !a3.empty() && a1 != a2 && a2 != a3 && path_exists(a1) && path_exists(a2) && path_exists(a3))
      push_root(roots, wd, a3 / "models");
  }
  push_root(roots, wd, "models");
  if (in.home && !in.home->empty()) push_root(roots, wd, fs::path(*in.home) / ".quorvane" / "models");
  return roots;
}

std::vector<fs::path> find_model_roots() { return find_model_roots(ModelRootInputs::from_process()); }

std::string searched_model_dirs(const std::string& name) {
  std::string out;
  for (const auto& r : find_model_roots()) {
    if (!out.empty()) out += ", ";
    out += (r / name).string();
  }
  return out;
}

std::optional<fs::path> find_model_dir(const ModelRootInputs& in, const char* override_var, const std::string& name,
                                       ModelDirTest test) {
  if (override_var) {
    if (auto v = non_empty_env(override_var)) return absolute_against(in.working_directory, *v);
  }
  for (const auto& r : find_model_roots(in)) {
    fs::path d = r / name;
    if (passes(d, test)) return d;
  }
  return std::nullopt;
}

std::optional<fs::path> find_model_dir(const char* override_var, const std::string& name, ModelDirTest test) {
  return find_model_dir(ModelRootInputs::from_process(), override_var, name, test);
}

std::optional<fs::path> find_reranker_model_file(const fs::path& dir) {
  if (path_exists(dir / "model.onnx")) return dir / "model.onnx";
  if (path_exists(dir / "onnx" / "model.onnx")) return dir / "onnx" / "model.onnx";
  return std::nullopt;
}

fs::path prefer_quantized_model(const fs::path& model, bool allow_fp16) {
  std::error_code ec;
  fs::path canon = fs::canonical(model, ec);
  if (ec) canon = model;
  if (!canon.has_parent_path() || canon.stem().empty() || canon.extension().empty()) return model;
  std::vector<const char*> suffixes;
  if (allow_fp16) suffixes.push_back("_fp16");
  suffixes.push_back("_int8");
  for (const char* s : suffixes) {
    fs::path candidate = canon.parent_path() / (canon.stem().string() + s + canon.extension().string());
    if (path_exists(candidate)) {
      QV_LOG_INFO("quorvane::engine::embedding", "[quantized] using {} instead of {}", candidate.string(), canon.string());
      return candidate;
    }
  }
  return model;
}

}  // namespace quorvane::engine::embedding
