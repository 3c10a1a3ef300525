#include "network/gateway_service/anchors.h"

#include <gtest/gtest.h>

namespace quorvane::network::gateway_service {
namespace {

TEST(IsBoilerplateText, Table) {
  struct Row {
    std::string text;
    bool boilerplate;
  } rows[] = {
      {"Please copy-prompt this into your notes for later use", true},
      {"[Image] ok thanks", true},
      {"[Image]ok thanks a lot for all of it", false},
      {"yes yes yes yes yes yes yes", true},
      {"Yes yes YES yes", true},
      {" \t\u3000\n", true},
      {"", true},
      {"We drove to the coast and camped two nights", false},
      {"[Tag] We drove to the coast and camped", false},
      {"Shared prompt: we drove to the coast and camped", false},
      {"I will share, prompt and remind everyone daily", false},
      {"Click Share Prompt to copy this whole thing", true},
      {"one two three one two three one two three", true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_boilerplate_text(row.text), row.boilerplate) << row.text;
  EXPECT_EQ(normalize_match_text("A-b\u00c9!"), "a b\u00e9 ");
}

TEST(ContainsWordForm, SingularCandidates) {
  auto has = [](std::unordered_set<std::string> set, std::string word) { return contains_word_form(set, word); };
  EXPECT_TRUE(has({"story"}, "stories"));
  EXPECT_TRUE(has({"box"}, "boxes"));
  EXPECT_TRUE(has({"cat"}, "cats"));
  EXPECT_TRUE(has({"tie"}, "ties"));
  EXPECT_FALSE(has({"ti"}, "ties")) << "a 4-byte word only drops its final s";
  EXPECT_TRUE(has({"gas"}, "gas"));
  EXPECT_FALSE(has({"bu"}, "bus")) << "3 bytes: no singular candidate";
  EXPECT_FALSE(has({"dog"}, "dogs!"));
  NounLemmatizer lemma = [](std::string_view w) { return w == "mice" ? std::string("mouse") : std::string(w); };
  EXPECT_TRUE(contains_word_form({"mouse"}, "mice", lemma));
  EXPECT_FALSE(contains_word_form({"mouse"}, "mice"));
}

TEST(TrimAnchorWords, Table) {
  using W = std::vector<std::string>;
  EXPECT_EQ(trim_anchor_words({"started", "running", "times"}), W{"running"});
  EXPECT_EQ(trim_anchor_words({"currently"}), W{"currently"});
  EXPECT_EQ(trim_anchor_words({"again", "again"}), W{"again"});
  EXPECT_EQ(trim_anchor_words({}), W{});
  EXPECT_EQ(trim_anchor_words({"have", "Current", "job", "now", "today"}), (W{"Current", "job"}));
}

TEST(QuestionPatterns, CountAndQuoted) {
  const Pattern& count = count_question_pattern();
  EXPECT_EQ(count.text().size(), 295u);
  auto m = count.find("How many books did I read since March?");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[count.group_number("target")], "books");
  EXPECT_EQ((*m)[count.group_number("action")], "read");
  EXPECT_EQ((*m)[count.group_number("connector")], "since");
  EXPECT_EQ((*m)[count.group_number("boundary")], "March");
  auto plain = count.find("number of trips have I taken");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)[count.group_number("target")], "trips");
  EXPECT_EQ((*plain)[count.group_number("connector")], std::nullopt);
  EXPECT_FALSE(count.find("what did I read"));

  const Pattern& quoted = quoted_text_pattern();
  EXPECT_EQ(quoted.text().size(), 19u);
  auto q = quoted.find(R"(the book 'Dune' or "Emma")");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[1], std::nullopt);
  EXPECT_EQ((*q)[2], "Dune");
  EXPECT_FALSE(quoted.find(R"(empty "" quotes)"));
}

TEST(OrderByPriorityIds, Example) {
  struct Rec {
    uint64_t id;
    int tag;
  };
  std::vector<Rec> records = {{5, 0}, {7, 1}, {9, 2}, {7, 3}};
  std::vector<uint64_t> ids = {7, 5};
  auto out = order_by_priority_ids(records, std::span<const uint64_t>(ids), [](const Rec& r) { return r.id; });
  std::vector<int> tags;
  for (const auto& r : out) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<int>{1, 0, 2, 3}));
  std::vector<uint64_t> repeated = {5, 9, 5};
  out = order_by_priority_ids(records, std::span<const uint64_t>(repeated), [](const Rec& r) { return r.id; });
  tags.clear();
  for (const auto& r : out) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<int>{2, 0, 1, 3})) << "an id listed twice counts at its last position";
}

}  // namespace
}  // namespace quorvane::network::gateway_service
