#include <gtest/gtest.h>

#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/version/version.h"
#include "util/test_temp_dir.h"
#include "version_test_util.h"

namespace quorvane::engine::version {
namespace {

using testing::file;
using testing::ikey;

std::vector<uint64_t> numbers(const LevelFiles& files) {
  std::vector<uint64_t> out;
  for (const auto& f : files) out.push_back(f->file_number);
  return out;
}

VersionEdit adding(std::initializer_list<std::pair<uint8_t, sst::FileMetaDataPtr>> files) {
  VersionEdit e;
  for (const auto& [level, f] : files) e.add_files.emplace_back(level, *f);
  return e;
}

TEST(VersionApplyTest, DeletesBeforeAddsAndKeepsLevelOrder) {
  auto base = Version::empty(std::nullopt, nullptr);
  auto v = Version::apply(*base, adding({{0, file(1, "a", "m")}, {0, file(2, "b", "c")}, {0, file(3, "a", "x")},
                                         {3, file(17, "p", "q")}, {3, file(17, "p", "q")}, {3, file(16, "a", "b")},
                                         {1, file(20, "c", "d")}}));
  EXPECT_EQ(numbers(v->files(0)), (std::vector<uint64_t>{2, 1, 3}));  // largest user keys c, m, x
  EXPECT_EQ(numbers(v->files(3)), (std::vector<uint64_t>{16, 17, 17}));

  VersionEdit del;
  del.delete_file(3, 17);
  del.delete_file(9, 17);
  auto v2 = Version::apply(*v, del);
  EXPECT_EQ(numbers(v2->files(3)), (std::vector<uint64_t>{16}));
  EXPECT_EQ(numbers(v->files(3)), (std::vector<uint64_t>{16, 17, 17})) << "the base is unchanged";

  VersionEdit move;
  move.delete_file(1, 20);
  move.add_files.emplace_back(2, *v->files(1)[0]);
  move.add_files.emplace_back(9, *file(99, "a", "b"));  // level 9: ignored
  auto v3 = Version::apply(*v2, move);
  EXPECT_TRUE(v3->files(1).empty());
  EXPECT_EQ(numbers(v3->files(2)), (std::vector<uint64_t>{20}));
  EXPECT_EQ(v3->file_count(), 5u);
  // The being_compacted flag is shared by every version holding the file.
  v3->files(2)[0]->being_compacted->store(true);
  EXPECT_TRUE(v->files(1)[0]->is_being_compacted());
}

TEST(VersionOverlapTest, LevelZeroScansAllDeeperLevelsStopEarly) {
  auto v = Version::apply(*Version::empty(std::nullopt, nullptr),
                          adding({{0, file(1, "a", "c")}, {0, file(2, "m", "z")}, {2, file(5, "d", "f")},
                                  {2, file(6, "g", "k")}, {2, file(7, "p", "r")}}));
  struct Case {
    int level;
    std::string lo, hi;
    std::vector<uint64_t> expect;
  };
  const std::vector<Case> cases = {
      {0, "b", "n", {1, 2}}, {0, "d", "e", {}},     {2, "a", "c", {}},  {2, "e", "h", {5, 6}},
      {2, "l", "o", {}},     {2, "q", "z", {7}},    {7, "a", "z", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers(v->overlapping_files(c.level, ikey(c.lo, 5), ikey(c.hi, 5))), c.expect)
        << c.level << " " << c.lo << ".." << c.hi;
  }
}

class VersionGetTest : public ::testing::Test {
 protected:
  quorvane::testing::TempDir dir{"version_get"};
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  sst::TableCachePtr cache = std::make_shared<sst::TableCache>(fs, dir.str(), std::make_shared<sst::BlockCache>(1 << 20, 4),
                                                               nullptr, 100);

