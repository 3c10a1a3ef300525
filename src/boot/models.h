// The models the process loads before anything else starts: the sentence
// embedder and the cross-encoder reranker.
//
// A missing or unloadable model (or an absent ONNX Runtime library) is
// reported on standard error and the features that need it fall back to
// their simpler paths. Both loaders run before logging starts, so they write
// to standard error directly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::engine::embedding {
class EmbeddingModel;
class Reranker;
}  // namespace quorvane::engine::embedding

namespace quorvane::boot {

// A loaded sentence-embedding model.
struct EmbeddingModel {
  std::string dir;
  uint32_t dim = 0;
  std::shared_ptr<engine::embedding::EmbeddingModel> model;
};

// A loaded cross-encoder reranker, shared by the gateway's handlers.
struct Reranker {
  std::string dir;
  std::shared_ptr<engine::embedding::Reranker> model;
};

// The places searched for a model, in order: the override variable's
// directory; $QUORVANE_MODEL_ROOT/<name>; models/<name> beside the
// executable; models/<name> under the working directory;
// ~/.quorvane/models/<name>.
std::vector<std::string> model_search_paths(const char* override_var, const std::string& default_name);

// The first searched directory that exists; silent.
std::optional<std::string> find_model_dir(const char* override_var, const std::string& default_name);

// Finds and loads the embedding model ("multilingual-e5-small", override
// QUORVANE_EMBEDDING_MODEL); never fails.
std::optional<EmbeddingModel> load_embedding_model();

// Finds and loads the reranker ("mmarco-mMiniLMv2", override
// QUORVANE_RERANKER_MODEL); none, silently, when no directory is found.
std::shared_ptr<Reranker> preload_reranker();

}  // namespace quorvane::boot
