// Where models live: the model roots, per-model directory overrides and the
// choice of a smaller model file beside the full one. Nothing here fails: a
// search that finds nothing says so and the caller runs without the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::engine::embedding {

// The facts the root order depends on; the defaults read the process.
struct ModelRootInputs {
  std::filesystem::path working_directory;       // read once per process by default
  std::optional<std::filesystem::path> executable;
  std::optional<std::string> model_root;         // QUORVANE_MODEL_ROOT
  std::optional<std::string> embedding_model;    // QUORVANE_EMBEDDING_MODEL
  std::optional<std::string> home;               // HOME (the user's profile directory)
  static ModelRootInputs from_process();
};

// Ordered, absolute, without duplicates; between one and five entries.
std::vector<std::filesystem::path> find_model_roots(const ModelRootInputs& in);
std::vector<std::filesystem::path> find_model_roots();

// Every root joined with the name, separated by ", ".
std::string searched_model_dirs(const std::string& name);

enum class ModelDirTest { Exists, WithModel, WithTokenizer, Reranker };
// The override variable's path (made absolute, never tested) or the first
// root whose root/name passes the test.
std::optional<std::filesystem::path> find_model_dir(const char* override_var, const std::string& name,
                                                    ModelDirTest test = ModelDirTest::Exists);
std::optional<std::filesystem::path> find_model_dir(const ModelRootInputs& in, const char* override_var,
                                                    const std::string& name, ModelDirTest test);

// dir/model.onnx, else dir/onnx/model.onnx.
std::optional<std::filesystem::path> find_reranker_model_file(const std::filesystem::path& dir);

// A "_fp16" (when allowed) or "_int8" variant beside the file, else the file.
std::filesystem::path prefer_quantized_model(const std::filesystem::path& model, bool allow_fp16);

}  // namespace quorvane::engine::embedding
