// Reader of tokenizer.json files (the public format of that name) and the
// encoder built from one: added tokens, the normaliser, the pre-tokeniser,
// the WordPiece, BPE or Unigram model, the post-processor's special tokens and
// truncation. Only ids, type ids and the attention mask are produced (no
// offsets). Immutable after loading; encode is safe from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::engine::embedding {

struct Encoding {
  std::vector<int64_t> ids;
  std::vector<int64_t> type_ids;
  std::vector<int64_t> attention_mask;
  std::vector<std::string> tokens;
  size_t size() const { return ids.size(); }
};

class Tokenizer {
 public:
  struct Impl;

  static std::expected<Tokenizer, std::string> from_json(std::string_view json);
  static std::expected<Tokenizer, std::string> from_file(const std::string& path);

  // One text, or a pair, with the model's special tokens when asked.
  std::expected<Encoding, std::string> encode(std::string_view text, bool add_special_tokens = true) const;
  std::expected<Encoding, std::string> encode_pair(std::string_view first, std::string_view second,
                                                   bool add_special_tokens = true) const;

  // Longest-first truncation to max_len tokens including special tokens;
  // none lifts any truncation the file declared.
  void set_truncation(std::optional<size_t> max_len);
  std::optional<size_t> truncation() const;

  std::optional<int64_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(int64_t id) const;
  // Vocabulary size including added tokens.
  size_t vocab_size() const;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
  std::optional<size_t> max_len_;
};

namespace tokenizer_detail {
// Decodes standard base64 (padding optional); none on a bad character.
std::optional<std::string> base64_decode(std::string_view text);
}  // namespace tokenizer_detail

}  // namespace quorvane::engine::embedding
