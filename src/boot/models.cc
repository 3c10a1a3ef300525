#include "boot/models.h"

#include <filesystem>

#include <fmt/format.h>

#include "boot/paths.h"
#include "engine/embedding/embedder.h"
#include "engine/embedding/reranker.h"
#include "util/env.h"

namespace quorvane::boot {
std::vector<std::string> model_search_paths(const char* override_var, const std::string& default_name) {
  std::vector<std::string> paths;
  if (auto dir = util::env_text(override_var); dir && !dir->empty()) paths.push_back(*dir);
  if (auto root = util::env_text("QUORVANE_MODEL_ROOT"); root && !root->empty()) {
    paths.push_back(fmt::format("{}/{}", *root, default_name));
  }
  if (auto exe_dir = executable_dir()) paths.push_back(fmt::format("{}/models/{}", *exe_dir, default_name));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) paths.push_back(fmt::format("{}/models/{}", cwd.string(), default_name));
  if (auto home = util::env_text("HOME")) paths.push_back(fmt::format("{}/.quorvane/models/{}", *home, default_name));
  return paths;
}

std::optional<std::string> find_model_dir(const char* override_var, const std::string& default_name) {
  for (const auto& p : model_search_paths(override_var, default_name)) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<EmbeddingModel> load_embedding_model() {
  auto dir = find_model_dir("QUORVANE_EMBEDDING_MODEL", "multilingual-e5-small");
  if (!dir) {
    std::string searched;
    for (const auto& p : model_search_paths("QUORVANE_EMBEDDING_MODEL", "multilingual-e5-small")) {
      if (!searched.empty()) searched += ", ";
      searched += p;
    }
    fmt::print(stderr,
               "[gateway] WARNING: no embedding model found \u2014 semantic search will be unavailable. "
               "Searched: {}. Set QUORVANE_MODEL_ROOT to the directory holding the model set, or "
               "QUORVANE_EMBEDDING_MODEL to this one model.\n",
               searched);
    return std::nullopt;
  }
  fmt::print(stderr, "[gateway] loading embedding model from {} ...\n", *dir);
  auto loaded = engine::embedding::EmbeddingModel::load(*dir);
  if (!loaded) {
    fmt::print(stderr, "[gateway] WARNING: failed to load embedding model: {}\n", loaded.error());
    return std::nullopt;
  }
  return EmbeddingModel{*dir, static_cast<uint32_t>((*loaded)->dim()), *loaded};
}

std::shared_ptr<Reranker> preload_reranker() {
  auto dir = find_model_dir("QUORVANE_RERANKER_MODEL", "mmarco-mMiniLMv2");
  if (!dir) return nullptr;
  fmt::print(stderr, "[gateway] loading reranker from {} ...\n", *dir);
  auto loaded = engine::embedding::Reranker::load(*dir);
  if (!loaded) {
    fmt::print(stderr, "[gateway] WARNING: failed to load reranker from {}: {}\n", *dir, loaded.error());
    return nullptr;
  }
  return std::make_shared<Reranker>(Reranker{*dir, *loaded});
}

}  // namespace quorvane::boot
