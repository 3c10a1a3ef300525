#include "raft/wal/floors.h"

#include <gtest/gtest.h>

#include "wal_test_util.h"

namespace quorvane::raft::wal {
namespace {

using testing::bytes;

class FloorsTest : public testing::TempDirTest {
 protected:
  std::unique_ptr<FloorManifest> load() { return FloorManifest::load(fault, root.string()); }
};

TEST_F(FloorsTest, RecordBytes) {
  // shard 5, index 100, term 3, then CRC-32C of the 24 bytes before it.
  std::string expected = bytes({5, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0});
  std::string rec = encode_floor_record(5, 100, 3);
  ASSERT_EQ(rec.size(), 28u);
  EXPECT_EQ(rec.substr(0, 24), expected);
  EXPECT_EQ(rec.substr(24), bytes({0xBA, 0x11, 0xC7, 0xB5}));
}

TEST_F(FloorsTest, LoadRulesTable) {
  std::string bad = encode_floor_record(6, 50, 1);
  bad[10] ^= 1;
  struct Case {
    const char* name;
    std::string file;
    FloorMap floors;
    uint64_t kept_bytes;
  };
  const Case cases[] = {
      {"one record and two stray bytes", encode_floor_record(5, 100, 3) + "xy", {{5, {100, 3}}}, 28},
      {"higher index wins", encode_floor_record(5, 100, 3) + encode_floor_record(5, 90, 2), {{5, {100, 3}}}, 56},
      {"later record wins a tie", encode_floor_record(5, 100, 3) + encode_floor_record(5, 100, 4), {{5, {100, 4}}}, 56},
      {"bad checksum drops it and all after",
       encode_floor_record(5, 1, 1) + bad + encode_floor_record(7, 9, 9), {{5, {1, 1}}}, 28},
      {"empty file", "", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("FLOORS", c.file);
    write("FLOORS.tmp", encode_floor_record(99, 99, 99));  // leftovers are ignored
    auto m = load();
    EXPECT_EQ(m->snapshot(), c.floors);
    EXPECT_EQ(m->bytes(), c.kept_bytes);
    EXPECT_EQ(read("FLOORS").size(), c.kept_bytes) << "the torn tail is cut off the file";
  }
}

TEST_F(FloorsTest, MissingFileAndRecordFloor) {
  auto m = load();
  EXPECT_TRUE(m->snapshot().empty());
  ASSERT_TRUE(m->record_floor(5, 100, 3));
  uint64_t syncs = fault->sync_count();
  ASSERT_TRUE(m->record_floor(5, 100, 9));
  ASSERT_TRUE(m->record_floor(5, 40, 9));
  EXPECT_EQ(fault->sync_count(), syncs) << "a floor that does not rise writes nothing";
  ASSERT_TRUE(m->record_floor(8, 7, 1));
  EXPECT_EQ(read("FLOORS"), encode_floor_record(5, 100, 3) + encode_floor_record(8, 7, 1));
  EXPECT_EQ(m->floor_index(5), 100u);
  EXPECT_EQ(m->floor_index(6), 0u);
  fault->crash();
  EXPECT_EQ(load()->snapshot(), (FloorMap{{5, {100, 3}}, {8, {7, 1}}})) << "records are synced";
}

TEST_F(FloorsTest, TornAppendIsCutBackSoLaterFloorsSurvive) {
  auto m = load();
  ASSERT_TRUE(m->record_floor(1, 10, 1));
  fault->inject({.op = util::FaultOp::Append, .tear_at = 28 + 13});
  fault->inject({.op = util::FaultOp::Truncate});  // the immediate cut fails too
  auto st = m->record_floor(2, 20, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, engine::DbErrorKind::Io);
  EXPECT_EQ(m->floor_index(2), 0u);
  EXPECT_EQ(read("FLOORS").size(), 28u + 13u);
  ASSERT_TRUE(m->record_floor(3, 30, 1)) << "the next append cuts the torn bytes first";
  auto again = load();
  EXPECT_EQ(again->snapshot(), (FloorMap{{1, {10, 1}}, {3, {30, 1}}}));
}

TEST_F(FloorsTest, MigrationWritesOnlyRaisingCandidates) {
  auto m = load();
  ASSERT_TRUE(m->record_floor(1, 10, 1));
  auto n = m->migrate_legacy_floors({{1, {10, 5}}, {2, {4, 1}}, {3, {0, 0}}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  // A candidate at the current index is not written but its term is taken.
  EXPECT_EQ(m->snapshot(), (FloorMap{{1, {10, 5}}, {2, {4, 1}}, {3, {0, 0}}}));
  auto none = m->migrate_legacy_floors({{1, {10, 7}}, {2, {3, 1}}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  fault->inject({.op = util::FaultOp::Sync});
  auto failed = m->migrate_legacy_floors({{4, {1, 1}}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(m->floor_index(4), 0u);
}

TEST_F(FloorsTest, CompactionOnceTheFileOutgrowsFourMiB) {
  // 149796 valid records of one shard: 4194288 bytes, just under the limit.
  std::string big;
  constexpr uint64_t kRecords = 149796;
  big.reserve(kRecords * 28);
  for (uint64_t i = 1; i <= kRecords; ++i) big += encode_floor_record(1, i, 1);
  write("FLOORS", big);
  auto m = load();
  ASSERT_EQ(m->bytes(), 4194288u);
  ASSERT_TRUE(m->record_floor(2, 5, 2));  // 4194316 > 4 MiB
  EXPECT_EQ(m->bytes(), 56u);
  EXPECT_EQ(read("FLOORS"), encode_floor_record(1, kRecords, 1) + encode_floor_record(2, 5, 2));
  ASSERT_TRUE(m->record_floor(2, 6, 2));
  EXPECT_EQ(load()->snapshot(), (FloorMap{{1, {kRecords, 1}}, {2, {6, 2}}}));
}

}  // namespace
}  // namespace quorvane::raft::wal
