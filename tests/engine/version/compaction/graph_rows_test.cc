// Graph column families: rows of deleted nodes are dropped, vectors go
// through the relocation hook, and a compaction of every key-value table of
// the family reports the graph tombstones it purged.
#include <gtest/gtest.h>

#include "engine/version/compaction/compaction_fixture.h"
#include "util/coding.h"

namespace quorvane::engine::version::compaction {
namespace {

using testing::CompactionFixture;
using testing::Entry;

std::string row(uint8_t role, uint64_t node, std::optional<uint32_t> family = std::nullopt, std::string tail = "") {
  std::string k;
  if (family) {
    k.push_back(static_cast<char>(0xFE));
    util::put_fixed32_be(&k, *family);
  }
  k.push_back(static_cast<char>(role));
  util::put_fixed64_be(&k, node);
  return k + tail;
}

TEST(GraphRowNodeTest, ReadsTheNodeOfDroppableRoles) {
  struct Case {
    std::string name;
    std::string key;
    std::optional<TombstoneId> expected;
  };
  std::string role10 = std::string(1, 10) + "abcde";
  util::put_fixed64_be(&role10, 99);
  const std::vector<Case> cases = {
      {"role 2", row(2, 42), TombstoneId{std::nullopt, 42}},
      {"role 9 with family", row(9, 5, 3), TombstoneId{3u, 5}},
      {"role 10: node 5 bytes after the role", role10, TombstoneId{std::nullopt, 99}},
      {"role 10 needs 12 bytes after the role", role10.substr(0, 12), std::nullopt},
      {"role 1 never", row(1, 42), std::nullopt},
      {"role 3 never", row(3, 42), std::nullopt},
      {"role above 10", row(11, 42), std::nullopt},
      {"too short", std::string(1, 2) + "abc", std::nullopt},
      {"marker too short", std::string("\xFE\x00\x01", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graph_row_node(c.key), c.expected) << c.name;
  }
}

class RecordingHook final : public VectorRowHook {
 public:
  std::optional<std::string> relocate(std::optional<uint32_t> family, uint64_t node_id, uint64_t seq,
                                      std::string_view value) override {
    calls.push_back(fmt::format("{}:{}:{}:{}", family ? std::to_string(*family) : "-", node_id, seq, value.size()));
    return std::string("PTR");
  }
  std::vector<std::string> calls;
};

CompactionPlan two_file_plan(const sst::FileMetaDataPtr& a, const sst::FileMetaDataPtr& b) {
  CompactionPlan p;
  p.upper_files = {a};
  p.lower_files = {b};
  p.upper_level = 0;
  p.lower_level = 1;
  p.output_level = 1;
  p.cf_id = 1;
  return p;
}

TEST(GraphCompactionTest, DropsDeletedNodesAndRelocatesVectors) {
  CompactionFixture fx("cgraph", nullptr, nullptr, "g:people", ColumnFamilyType::Graph);
  {
    std::lock_guard lock(fx.cf->delete_source_mutex);
    fx.cf->delete_source.insert(std::nullopt, 42);
    fx.cf->delete_source.insert(3, 7);
  }
  auto hook = std::make_shared<RecordingHook>();
  fx.job.vector_hook = hook;
  auto a = fx.write_table({{row(2, 42), 9, ValueType::Put, std::string(8, 'v')},   // deleted node
                           {row(4, 7, 3u), 8, ValueType::Put, "edge"},              // deleted node, family 3
                           {row(4, 7), 8, ValueType::Put, "edge"},                  // node 7 without family: kept
                           {row(2, 43), 7, ValueType::Put, std::string(8, 'v')},    // vector: relocated
                           {row(2, 44), 6, ValueType::Put, std::string(15, 'p')}}); // 15 bytes: not a vector
  auto b = fx.write_table({{row(2, 42), 2, ValueType::Put, std::string(8, 'o')}, {row(1, 42), 2, ValueType::Put, "n"}});
  fx.install_levels({{0, {a}}, {1, {b}}});
  auto result = fx.executor().run_level_compaction(two_file_plan(a, b));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : fx.read_all(result->new_files)) got.emplace_back(e.user_key, e.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {row(1, 42), "n"}, {row(2, 43), "PTR"}, {row(2, 44), std::string(15, 'p')}, {row(4, 7), "edge"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(hook->calls, std::vector<std::string>{"-:43:7:8"});
  // Every key-value table of the family was an input: its tombstones are purged from them.
  EXPECT_EQ(result->sst_purged_tombstones, (std::vector<TombstoneId>{{std::nullopt, 42}, {3u, 7}}));
  EXPECT_TRUE(result->gsst_purged_tombstones.empty());
}

TEST(GraphCompactionTest, NoPurgeReportWhileAnotherTableRemains) {
  CompactionFixture fx("cgraph_partial", nullptr, nullptr, "g:people", ColumnFamilyType::Graph);
  {
    std::lock_guard lock(fx.cf->delete_source_mutex);
    fx.cf->delete_source.insert(std::nullopt, 42);
  }
  auto a = fx.write_table({{row(2, 42), 9, ValueType::Put, "v"}, {row(1, 1), 9, ValueType::Put, "v"}});
  auto b = fx.write_table({{row(1, 2), 2, ValueType::Put, "n"}});
  auto other = fx.write_table({{row(1, 9), 1, ValueType::Put, "n"}});
  fx.install_levels({{0, {a}}, {1, {b}}, {3, {other}}});
  auto result = fx.executor().run_level_compaction(two_file_plan(a, b));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->sst_purged_tombstones.empty());
  EXPECT_EQ(fx.read_all(result->new_files).size(), 2u);  // node 42's row still dropped
}

TEST(GraphCompactionTest, KeyValueFamiliesReportNothing) {
  CompactionFixture fx("cgraph_kv");
  {
    std::lock_guard lock(fx.cf->delete_source_mutex);
    fx.cf->delete_source.insert(std::nullopt, 42);
  }
  auto a = fx.write_table({{row(2, 42), 9, ValueType::Put, "v"}});
  auto b = fx.write_table({{row(1, 2), 2, ValueType::Put, "n"}});
  fx.install_levels({{0, {a}}, {1, {b}}});
  auto result = fx.executor().run_level_compaction(two_file_plan(a, b));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->sst_purged_tombstones.empty());
  EXPECT_EQ(fx.read_all(result->new_files).size(), 2u);  // no rows dropped outside graph families
}

}  // namespace
}  // namespace quorvane::engine::version::compaction
