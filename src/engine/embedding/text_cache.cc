#include "engine/embedding/text_cache.h"

#include "util/hash.h"

namespace quorvane::engine::embedding {

uint64_t TextCache::default_key(std::string_view text) {
  std::string buf(text);
  buf.push_back(static_cast<char>(0xFF));
  return util::siphash13(buf, 0, 0);
}

std::optional<std::vector<float>> TextCache::get(std::string_view text) const {
  uint64_t k = key_(text);
  std::lock_guard lock(mu_);
  auto it = map_.find(k);
  if (it == map_.end() || it->second.first != text) return std::nullopt;
  return it->second.second;
}

void TextCache::put(std::string_view text, const std::vector<float>& vec) {
  uint64_t k = key_(text);
  std::lock_guard lock(mu_);
  if (map_.size() >= capacity_) map_.clear();
  map_[k] = {std::string(text), vec};
}

size_t TextCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

}  // namespace quorvane::engine::embedding
