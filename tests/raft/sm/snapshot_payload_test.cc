// The older single-record snapshot payload: the forms its reader accepts,
// its error texts, and its restore through DbSM::restore_snapshot.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "raft/sm/db_sm.h"
#include "raft/sm/shard_snapshot.h"
#include "raft/sm/snapshot_payload.h"

namespace quorvane::raft::sm {
namespace {

std::string str(std::string_view s) { return std::string(1, static_cast<char>(0xa0 + s.size())) + std::string(s); }
std::string b(std::initializer_list<int> bytes) {
  std::string out;
  for (int x : bytes) out.push_back(static_cast<char>(x));
  return out;
}

// cfs: one family "default" holding (k1, v).
const std::string kCfs = b({0x91, 0x92}) + str("default") + b({0x91, 0x92, 0xc4, 0x02, 'k', '1', 0xc4, 0x01, 'v'});
const std::string kPositional = b({0x95, 0x02, 0x07, 0x91, 'k', 0x91, 'l'}) + kCfs;

ShardSnapshotPayload expected() {
  return ShardSnapshotPayload{2, 7, "k", "l", {CfRangeExport{"default", {{"k1", "v"}}}}};
}

TEST(ShardSnapshotPayloadDecode, FormsTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ShardSnapshotPayload> want;
    const char* error;  // when want is none
  };
  const std::string map_body = str("version") + b({0x02}) + str("shard_id") + b({0x07}) + str("start_key") +
                               b({0x91, 'k'}) + str("end_key") + b({0x91, 'l'});
  const std::vector<Case> cases = {
      {"positional", kPositional, expected(), ""},
      {"map with cfs first", b({0x85}) + str("cfs") + kCfs + map_body, expected(), ""},
      {"map by positions", b({0x85, 0x04}) + kCfs + b({0x00, 0x02, 0x01, 0x07, 0x02, 0xc4, 0x01, 'k', 0x03, 0x91, 'l'}),
       expected(), ""},
      {"unknown key with a nested map is skipped",
       b({0x86}) + str("extra") + b({0x81, 0x01, 0x02}) + str("cfs") + kCfs + map_body, expected(), ""},
      {"missing end_key",
       b({0x84}) + str("cfs") + kCfs + str("version") + b({0x02}) + str("shard_id") + b({0x07}) + str("start_key") +
           b({0x90}),
       std::nullopt, "missing field `end_key`"},
      {"version twice", b({0x86}) + str("version") + b({0x02}) + str("cfs") + kCfs + map_body, std::nullopt,
       "duplicate field `version`"},
      {"four elements", b({0x94, 0x02, 0x07, 0x90, 0x90}), std::nullopt,
       "invalid length 4, expected struct ShardSnapshotPayload with 5 elements"},
      {"six elements", b({0x96, 0x02, 0x07, 0x91, 'k', 0x91, 'l'}) + kCfs + b({0xc0}),
       std::nullopt, "array had incorrect length, expected 5"},
      {"start_key as bin equals array",
       b({0x95, 0x02, 0x07, 0xc4, 0x01, 'k', 0x91, 'l'}) + kCfs, expected(), ""},
      {"version 2^32", b({0x95, 0xcf, 0, 0, 0, 1, 0, 0, 0, 0, 0x07, 0x90, 0x90, 0x90}), std::nullopt, "invalid value"},
      {"shard_id as signed 5",
       b({0x95, 0x02, 0xd0, 0x05, 0x90, 0x90, 0x90}), ShardSnapshotPayload{2, 5, "", "", {}}, ""},
      {"binary form always fails", b({0xc4, 0x05, 1, 2, 3, 4, 5}), std::nullopt, "invalid type"},
      {"short binary fails on length", b({0xc4, 0x02, 1, 2}), std::nullopt, "invalid length 2"},
      {"a string is no payload", str("x"), std::nullopt, "expected struct ShardSnapshotPayload"},
      {"trailing bytes ignored", kPositional + b({0xff, 0xff}), expected(), ""},
      {"CfRangeExport of one element", b({0x95, 0x02, 0x07, 0x90, 0x90, 0x91, 0x91}) + str("default"), std::nullopt,
       "invalid length 1, expected struct CfRangeExport with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ShardSnapshotPayload::decode(c.bytes);
    if (c.want) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    }
  }
}

class PayloadRestoreTest : public db::testing::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    open();
    auto range = std::make_shared<ShardRangeCell>();
    range->range = ShardRange{"k", "l", 7};
    sm = std::make_shared<DbSM>(db);
    sm->with_range(range).with_cf_ids({1});
    engine::batch::WriteBatch old;
    old.put(1, "k-old", "x");
    old.put(1, "z-outside", "y");
    ASSERT_EQ(sm->apply_entry(old.encode(), 3).kind, ApplyResult::Kind::Applied);
  }
  void TearDown() override {
    sm.reset();
    DbFixture::TearDown();
  }
  std::shared_ptr<DbSM> sm;
};

TEST_F(PayloadRestoreTest, RestoresRangeAndRefusesBadPayloads) {
  EXPECT_FALSE(sm->restore_snapshot(10, ""));
  EXPECT_FALSE(sm->restore_snapshot(10, b({0x94})));
  // An unknown family anywhere: nothing is cleared.
  const std::string unknown = b({0x95, 0x02, 0x07, 0x91, 'k', 0x91, 'l', 0x92, 0x92}) + str("default") +
                              b({0x90, 0x92}) + str("nope") + b({0x90});
  EXPECT_FALSE(sm->restore_snapshot(10, unknown));
  EXPECT_EQ(*get(1, "k-old"), "x");
  EXPECT_EQ(sm->applied_index(), 3u);

  ASSERT_TRUE(sm->restore_snapshot(10, kPositional));
  EXPECT_EQ(sm->applied_index(), 10u);
  EXPECT_FALSE(get(1, "k-old"));
  EXPECT_EQ(*get(1, "k1"), "v");
  EXPECT_EQ(*get(1, "z-outside"), "y");
}

}  // namespace
}  // namespace quorvane::raft::sm
