#include "raft/wal/record.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::raft::wal {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(RaftWalRecord, FixedRecordsByteForByte) {
  EXPECT_EQ(encode_hard_state_record(7, {5, std::nullopt}),
            bytes({0x01, 7, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x00}));
  EXPECT_EQ(encode_hard_state_record(7, {5, 3}),
            bytes({0x01, 7, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x01, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_truncate_record(0x0102030405060708ULL, 100, 3),
            bytes({0x03, 8, 7, 6, 5, 4, 3, 2, 1, 100, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(encode_commit_index_record(2, 0x1234),
            bytes({0x06, 2, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0}));
}

TEST(RaftWalRecord, EntriesRecordByteForByte) {
  std::vector<LogEntry> es{{9, 2, "ab"}, {10, 3, ""}};
  std::string expected = bytes({0x04, 5, 0, 0, 0, 0, 0, 0, 0,  // tag, shard 5
                                2, 0, 0, 0,                      // count
                                2, 0, 0, 0, 0, 0, 0, 0,          // term 2
                                9, 0, 0, 0, 0, 0, 0, 0,          // index 9
                                2, 0, 0, 0, 'a', 'b',            // length, data
                                3, 0, 0, 0, 0, 0, 0, 0,          // term 3
                                10, 0, 0, 0, 0, 0, 0, 0,         // index 10
                                0, 0, 0, 0});                    // empty data
  std::string rec = encode_entries_record(RaftWalRecordTag::Entries, 5, es);
  EXPECT_EQ(rec, expected);
  EXPECT_EQ(rec.size(), 13u + 20 * 2 + 2);
  auto back = decode_entries_record(std::string_view(rec).substr(9));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, es);
}

TEST(RaftWalRecord, ClassRunsDecideRecordsAndTags) {
  EXPECT_EQ(entry_class(bytes({1, 9})), EntryClass::Marked);
  EXPECT_EQ(entry_class(bytes({2})), EntryClass::Marked);
  EXPECT_EQ(entry_class(bytes({3})), EntryClass::Plain);
  EXPECT_EQ(entry_class(""), EntryClass::Empty);
  EXPECT_EQ(entry_class(bytes({0})), EntryClass::Plain);

  struct Case {
    std::vector<std::string> data;
    std::vector<int> tags;
    std::vector<size_t> counts;
  };
  const Case cases[] = {
      {{bytes({1}), bytes({2}), bytes({3}), "", bytes({0})}, {5, 4, 4, 4}, {2, 1, 1, 1}},
      {{bytes({1}), bytes({3}), bytes({3}), "", bytes({2})}, {5, 4, 4, 5}, {1, 2, 1, 1}},
      {{"", "", ""}, {4}, {3}},
      {{bytes({7})}, {4}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<LogEntry> es;
    for (size_t i = 0; i < c.data.size(); ++i) es.push_back({i + 1, 1, c.data[i]});
    auto recs = encode_entry_runs(3, es);
    ASSERT_EQ(recs.size(), c.tags.size());
    uint64_t next = 1;
    for (size_t i = 0; i < recs.size(); ++i) {
      EXPECT_EQ(static_cast<uint8_t>(recs[i][0]), c.tags[i]) << i;
      auto back = decode_entries_record(std::string_view(recs[i]).substr(9));
      ASSERT_TRUE(back);
      ASSERT_EQ(back->size(), c.counts[i]);
      for (const auto& e : *back) EXPECT_EQ(e.index, next++);
    }
  }
}

TEST(RaftWalRecord, DecodeErrorsAndTolerances) {
  struct Case {
    const char* name;
    bool hard_state;  // else entries
    std::string payload;
    const char* error;  // nullptr: decodes
  };
  std::string two_of_three = bytes({3, 0, 0, 0}) + std::string(20, '\0') + std::string(20, '\0');
  std::string short_data = bytes({1, 0, 0, 0}) + std::string(16, '\0') + bytes({10, 0, 0, 0}) + std::string(9, 'x');
  std::string trailing = bytes({1, 0, 0, 0}) + std::string(16, '\0') + bytes({1, 0, 0, 0}) + "x" + "junk";
  const Case cases[] = {
      {"entries payload of 3 bytes", false, bytes({0, 0, 0}), "entries record too short"},
      {"count 0", false, bytes({0, 0, 0, 0}), nullptr},
      {"3 announced, 2 present", false, two_of_three, "entry header truncated"},
      {"10 data bytes announced, 9 present", false, short_data, "entry data truncated"},
      {"trailing bytes after the last frame", false, trailing, nullptr},
      {"hard state of 8 bytes", true, std::string(8, '\0'), "hard state too short"},
      {"hard state of 9 bytes without vote", true, std::string(9, '\0'), nullptr},
      {"16 bytes with flag 2", true, std::string(8, '\0') + bytes({2}) + std::string(7, '\0'),
       "hard state voted_for truncated"},
      {"17 bytes with flag 2", true, std::string(8, '\0') + bytes({2}) + bytes({4, 0, 0, 0, 0, 0, 0, 0}), nullptr},
      {"bytes after the vote", true, std::string(8, '\0') + bytes({1}) + bytes({4, 0, 0, 0, 0, 0, 0, 0}) + "zz",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DbError> err;
    if (c.hard_state) {
      auto r = decode_hard_state(c.payload);
      if (!r) {
        err = r.error();
      } else if (c.payload[8] != 0) {
        EXPECT_EQ(r->voted_for, 4u);
      } else {
        EXPECT_EQ(r->voted_for, std::nullopt);
      }
    } else {
      auto r = decode_entries_record(c.payload);
      if (!r) {
        err = r.error();
      } else if (c.payload == trailing) {
        EXPECT_EQ(*r, (std::vector<LogEntry>{{0, 0, "x"}}));
      } else {
        EXPECT_TRUE(r->empty());
      }
    }
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err->to_string();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->kind, engine::DbErrorKind::Corruption);
      EXPECT_EQ(err->message, c.error);
    }
  }
}

TEST(RaftWalRecord, LyingCountDoesNotOverReserve) {
  // count 0xFFFFFFFF with one real frame: fails cleanly, no huge allocation.
  std::string p = bytes({0xFF, 0xFF, 0xFF, 0xFF}) + std::string(20, '\0');
  auto r = decode_entries_record(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "entry header truncated");
}

}  // namespace
}  // namespace quorvane::raft::wal
