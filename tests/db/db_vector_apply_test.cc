// The replicated apply of a batch with vectors: the vector moves to the
// family's value log and the row keeps a pointer; a deleted node's vector
// dies only once the delete is applied; a failed apply marks nothing dead
// and records no index.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "engine/shard/vlog.h"
#include "engine/shard/vlog_format.h"
#include "engine/shard/vlog_registry.h"

namespace quorvane::db {
namespace {

using testing::DbFixture;

constexpr ColumnFamilyId kGraph = 3;

// Zone byte 2 and the node id big-endian: a vector key without sub-graph.
std::string vector_key(uint64_t node) {
  std::string out(1, '\x02');
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((node >> shift) & 0xFF));
  return out;
}

std::string vector_bytes(size_t floats, char fill) { return std::string(floats * 4, fill); }

class DbVectorApplyTest : public DbFixture {};

TEST_F(DbVectorApplyTest, VectorsMoveToTheValueLogAndDieAfterTheirDelete) {
  open();
  WriteBatch put;
  put.put(kGraph, vector_key(5), vector_bytes(16, 'a'));
  put.put(1, "plain", "row");
  auto ack = db->apply_batch_no_wal_at(10, std::move(put));
  ASSERT_TRUE(ack.has_value()) << ack.error().to_string();
  EXPECT_EQ(db->applied_index(kGraph), 10u);
  EXPECT_EQ(db->applied_index(1), 10u);

  auto row = db->get_from_memtables(kGraph, vector_key(5));
  ASSERT_EQ(row.kind, MemtableLookup::Kind::Found);
  EXPECT_TRUE(engine::shard::is_vlog_handle(row.value)) << "the row kept the vector inline";
  auto log = engine::shard::Vlog::registry_get(db->vlog_registry(), kGraph, std::nullopt);
  ASSERT_NE(log, nullptr);
  EXPECT_TRUE(log->is_live(5, 10));
  EXPECT_EQ(get(1, "plain"), "row");

  // A batch that fails (unknown family) marks nothing dead.
  WriteBatch bad;
  bad.del(kGraph, vector_key(5));
  bad.put(99, "x", "y");
  EXPECT_FALSE(db->apply_batch_no_wal_at(11, std::move(bad)).has_value());
  EXPECT_TRUE(log->is_live(5, 10));
  EXPECT_EQ(db->applied_index(kGraph), 10u);

  WriteBatch del;
  del.del(kGraph, vector_key(5));
  ASSERT_TRUE(db->apply_batch_no_wal_at(12, std::move(del)).has_value());
  EXPECT_FALSE(log->is_live(5, 10));
  EXPECT_EQ(db->applied_index(kGraph), 12u);
}

}  // namespace
}  // namespace quorvane::db
