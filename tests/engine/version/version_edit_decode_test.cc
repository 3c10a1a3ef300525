#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/version/version_edit.h"

namespace quorvane::engine::version {
namespace {

std::string hex(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

VersionEdit decode_ok(const std::string& bytes) {
  auto r = VersionEdit::decode(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : VersionEdit{};
}

TEST(VersionEditDecodeTest, EmptyRecordIsTheDefaultEdit) {
  VersionEdit e = decode_ok("");
  EXPECT_EQ(e.cf_id, 0u);
  EXPECT_EQ(e.cf_type, ColumnFamilyType::User);
  EXPECT_FALSE(e.is_cf_add);
  EXPECT_FALSE(e.is_cf_drop);
  EXPECT_TRUE(e.add_files.empty());
}

TEST(VersionEditDecodeTest, HeaderOnly) {
  VersionEdit e = decode_ok(hex({1, 7, 0, 0, 0, 0}));
  EXPECT_EQ(e.cf_id, 7u);
  EXPECT_EQ(e.cf_type, ColumnFamilyType::System);
  EXPECT_FALSE(e.is_cf_add);
  EXPECT_FALSE(e.is_cf_drop);
  EXPECT_FALSE(e.cf_name.has_value());
  EXPECT_FALSE(e.next_file.has_value());
}

TEST(VersionEditDecodeTest, FullRecord) {
  const std::string record =
      hex({2, 0x2c, 0x01, 0, 0, 2, 3, 0, 0, 0, 'g', ':', 'x'}) +             // add cf 300 Graph "g:x"
      hex({11, 1, 0, 0, 0, 'x'}) +                                          // graph_group "x"
      hex({4, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0,     // level 0, file 9, size 4096
           3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'a', 1, 0, 0, 0, 'z'}) +  // 3 entries, "aa", "z"
      hex({9, 1}) +                                                         // GraphSst
      hex({10, 0x64, 0, 0, 0, 0, 0, 0, 0}) +                                // covered index 100
      hex({13, 5, 0, 0, 0}) +                                               // graph_sub 5
      hex({4, 1, 10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,          // level 1, file 10, size 1
           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) +               // 0 entries, "", ""
      hex({5, 2, 4, 0, 0, 0, 0, 0, 0, 0}) +                                 // delete level 2 file 4
      hex({6, 11, 0, 0, 0, 0, 0, 0, 0}) + hex({7, 12, 0, 0, 0, 0, 0, 0, 0}) +
      hex({8, 13, 0, 0, 0, 0, 0, 0, 0}) + hex({12, 14, 0, 0, 0, 0, 0, 0, 0}) +
      hex({6, 21, 0, 0, 0, 0, 0, 0, 0}) +                                   // a later next_file wins
      hex({14, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}) +
      hex({14, 3, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}) +
      hex({15, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8,
           9, 10, 11, 12, 13, 14, 15});
  VersionEdit e = decode_ok(record);
  EXPECT_EQ(e.cf_id, 300u);
  EXPECT_EQ(e.cf_type, ColumnFamilyType::Graph);
  EXPECT_TRUE(e.is_cf_add);
  EXPECT_EQ(e.cf_name, "g:x");
  EXPECT_EQ(e.graph_group, "x");
  ASSERT_EQ(e.add_files.size(), 2u);
  const auto& [l0, f0] = e.add_files[0];
  EXPECT_EQ(l0, 0);
  EXPECT_EQ(f0.file_number, 9u);
  EXPECT_EQ(f0.file_size, 4096u);
  EXPECT_EQ(f0.num_entries, 3u);
  EXPECT_EQ(f0.smallest_key, "aa");
  EXPECT_EQ(f0.largest_key, "z");
  EXPECT_EQ(f0.file_type, sst::FileType::GraphSst);
  EXPECT_EQ(f0.covered_raft_index, 100u);
  EXPECT_EQ(f0.graph_sub, 5u);
  EXPECT_EQ(f0.allowed_seeks, 1073741824u);
  EXPECT_FALSE(f0.is_being_compacted());
  const auto& [l1, f1] = e.add_files[1];
  EXPECT_EQ(l1, 1);
  EXPECT_EQ(f1.file_number, 10u);
  EXPECT_EQ(f1.file_type, sst::FileType::Sst);
  EXPECT_EQ(f1.covered_raft_index, 0u);
  EXPECT_FALSE(f1.graph_sub.has_value());
  EXPECT_EQ(e.del_files, (std::vector<std::pair<uint8_t, uint64_t>>{{2, 4}}));
  EXPECT_EQ(e.next_file, 21u);
  EXPECT_EQ(e.last_seq, 12u);
  EXPECT_EQ(e.min_log, 13u);
  EXPECT_EQ(e.extra_u64, 14u);
  EXPECT_EQ(e.flush_evidence, (std::vector<FlushEvidence>{{1, 2}, {3, 4}}));
  ASSERT_TRUE(e.op_stream_checkpoint.has_value());
  EXPECT_EQ(e.op_stream_checkpoint->shard_id, 1u);
  EXPECT_EQ(e.op_stream_checkpoint->anchor, 2u);
  EXPECT_EQ(e.op_stream_checkpoint->covers, 3u);
  EXPECT_EQ(e.op_stream_checkpoint->digest[0], 0);
  EXPECT_EQ(e.op_stream_checkpoint->digest[15], 15);
}

TEST(VersionEditDecodeTest, FieldEdgeCases) {
  // Empty name.
  VersionEdit named = decode_ok(hex({2, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(named.cf_name, "");
  // Tag 9 with 1, then 2: back to Sst.
  // level 0, file 1, size 0, 0 entries, empty smallest and largest keys
  const std::string file = hex({4, 0, 1, 0, 0, 0, 0, 0, 0, 0}) + std::string(16, '\0') + std::string(8, '\0');
  VersionEdit typed = decode_ok(file + hex({9, 1, 9, 2}));
  ASSERT_EQ(typed.add_files.size(), 1u);
  EXPECT_EQ(typed.add_files[0].second.file_type, sst::FileType::Sst);
  EXPECT_EQ(decode_ok(file + hex({9, 1})).add_files[0].second.file_type, sst::FileType::GraphSst);
  // Tags 9, 10, 13 before any tag 4 are consumed and change nothing.
  VersionEdit early = decode_ok(hex({13, 1, 2, 3, 4, 9, 1, 10, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 1}));
  EXPECT_TRUE(early.add_files.empty());
  EXPECT_EQ(early.cf_id, 5u);
  // Drop then add keep both flags.
  VersionEdit both = decode_ok(hex({3, 4, 0, 0, 0, 1, 2, 4, 0, 0, 0, 1, 1, 0, 0, 0, 'n'}));
  EXPECT_TRUE(both.is_cf_drop);
  EXPECT_TRUE(both.is_cf_add);
}

TEST(VersionEditDecodeTest, Failures) {
  struct Case {
    const char* name;
    std::string record;
    DbErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"tag 6 with no bytes", hex({6}), DbErrorKind::Corruption, "unexpected eof"},
      {"tag 1 cut in the id", hex({1, 7, 0}), DbErrorKind::Corruption, "unexpected eof"},
      {"largest key longer than the record",
       hex({4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,
            'a'}),
       DbErrorKind::Corruption, "unexpected eof"},
      {"checkpoint digest cut", hex({15, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}),
       DbErrorKind::Corruption, "unexpected eof"},
      {"tag 0", hex({0}), DbErrorKind::Corruption, "unknown VersionEdit tag 0"},
      {"tag 16", hex({1, 1, 0, 0, 0, 1, 16}), DbErrorKind::Corruption, "unknown VersionEdit tag 16"},
      {"drop with type 3", hex({3, 1, 0, 0, 0, 3}), DbErrorKind::InvalidColumnFamily,
       "Invalid column family type 3"},
      {"header with type 255", hex({1, 1, 0, 0, 0, 0xff}), DbErrorKind::InvalidColumnFamily,
       "Invalid column family type 255"},
      {"bad UTF-8 name", hex({2, 1, 0, 0, 0, 1, 2, 0, 0, 0, 0xc3, 0x28}), DbErrorKind::Corruption,
       "invalid UTF-8 in string field"},
      {"bad name wins over bad type", hex({2, 1, 0, 0, 0, 9, 1, 0, 0, 0, 0xff}), DbErrorKind::Corruption,
       "invalid UTF-8 in string field"},
      {"bad graph group", hex({11, 1, 0, 0, 0, 0x80}), DbErrorKind::Corruption, "invalid UTF-8 in string field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VersionEdit::decode(c.record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST(VersionEditDecodeTest, FieldReaders) {
  const std::string rec = hex({2, 0, 0, 0, 'h', 'i', 3, 0, 0, 0});
  size_t pos = 0;
  EXPECT_EQ(read_bytes_field(rec, &pos).value(), "hi");
  EXPECT_EQ(pos, 6u);
  auto short_field = read_string_field(rec, &pos);
  ASSERT_FALSE(short_field.has_value());
  EXPECT_EQ(short_field.error().message, "unexpected eof");
}

}  // namespace
}  // namespace quorvane::engine::version
