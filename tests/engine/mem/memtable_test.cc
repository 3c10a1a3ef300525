#include "engine/mem/memtable.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::mem {
namespace {

constexpr uint8_t kPut = 0, kDelete = 1, kMerge = 2, kTtl = 3;

std::vector<std::pair<uint64_t, std::string>> seek_seqs(const MemTable& m, uint64_t s, std::string_view key) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& v : m.seek(s, key)) out.emplace_back(v.search_key.sequence, std::string(v.value));
  return out;
}

TEST(MemTableTest, GetRawFindsTheNewestVisibleEntry) {
  MemTable m(3, 5);
  m.insert(5, "k", "v5", kPut);
  m.insert(7, "k", "", kDelete);
  m.insert(9, "k", "ttl-value", kTtl);
  m.insert(6, "other", "o", kPut);
  struct Case {
    uint64_t read_seq;
    std::string key;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {4, "k", std::nullopt},       // below the creation sequence
      {5, "k", "v5"},               // exactly the entry's sequence
      {6, "k", "v5"},
      {7, "k", std::nullopt},       // newest visible is a Delete
      {8, "k", std::nullopt},
      {9, "k", "ttl-value"},        // stored value as is, prefix handling is the reader's
      {100, "k", "ttl-value"},
      {100, "j", std::nullopt},
      {100, "other", "o"},
      {100, "otherwise", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.get_raw(c.read_seq, c.key), c.expected) << c.key << "@" << c.read_seq;
  }
  EXPECT_EQ(m.cf_id(), 3u);
  EXPECT_EQ(m.creation_sequence(), 5u);
}

TEST(MemTableTest, SeekListsVersionsNewestFirst) {
  MemTable m(1, 0);
  m.insert(5, "k", "five", kPut);
  m.insert(7, "k", "seven", kMerge);
  m.insert(9, "k", "nine", kPut);
  m.insert(8, "j", "j", kPut);
  m.insert(8, "l", "l", kPut);
  EXPECT_EQ(seek_seqs(m, 8, "k"), (std::vector<std::pair<uint64_t, std::string>>{{7, "seven"}, {5, "five"}}));
  EXPECT_TRUE(seek_seqs(m, 4, "k").empty());
  m.insert(10, "k", "", kDelete);
  auto all = m.seek(100, "k");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].search_key.value_type, kDelete);
  EXPECT_EQ(all[0].search_key.sequence, 10u);
  EXPECT_EQ(all[3].search_key.sequence, 5u);
  EXPECT_EQ(memtable_seek_landed_before_count(), 0u);
}

TEST(MemTableTest, PositionsMarkAndLogNumber) {
  MemTable m(1, 0);
  EXPECT_FALSE(m.has_entries());
  m.insert(1, "k", "v", kPut);
  EXPECT_FALSE(m.has_entries());  // entries alone do not count, only noted positions
  m.note_position(7, 10);
  m.note_position(7, 4);
  m.note_position(7, 12);
  m.note_position(9, 1);
  EXPECT_TRUE(m.has_entries());
  EXPECT_EQ(m.lowest_position(7), (std::pair<bool, uint64_t>{true, 4}));
  EXPECT_FALSE(m.lowest_position(8).first);
  auto highest = m.highest_positions();
  std::sort(highest.begin(), highest.end());
  EXPECT_EQ(highest, (std::vector<std::pair<uint64_t, uint64_t>>{{7, 12}, {9, 1}}));
  EXPECT_FALSE(m.is_marked());
  m.set_mark();
  EXPECT_TRUE(m.is_marked());
  EXPECT_EQ(m.log_number(), 0u);
  m.set_log_number(42);
  EXPECT_EQ(m.log_number(), 42u);
  EXPECT_EQ(m.first_key(), "k");
  EXPECT_EQ(m.last_key(), "k");
  EXPECT_EQ(m.entry_count(), 1u);
  EXPECT_EQ(m.approximate_bytes(), 1u + 1u + 89u);
}

TEST(MemTableTest, CompareSearchKeysOrder) {
  struct Case {
    SearchKey a, b;
    int expected;
  };
  const std::vector<Case> cases = {
      {{"a", 1, 0}, {"b", 1, 0}, -1},
      {{"a", 1, 0}, {"ab", 9, 0}, -1},       // prefix first
      {{"\x80", 1, 0}, {"\x7f", 1, 0}, 1},   // unsigned bytes
      {{"k", 9, 0}, {"k", 5, 0}, -1},        // higher sequence first
      {{"k", 5, 3}, {"k", 5, 2}, -1},        // higher type first
      {{"k", 5, 1}, {"k", 5, 1}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_search_keys(c.a, c.b), c.expected);
    EXPECT_EQ(compare_search_keys(c.b, c.a), -c.expected);
  }
}

}  // namespace
}  // namespace quorvane::engine::mem