  // Writes a table of (user key, seq, type, value) entries and returns its metadata.
  sst::FileMetaDataPtr table(uint64_t number, std::vector<std::tuple<std::string, uint64_t, ValueType, std::string>> rows,
                             sst::FileType type = sst::FileType::Sst) {
    std::string path = dir.file(sst::table_file_name(number, type));
    auto tmp = sst::atomic_write_tmp_path(*fs, path);
    sst::TableBuilder b(number, std::move(tmp->file), 4096, 16, nullptr, sst::CompressionType::NoCompression);
    for (const auto& [k, s, t, v] : rows) EXPECT_TRUE(b.add(ikey(k, s, t), v));
    auto done = b.finish();
    EXPECT_TRUE(sst::atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));
    auto meta = std::make_shared<sst::FileMetaData>(done->meta);
    meta->file_type = type;
    return meta;
  }
};

TEST_F(VersionGetTest, NewestLevelZeroFileWinsAndDeletesHide) {
  auto l0_old = table(3, {{"k", 5, ValueType::Put, "old"}, {"z", 5, ValueType::Put, "z-old"}});
  auto l0_new = table(8, {{"k", 9, ValueType::Put, "new"}});
  auto l0_del = table(9, {{"d", 20, ValueType::Delete, ""}});
  auto l2 = table(2, {{"d", 1, ValueType::Put, "deep"}, {"q", 1, ValueType::Put, "q-deep"}});
  auto graph = table(10, {{"g", 30, ValueType::Put, "graph"}}, sst::FileType::GraphSst);
  auto v = Version::apply(*Version::empty(std::nullopt, cache),
                          adding({{0, l0_old}, {0, l0_new}, {0, l0_del}, {0, graph}, {2, l2}}));
  struct Case {
    std::string key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"k", "new"}, {"z", "z-old"}, {"d", std::nullopt}, {"q", "q-deep"}, {"g", std::nullopt}, {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = v->get(c.key);
    ASSERT_TRUE(got) << got.error().to_string();
    if (c.value) {
      ASSERT_TRUE(*got) << c.key;
      EXPECT_EQ((*got)->value, *c.value);
    } else {
      EXPECT_FALSE(*got) << c.key;
    }
  }
  std::vector<std::string_view> keys;
  for (const auto& c : cases) keys.push_back(c.key);
  auto many = v->multi_get(keys);
  ASSERT_TRUE(many) << many.error().to_string();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*many)[i] ? std::optional<std::string>((*many)[i]->value) : std::nullopt, cases[i].value) << keys[i];
  }
  EXPECT_TRUE(v->multi_get({})->empty());
}

TEST_F(VersionGetTest, KeysAnsweredInLevelZeroAreNotLookedUpDeeper) {
  auto l0 = table(5, {{"a", 9, ValueType::Put, "top"}});
  auto missing = file(6, "a", "b");  // never written: opening it would fail
  auto v = Version::apply(*Version::empty(std::nullopt, cache), adding({{0, l0}, {1, missing}}));
  auto many = v->multi_get({"a"});
  ASSERT_TRUE(many) << many.error().to_string();
  EXPECT_EQ((*many)[0]->value, "top");
  auto deeper = v->get("b");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().kind, DbErrorKind::Io);
}

TEST(VersionGraphIndexTest, LargestCoveredIndexOfGraphFiles) {
  auto kv = file(1, "a", "b");
  auto g1 = file(2, "a", "b", 1, sst::FileType::GraphSst);
  auto g2 = file(3, "c", "d", 1, sst::FileType::GraphSst);
  std::const_pointer_cast<sst::FileMetaData>(g1)->covered_raft_index = 40;
  std::const_pointer_cast<sst::FileMetaData>(g2)->covered_raft_index = 25;
  auto empty = Version::empty(std::nullopt, nullptr);
  EXPECT_EQ(Version::apply(*empty, adding({{0, kv}}))->max_graph_covered_raft_index(), 0u);
  EXPECT_EQ(Version::apply(*empty, adding({{0, kv}, {0, g1}, {3, g2}}))->max_graph_covered_raft_index(), 40u);
}

}  // namespace
}  // namespace quorvane::engine::version
