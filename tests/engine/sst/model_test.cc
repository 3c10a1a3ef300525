#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_reader.h"
#include "sst_test_util.h"
#include "util/hash.h"
#include "util/test_temp_dir.h"

namespace quorvane::engine::sst {
namespace {

using testing::ikey;

struct Model {
  // user key -> versions newest first: (sequence, type, stored value)
  std::map<std::string, std::vector<std::tuple<uint64_t, ValueType, std::string>>> keys;
};

Model random_model(std::mt19937_64& rng, int n) {
  Model m;
  std::uniform_int_distribution<int> len(0, 24);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> versions(1, 3);
  while (static_cast<int>(m.keys.size()) < n) {
    std::string k;
    int l = len(rng);
    for (int i = 0; i < l; ++i) k.push_back(static_cast<char>(byte(rng) % 4 == 0 ? byte(rng) : 'a' + byte(rng) % 8));
    if (m.keys.contains(k)) continue;
    auto& vs = m.keys[k];
    uint64_t seq = 1000000;
    for (int v = versions(rng); v > 0; --v) {
      seq -= 1 + rng() % 1000;
      auto type = static_cast<ValueType>(rng() % 4);
      std::string value(rng() % 300, static_cast<char>('A' + rng() % 26));
      vs.emplace_back(seq, type, std::move(value));
    }
  }
  return m;
}

// Tables of random keys under random settings agree with a plain map: every
// key's newest version is found, absent keys are not, and iteration returns
// every entry in order. The seeds are fixed so that a failure repeats.
TEST(TableModelTest, RandomTablesAgreeWithTheModel) {
  quorvane::testing::TempDir dir("sst_model");
  auto fs = util::default_file_system();
  for (uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937_64 rng(seed);
    Model model = random_model(rng, 400);
    uint64_t block_size = 64 + rng() % 8000;
    uint32_t restart = 1 + rng() % 20;
    auto compression = static_cast<CompressionType>(rng() % 6);
    FilterPolicyPtr filter = rng() % 2 ? BloomFilterPolicy::default_policy() : nullptr;
    std::string path = dir.file(fmt::format("{}.sst", seed));
    auto tmp = atomic_write_tmp_path(*fs, path);
    TableBuilder b(seed, std::move(tmp->file), block_size, restart, filter, compression);
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [k, versions] : model.keys) {
      for (const auto& [seq, type, value] : versions) entries.emplace_back(ikey(k, seq, type), value);
    }
    for (const auto& [k, v] : entries) ASSERT_TRUE(b.add(k, v));
    auto done = b.finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->meta.num_entries, entries.size());
    ASSERT_TRUE(atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));

    auto cache = std::make_shared<BlockCache>(16 << 10, 4);  // small: blocks come and go
    auto reader = SstReader::open(*fs, seed, path, cache, BloomFilterPolicy::default_policy());
    ASSERT_TRUE(reader) << reader.error().to_string();
    for (const auto& [k, versions] : model.keys) {
      auto got = (*reader)->get(k);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_TRUE(*got) << k;
      EXPECT_EQ((*got)->type, std::get<1>(versions.front()));
      EXPECT_EQ((*got)->value, std::get<2>(versions.front()));
      auto absent = (*reader)->get(k + "\x01");
      ASSERT_TRUE(absent);
      EXPECT_FALSE(!model.keys.contains(k + "\x01") && *absent)
          << util::to_hex(k) << " found " << ((*absent) ? util::to_hex((*absent)->value.substr(0, 8)) : "");
    }
    // Iterate every block through the read-ahead path.
    ReadaheadState ra(64 << 10);
    DataBlockIter index((*reader)->index_block());
    size_t n = 0;
    for (index.seek_to_first(); index.valid(); index.next()) {
      auto block = (*reader)->read_block_readahead(*BlockHandle::decode(index.value()), ra);
      ASSERT_TRUE(block) << block.error().to_string();
      DataBlockIter it(*block);
      for (it.seek_to_first(); it.valid(); it.next(), ++n) {
        ASSERT_LT(n, entries.size());
        ASSERT_EQ(it.key(), entries[n].first);
        ASSERT_EQ(it.value(), entries[n].second);
      }
    }
    EXPECT_EQ(n, entries.size());
  }
}

// Many threads read one table through a block cache far smaller than the
// table, so blocks are inserted, replaced and evicted while others hold them.
TEST(TableModelTest, ConcurrentReadersThroughASmallCache) {
  quorvane::testing::TempDir dir("sst_concurrent");
  auto fs = util::default_file_system();
  std::string path = dir.file("000001.sst");
  auto tmp = atomic_write_tmp_path(*fs, path);
  TableBuilder b(1, std::move(tmp->file), 1024, 16, BloomFilterPolicy::default_policy(),
                 CompressionType::SnappyCompression);
  const int kKeys = 3000;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(b.add(ikey(fmt::format("key{:05}", i), 7), fmt::format("value{}", i)));
  auto done = b.finish();
  ASSERT_TRUE(atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));
  auto cache = std::make_shared<BlockCache>(8 << 10, 4);
  auto reader = *SstReader::open(*fs, 1, path, cache, BloomFilterPolicy::default_policy());

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int n = 0; n < 1500; ++n) {
        int i = static_cast<int>(rng() % kKeys);
        if (n % 10 == 0) {
          auto many = reader->multi_get({fmt::format("key{:05}", i), "nope", fmt::format("key{:05}", (i + 1) % kKeys)});
          if (!many || !(*many)[0] || (*many)[1] || (*many)[0]->value != fmt::format("value{}", i)) ++wrong;
          continue;
        }
        auto got = reader->get(fmt::format("key{:05}", i));
        if (!got || !*got || (*got)->value != fmt::format("value{}", i)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorvane::engine::sst
