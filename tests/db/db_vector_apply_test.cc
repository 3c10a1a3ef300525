// The replicated apply of a batch with vectors: the vector moves to the
// family's value log and the row keeps a pointer; a deleted node's vector
// dies only once the delete is applied; a failed apply marks nothing dead
// and records no index.
#include <gtest/gtest.h>

#include "db/db_test_util.h"
#include "db/flush/flush_test_util.h"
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

// Vector rows a graph family's flush wrote inline move into the value log
// when a level compaction rewrites them; the row keeps the pointer and the
// vector reads back from the log. (The scheduler hands graph families to the
// graph compaction, so the level compaction is run here by hand.)
TEST_F(DbVectorApplyTest, CompactionMovesInlineVectorsOfGraphFamiliesToTheValueLog) {
  options.level0_file_num_compaction_trigger = 2;
  open();
  db->install_graph_table_writer(std::make_shared<flush::testing::FakeGraphTableWriter>());
  db->register_graph_flush_config("social", {.dim = 2});
  for (uint64_t node = 1; node <= 2; ++node) {
    ASSERT_TRUE(db->put(kGraph, vector_key(node), vector_bytes(2, static_cast<char>('a' + node))));
    ASSERT_TRUE(db->flush(kGraph));
  }
  auto compaction = db->kv_compaction(*engine::background::full_range_request(kGraph));
  ASSERT_NE(compaction, nullptr);
  auto plan = compaction->pick(std::nullopt, std::nullopt);
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->try_register());
  compaction->make_job(std::move(plan))();
  EXPECT_EQ(db->durable_versions()->cf_handle(kGraph)->files(0).size(), 0u) << "the level-0 tables stayed";
  auto log = engine::shard::Vlog::registry_get(db->vlog_registry(), kGraph, std::nullopt);
  ASSERT_NE(log, nullptr) << "no value log was opened for the family";
  for (uint64_t node = 1; node <= 2; ++node) {
    auto row = db->graph_kv_point_get(kGraph, vector_key(node));
    ASSERT_TRUE(row.has_value()) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    ASSERT_TRUE(engine::shard::is_vlog_handle(**row)) << "node " << node << " kept its vector inline";
    auto handle = engine::shard::VlogHandle::decode(**row);
    auto floats = log->read(node, handle->generation, handle->crc);
    ASSERT_TRUE(floats.has_value());
    EXPECT_EQ(floats->size(), 2u);
  }
}

}  // namespace
}  // namespace quorvane::db
