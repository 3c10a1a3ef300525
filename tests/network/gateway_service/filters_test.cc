#include "network/gateway_service/filters.h"

#include <cmath>

#include <gtest/gtest.h>

namespace quorvane::network::gateway_service {
namespace {

TEST(RerankQuestionWord, Table) {
  struct Row {
    std::string piece;
    std::optional<std::string> word;
  } rows[] = {
      {"The", std::nullopt}, {"THE", std::nullopt}, {" the ", std::nullopt}, {"There", "there"},
      {"Has", std::nullopt}, {"has2", "has2"}, {"it", std::nullopt}, {"a", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"Long", std::nullopt}, {"really", std::nullopt},
      {"CRAZY", std::nullopt}, {"longer", "longer"}, {"reall", "reall"},
      {"\u00c9COLE", "\u00c9cole"},           // the non-ASCII capital stays
      {"\u00e9", std::nullopt},               // one character of two bytes
      {"\u6f22", "\u6f22"},                   // one character of three bytes
      {"\u3000Dogs\u00a0", "dogs"},           // Unicode white space trimmed
      {"a b", "a b"},                         // inner white space stays
  };
  for (const auto& row : rows) EXPECT_EQ(rerank_question_word(row.piece), row.word) << row.piece;
}

ScoredPreferenceEvidence item(uint64_t id, float overlap, bool matched, bool relevant) {
  ScoredPreferenceEvidence e;
  e.record.record_id = id;
  e.record.anchor_terms = {"x"};
  e.question_overlap = overlap;
  e.value_matched = matched;
  e.relevant = relevant;
  return e;
}

TEST(FilterPreferenceMatches, Table) {
  std::vector<ScoredPreferenceEvidence> list = {
      item(1, 0.1f, false, false),       item(2, 3.0f / 25.0f, false, false), item(3, 0.0f, true, false),
      item(4, 0.0f, false, true),        item(5, std::nanf(""), false, false), item(6, 0.11999f, false, false),
  };
  auto ids = [](const std::vector<ScoredPreferenceEvidence>& v) {
    std::vector<uint64_t> out;
    for (const auto& e : v) out.push_back(e.record.record_id);
    return out;
  };
  EXPECT_EQ(ids(filter_preference_matches(list, true)), (std::vector<uint64_t>{2, 3, 4}));
  auto all = filter_preference_matches(list, false);
  EXPECT_EQ(ids(all), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(all[0].record.anchor_terms, std::vector<std::string>{"x"}) << "copied whole";
  EXPECT_TRUE(filter_preference_matches({}, true).empty());
  EXPECT_TRUE(filter_preference_matches({item(1, 0.0f, false, false)}, true).empty());
}

}  // namespace
}  // namespace quorvane::network::gateway_service
