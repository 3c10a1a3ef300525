#include "engine/embedding/tokenizer.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/embedding/fixtures.h"

namespace quorvane::engine::embedding {
namespace {

using testing::fixture;

Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(fixture(name).string());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return *t;
}

struct IdCase {
  const char* text;
  std::vector<int64_t> ids;
};

// Ids worked out by hand from the fixture vocabularies.
TEST(TokenizerTest, WordPieceIdsMatchHandCheckedIds) {
  Tokenizer t = load("tokenizer_wordpiece.json");
  const IdCase cases[] = {
      {"Hello, World!", {2, 4, 9, 5, 10, 3}},             // lower-cased, punctuation split off
      {"unaffable", {2, 6, 7, 8, 3}},                      // un ##aff ##able
      {"Café", {2, 11, 12, 3}},                            // accent stripped: caf ##e
      {"xyz hello", {2, 1, 4, 3}},                         // unknown word -> [UNK]
      {"\xe4\xb8\xad\xe4\xb8\xad", {2, 13, 13, 3}},        // each CJK character is its own word
      {"the\tcat\x01 sat", {2, 14, 15, 16, 3}},            // tab is white space, control dropped
      {"[CLS] dog", {2, 2, 20, 3}},                        // added token matched in the raw text
      {"", {2, 3}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->ids, c.ids) << c.text;
    EXPECT_EQ(e->attention_mask, std::vector<int64_t>(c.ids.size(), 1)) << c.text;
  }
}

TEST(TokenizerTest, WordPiecePairTypeIdsAndLongestFirstTruncation) {
  Tokenizer t = load("tokenizer_wordpiece.json");
  auto e = t.encode_pair("hello", "world");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<int64_t>{2, 4, 3, 5, 3}));
  EXPECT_EQ(e->type_ids, (std::vector<int64_t>{0, 0, 0, 1, 1}));

  t.set_truncation(7);  // 3 special tokens leave room for 4: the longer side loses first
  e = t.encode_pair("the cat sat on the mat", "a dog");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<int64_t>{2, 14, 15, 3, 19, 20, 3}));

  t.set_truncation(4);
  e = t.encode("hello world hello world");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ids, (std::vector<int64_t>{2, 4, 5, 3}));
  auto bare = t.encode("hello world hello", false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->ids, (std::vector<int64_t>{4, 5, 4}));
}

TEST(TokenizerTest, ByteLevelBpeIdsMatchHandCheckedIds) {
  Tokenizer t = load("tokenizer_bpe.json");
  const IdCase cases[] = {
      {"hello world!", {11, 16, 17}},        // "hello", "Ġworld", "!"
      {"helo", {8, 2, 3}},                   // only "h e" merges
      {"hello<|endoftext|>", {11, 18}},      // added token
      {"hell", {10}},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->ids, c.ids) << c.text;
  }
  // One enormous word (no pre-tokeniser split) merges in n log n: 200000
  // characters finish at once and give the same pieces as short words.
  std::string huge;
  for (int i = 0; i < 40000; ++i) huge += "hello";
  auto big = t.encode(huge);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->ids, std::vector<int64_t>(40000, 11));
  // A byte without a vocabulary entry and no unknown token is an error, not
  // a silent drop.
  auto bad = t.encode("hello zebra");
  EXPECT_FALSE(bad.has_value());
}

TEST(TokenizerTest, UnigramWithPrecompiledNormaliserMatchesHandCheckedIds) {
  Tokenizer t = load("tokenizer_unigram.json");
  const IdCase cases[] = {
      {"hello", {4, 12}},                   // "▁hello" (-4) beats "▁hel"+"lo" (-6)
      {"\xef\xac\x81", {9, 12}},            // "ﬁ" -> "fi" by the character map -> "▁fi"
      {"\xc3\xa9", {11, 12}},               // "é" -> "e" -> "▁e"
      {"hello zz", {4, 1, 0, 12}},          // "▁" then one fused unknown for "zz"
      {"hel lo", {2, 1, 3, 12}},            // "▁hel", "▁lo" = "▁" + "lo"
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->ids, c.ids) << c.text;
  }
  EXPECT_EQ(t.token_to_id("\xe2\x96\x81hello"), 4);
  EXPECT_EQ(t.id_to_token(12), "</s>");
  EXPECT_EQ(t.vocab_size(), 13u);
}

