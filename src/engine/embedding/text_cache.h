// The embedder's text cache: 64-bit key to (text, vector). A key match only
// hits when the stored text equals the asked text byte for byte, so a key
// collision is a miss, never a wrong vector. At `capacity` entries the next
// insertion clears the whole map first.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::engine::embedding {

class TextCache {
 public:
  using KeyFn = std::function<uint64_t(std::string_view)>;
  static constexpr size_t kDefaultCapacity = 16384;

  // SipHash-1-3 with keys 0 over the text followed by one byte 0xFF.
  static uint64_t default_key(std::string_view text);

  explicit TextCache(size_t capacity = kDefaultCapacity, KeyFn key = default_key)
      : capacity_(capacity), key_(std::move(key)) {}

  uint64_t key(std::string_view text) const { return key_(text); }
  std::optional<std::vector<float>> get(std::string_view text) const;
  void put(std::string_view text, const std::vector<float>& vec);
  size_t size() const;

 private:
  size_t capacity_;
  KeyFn key_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, std::pair<std::string, std::vector<float>>> map_;
};

}  // namespace quorvane::engine::embedding
