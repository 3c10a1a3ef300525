#include "network/gateway_service/filters.h"

#include <array>

#include "util/text.h"

namespace quorvane::network::gateway_service {

std::optional<std::string> rerank_question_word(std::string_view piece) {
  std::string_view trimmed = util::trim_unicode_whitespace(piece);
  if (trimmed.empty()) return std::nullopt;
  std::string word = util::to_ascii_lower(trimmed);
  if (word.size() < 3) return std::nullopt;
  static constexpr std::array<std::string_view, 10> kThree = {"the", "and", "for", "was", "how",
                                                              "did", "has", "had", "get", "got"};
  static constexpr std::array<std::string_view, 8> kFour = {"with", "that", "this", "were", "does", "have", "took", "long"};
  auto in = [&](const auto& list) {
    for (auto stop : list) {
      if (stop == word) return true;
    }
    return false;
  };
  bool stop = (word.size() == 3 && in(kThree)) || (word.size() == 4 && in(kFour)) || word == "crazy" || word == "really";
  if (stop) return std::nullopt;
  return word;
}

std::vector<ScoredPreferenceEvidence> filter_preference_matches(const std::vector<ScoredPreferenceEvidence>& scored,
                                                                bool question_is_specific) {
  if (!question_is_specific) return scored;
  constexpr float kMinOverlap = 0.12f;
  std::vector<ScoredPreferenceEvidence> kept;
  for (const auto& item : scored) {
    // A NaN overlap compares false and so never reaches the threshold.
    if (item.value_matched || item.relevant || item.question_overlap >= kMinOverlap) kept.push_back(item);
  }
  return kept;
}

}  // namespace quorvane::network::gateway_service