// The pieces a normaliser and pre-tokeniser produce, seen through a
// WordPiece model whose vocabulary holds exactly the expected pieces.
TEST(TokenizerTest, NormaliserAndPreTokeniserPiecesTable) {
  struct Case {
    const char* normalizer;
    const char* pre_tokenizer;
    const char* text;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {R"({"type":"Replace","pattern":{"String":"-"},"content":" "})", R"({"type":"WhitespaceSplit"})", "a-b c",
       {"a", "b", "c"}},
      {R"({"type":"Sequence","normalizers":[{"type":"NFKC"},{"type":"Lowercase"}]})", R"({"type":"Whitespace"})",
       "\xef\xbc\xa1" "b, c!?", {"ab", ",", "c", "!?"}},  // fullwidth A -> a
      {R"({"type":"Strip","strip_left":true,"strip_right":true})", R"({"type":"Digits","individual_digits":true})",
       "  x12  ", {"x", "1", "2"}},
      {"null", R"({"type":"Digits","individual_digits":false})", "ab123cd", {"ab", "123", "cd"}},
      {"null", R"({"type":"Split","pattern":{"String":"|"},"behavior":"Removed","invert":false})", "a|b||c",
       {"a", "b", "c"}},
      {"null", R"({"type":"Split","pattern":{"String":"|"},"behavior":"MergedWithPrevious","invert":false})", "a|b",
       {"a|", "b"}},
      {"null", R"({"type":"Split","pattern":{"String":"|"},"behavior":"MergedWithNext","invert":false})", "a|b",
       {"a", "|b"}},
      {"null", R"({"type":"Split","pattern":{"String":"|"},"behavior":"Isolated","invert":false})", "a|b",
       {"a", "|", "b"}},
      {"null", R"({"type":"Metaspace","replacement":"_","prepend_scheme":"never","split":true})", "a b",
       {"a", "_b"}},
      {R"({"type":"StripAccents"})", R"({"type":"Sequence","pretokenizers":[{"type":"WhitespaceSplit"},{"type":"Punctuation"}]})",
       "e\xcc\x81t\xc3\xa9 x.y", {"et\xc3\xa9", "x", ".", "y"}},  // only the combining mark goes
  };
  for (const auto& c : cases) {
    std::string vocab = R"({"[UNK]":0)";
    int id = 1;
    for (const auto& p : c.pieces) vocab += ",\"" + p + "\":" + std::to_string(id++);
    vocab += "}";
    std::string json = std::string(R"({"normalizer":)") + c.normalizer + R"(,"pre_tokenizer":)" + c.pre_tokenizer +
                       R"(,"model":{"type":"WordPiece","continuing_subword_prefix":"##","vocab":)" + vocab + "}}";
    auto t = Tokenizer::from_json(json);
    ASSERT_TRUE(t.has_value()) << (t ? "" : t.error()) << " " << json;
    auto e = t->encode(c.text, false);
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->tokens, c.pieces) << c.text << " with " << c.pre_tokenizer;
  }
}

TEST(TokenizerTest, MalformedOrUnsupportedFilesAreRefused) {
  const char* cases[] = {
      "not json",
      "[]",
      R"({"normalizer":null})",
      R"({"model":{"type":"Mystery"}})",
      R"({"model":{"type":"WordPiece","vocab":{"a":0}},"pre_tokenizer":{"type":"Mystery"}})",
      R"({"model":{"type":"Unigram","vocab":[["a",0.0]],"unk_id":5}})",
      R"({"model":{"type":"WordPiece","vocab":{"a":0}},"normalizer":{"type":"Precompiled","precompiled_charsmap":"!!"}})",
  };
  for (const char* c : cases) EXPECT_FALSE(Tokenizer::from_json(c).has_value()) << c;
}

TEST(TokenizerTest, Base64DecodesWithAndWithoutPadding) {
  EXPECT_EQ(tokenizer_detail::base64_decode("aGk="), "hi");
  EXPECT_EQ(tokenizer_detail::base64_decode("aGk"), "hi");
  EXPECT_EQ(tokenizer_detail::base64_decode("AAEC/w=="), std::string("\x00\x01\x02\xff", 4));
  EXPECT_FALSE(tokenizer_detail::base64_decode("a*b").has_value());
}

}  // namespace
}  // namespace quorvane::engine::embedding
