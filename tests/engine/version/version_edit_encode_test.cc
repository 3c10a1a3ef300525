#include <gtest/gtest.h>

#include "engine/version/version_edit.h"
#include "util/error.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::bytes;

TEST(VersionEditEncodeTest, CounterOnlyEditIsFifteenBytes) {
  VersionEdit e;
  e.cf_id = 7;
  e.last_seq = 100;
  EXPECT_EQ(e.encode(), bytes({1, 7, 0, 0, 0, 1, 7, 100, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(VersionEditEncodeTest, FullEditFixtureAndRoundTrip) {
  VersionEdit e;
  e.cf_id = 9;
  e.cf_type = ColumnFamilyType::Graph;
  e.is_cf_add = true;
  e.cf_name = "g:x";
  e.graph_group = "cf-000009";
  e.add_file(0, 5, 4096, 3, "ab", "cd");
  sst::FileMetaData graph;
  graph.file_number = 6;
  graph.file_size = 1;
  graph.num_entries = 2;
  graph.smallest_key = "k";
  graph.largest_key = "l";
  graph.file_type = sst::FileType::GraphSst;
  graph.covered_raft_index = 77;
  graph.graph_sub = 3;
  e.add_files.emplace_back(1, graph);
  e.delete_file(2, 4);
  e.next_file = 10;
  e.last_seq = 11;
  e.min_log = 12;
  e.extra_u64 = 13;
  e.flush_evidence.push_back({1, 2});
  OpStreamCheckpoint cp;
  cp.shard_id = 3;
  cp.anchor = 4;
  cp.covers = 5;
  for (int i = 0; i < 16; ++i) cp.digest[i] = static_cast<uint8_t>(0xA0 + i);
  e.op_stream_checkpoint = cp;

  auto u64 = [](uint64_t v) {
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
  };
  std::string expected = bytes({2, 9, 0, 0, 0, 2, 3, 0, 0, 0}) + "g:x" +  //
                         bytes({11, 9, 0, 0, 0}) + "cf-000009" +              //
                         bytes({4, 0}) + u64(5) + u64(4096) + u64(3) + bytes({2, 0, 0, 0}) + "ab" +
                         bytes({2, 0, 0, 0}) + "cd" +                                              //
                         bytes({4, 1}) + u64(6) + u64(1) + u64(2) + bytes({1, 0, 0, 0}) + "k" +  //
                         bytes({1, 0, 0, 0}) + "l" + bytes({9, 1, 10}) + u64(77) + bytes({13, 3, 0, 0, 0}) +
                         bytes({5, 2}) + u64(4) +                                                      //
                         bytes({6}) + u64(10) + bytes({7}) + u64(11) + bytes({8}) + u64(12) + bytes({12}) + u64(13) +
                         bytes({14}) + u64(1) + u64(2) +  //
                         bytes({15}) + u64(3) + u64(4) + u64(5) +
                         bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD,
                                0xAE, 0xAF});
  EXPECT_EQ(e.encode(), expected);

  auto back = VersionEdit::decode(e.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->cf_id, 9u);
  EXPECT_EQ(back->cf_type, ColumnFamilyType::Graph);
  EXPECT_TRUE(back->is_cf_add);
  EXPECT_EQ(back->cf_name, "g:x");
  EXPECT_EQ(back->graph_group, "cf-000009");
  ASSERT_EQ(back->add_files.size(), 2u);
  const auto& [l1, f1] = back->add_files[1];
  EXPECT_EQ(l1, 1);
  EXPECT_EQ(f1.file_type, sst::FileType::GraphSst);
  EXPECT_EQ(f1.covered_raft_index, 77u);
  EXPECT_EQ(f1.graph_sub, 3u);
  EXPECT_EQ(f1.allowed_seeks, 1u << 30);
  EXPECT_FALSE(f1.is_being_compacted());
  EXPECT_EQ(back->add_files[0].second.file_type, sst::FileType::Sst);
  EXPECT_EQ(back->del_files, e.del_files);
  EXPECT_EQ(back->next_file, 10u);
  EXPECT_EQ(back->last_seq, 11u);
  EXPECT_EQ(back->min_log, 12u);
  EXPECT_EQ(back->extra_u64, 13u);
  EXPECT_EQ(back->flush_evidence, e.flush_evidence);
  EXPECT_EQ(back->op_stream_checkpoint, cp);
}

TEST(VersionEditEncodeTest, DirectoryOnlyWithAddAndKeyValueFilesCarryNoExtraTags) {
  VersionEdit drop;
  drop.cf_id = 4;
  drop.is_cf_drop = true;
  drop.graph_group = "cf-000004";
  EXPECT_EQ(drop.encode(), bytes({3, 4, 0, 0, 0, 1}));

  VersionEdit kv;
  kv.cf_id = 1;
  kv.add_file(0, 1, 2, 3, "a", "b");
  std::string enc = kv.encode();
  EXPECT_EQ(enc.size(), 6u + 1 + 33 + 1 + 1);  // header, tag 4 and its fields only

  VersionEdit nameless;
  nameless.is_cf_add = true;
  EXPECT_THROW((void)nameless.encode(), util::InvariantViolation);
}

}  // namespace
}  // namespace quorvane::engine::version
