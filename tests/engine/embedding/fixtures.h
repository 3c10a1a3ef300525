// Paths of the model-runtime fixtures and a guard for tests that need the
// ONNX Runtime library (fetched into the dependency cache by
// scripts/install-deps.sh).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdlib.h>
#include <string>

#include "engine/embedding/ort.h"

namespace quorvane::engine::embedding::testing {

// Sets (or, with nullptr, unsets) a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path fixture(const std::string& name) {
  const char* src = std::getenv("QV_SOURCE_DIR");
  std::filesystem::path root = src ? src : QV_TEST_SOURCE_DIR;
  return root / "tests" / "fixtures" / "models" / name;
}

// A fresh model directory: model.onnx copied from a fixture, the WordPiece
// tokenizer fixture and an optional config.json.
inline std::filesystem::path make_model_dir(const std::string& model_fixture, const std::string& config_json = "") {
  auto base = std::filesystem::temp_directory_path() /
              ("qv-embed-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  std::filesystem::copy_file(fixture(model_fixture), base / "model.onnx");
  std::filesystem::copy_file(fixture("tokenizer_wordpiece.json"), base / "tokenizer.json");
  if (!config_json.empty()) {
    FILE* f = std::fopen((base / "config.json").c_str(), "w");
    std::fputs(config_json.c_str(), f);
    std::fclose(f);
  }
  return base;
}

}  // namespace quorvane::engine::embedding::testing

// Skips the test, with the reason, when ONNX Runtime cannot be loaded.
#define QV_REQUIRE_ORT()                                                                          \
  do {                                                                                            \
    auto qv_ort_loaded = ::quorvane::engine::embedding::load_onnx_runtime("test");                \
    if (!qv_ort_loaded)                                                                           \
      GTEST_SKIP() << "ONNX Runtime not available (run scripts/install-deps.sh): " << qv_ort_loaded.error(); \
  } while (0)
