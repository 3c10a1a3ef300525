#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/version/delete_source.h"
#include "engine/version/snapshot_list.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::bytes;

TEST(DeleteSourceTest, EncodesVersionOneAndTwoFixtures) {
  EXPECT_EQ(DeleteSource{}.encode(), std::string("ADEL") + bytes({1, 0, 0, 0, 0, 0, 0, 0, 0xF4, 0x6B, 0x1D, 0x3A}));

  DeleteSource v1;
  v1.entries = {{5, 0, 0}, {9, 0, 3}};
  std::string v1_bytes = std::string("ADEL") + bytes({1, 0, 0, 0, 2, 0, 0, 0}) +  //
                         bytes({5, 0, 0, 0, 0, 0, 0, 0, 0}) + bytes({9, 0, 0, 0, 0, 0, 0, 0, 3}) +
                         bytes({0x10, 0xC6, 0x1A, 0x76});
  EXPECT_EQ(v1.encode(), v1_bytes);

  DeleteSource v2;
  v2.insert(std::nullopt, 7);
  v2.insert(3, 2);  // stored partition 4
  std::string v2_bytes = std::string("ADEL") + bytes({2, 0, 0, 0, 2, 0, 0, 0}) +          //
                         bytes({0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0}) +                  //
                         bytes({4, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}) + bytes({0x3A, 0x77, 0x29, 0x11});
  EXPECT_EQ(v2.encode(), v2_bytes);

  for (const auto& [encoded, expect] : {std::pair{v1_bytes, v1}, {v2_bytes, v2}}) {
    auto back = DeleteSource::decode(encoded);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->entries, expect.entries);
    EXPECT_FALSE(back->graph_flag);
  }
}

TEST(DeleteSourceTest, InsertKeepsOrderAndIgnoresDuplicates) {
  DeleteSource ds;
  ds.insert(std::nullopt, 10);
  ds.insert(std::nullopt, 3);
  ds.insert(0, 1);
  ds.insert(std::nullopt, 10);
  EXPECT_EQ(ds.entries, (std::vector<DeleteSourceEntry>{{3, 0, 0}, {10, 0, 0}, {1, 1, 0}}));
}

TEST(DeleteSourceTest, DecodeRejectsDamage) {
  DeleteSource ordered;
  ordered.entries = {{10, 4, 0}, {9, 4, 0}};  // (4, 10) before (4, 9)
  DeleteSource equal;
  equal.entries = {{5, 0, 0}, {5, 0, 0}};
  DeleteSource fine;
  fine.entries = {{99, 0, 0}, {5, 1, 0}};

  std::string v3 = std::string("ADEL") + bytes({3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::string mismatch = std::string("ADEL") + bytes({1, 0, 0, 0, 2, 0, 0, 0}) + std::string(21, '\0');
  std::string flipped = DeleteSource{{{5, 0, 0}}}.encode();
  flipped[13] ^= 1;
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::string(15, 'x'), "delete source too short: 15 bytes"},
      {std::string("XDEL") + std::string(12, '\0'), "delete source bad magic"},
      {v3, "delete source unsupported version 3"},
      {mismatch, "delete source length mismatch: count=2 buf=33"},
      {flipped, "delete source crc mismatch"},
      {ordered.encode(), "delete source ids not strictly ascending"},
      {equal.encode(), "delete source ids not strictly ascending"},
  };
  for (const auto& c : cases) {
    auto r = DeleteSource::decode(c.input);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string(), "Corruption: " + c.message);
  }
  EXPECT_TRUE(DeleteSource::decode(fine.encode()));
}

TEST(DeleteSourceTest, PathPrefersFamilyDirectoryThenFlatLayout) {
  quorvane::testing::TempDir dir("del_path");
  auto fs = util::default_file_system();
  std::string sst = dir.str();
  EXPECT_EQ(delete_source_file_name(5), "000005.del");
  EXPECT_EQ(delete_source_file_name(1234567), "1234567.del");
  EXPECT_EQ(delete_source_path(*fs, sst, 5, std::nullopt), sst + "/000005.del");
  EXPECT_EQ(delete_source_path(*fs, sst, 5, "cf-000007"), sst + "/cf-000007/000005.del");
  std::ofstream(dir.file("000005.del")) << "x";
  EXPECT_EQ(delete_source_path(*fs, sst, 5, "cf-000007"), sst + "/000005.del");
  std::filesystem::create_directories(dir.file("cf-000007"));
  std::ofstream(dir.file("cf-000007/000005.del")) << "x";
  EXPECT_EQ(delete_source_path(*fs, sst, 5, "cf-000007"), sst + "/cf-000007/000005.del");
}

TEST(SnapshotListTest, PinsCountAndOrder) {
  SnapshotList s;
  EXPECT_EQ(s.oldest(), UINT64_MAX);
  s.acquire(7);
  s.acquire(7);
  s.release(7);
  EXPECT_EQ(s.oldest(), 7u);
  s.release(7);
  EXPECT_EQ(s.oldest(), UINT64_MAX);
  s.release(3);  // never acquired: no effect
  s.acquire(9);
  s.acquire(4);
  s.acquire(12);
  EXPECT_EQ(s.oldest(), 4u);
  EXPECT_EQ(s.pinned_sequences(), (std::vector<uint64_t>{4, 9, 12}));
}

}  // namespace
}  // namespace quorvane::engine::version
