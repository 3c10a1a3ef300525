// Two small filters of the gateway's question path. Pure; any number of
// calls may run at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/gateway_service/records.h"

namespace quorvane::network::gateway_service {

// One piece of a question as a re-rank word: trimmed of Unicode white space,
// ASCII letters lowered, at least 3 bytes long and not one of the 20 stop
// words; otherwise nothing.
std::optional<std::string> rerank_question_word(std::string_view piece);

// A preference evidence record with the result of matching it against a
// question.
struct ScoredPreferenceEvidence {
  PreferenceEvidenceRecord record;
  float question_overlap = 0.0f;  // share of the question's words in the record's text, 0..1
  bool value_matched = false;
  bool relevant = false;
};

// For a specific question, keeps the elements whose value matched, that are
// relevant, or whose overlap reaches the 32-bit float nearest 0.12; for any
// other question keeps everything. Copies, in input order.
std::vector<ScoredPreferenceEvidence> filter_preference_matches(const std::vector<ScoredPreferenceEvidence>& scored,
                                                                bool question_is_specific);

}  // namespace quorvane::network::gateway_service
