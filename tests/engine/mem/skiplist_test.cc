#include "engine/mem/skiplist.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/mem/memtable.h"

namespace quorvane::engine::mem {
namespace {

using Entry = std::tuple<std::string, uint64_t, uint8_t, std::string>;

std::vector<Entry> level0(const SkipList& list) {
  std::vector<Entry> out;
  for (const SkipNode* n = list.first(); n != nullptr; n = n->next(0)) {
    out.emplace_back(std::string(n->user_key()), n->sequence, n->value_type, std::string(n->value_bytes()));
  }
  return out;
}

SkipList make_list(uint32_t seed = 12345) { return SkipList(&compare_search_keys, &search_key_matches, seed); }

TEST(SkipListTest, EmptyList) {
  auto list = make_list();
  EXPECT_EQ(list.first(), nullptr);
  EXPECT_EQ(list.first_key(), "");
  EXPECT_EQ(list.last_key(), "");
  EXPECT_EQ(list.seek_user_key("a"), nullptr);
  EXPECT_EQ(list.find_greater_or_equal({"a", 1, 0}), nullptr);
  EXPECT_EQ(list.approximate_bytes(), 0u);
}

TEST(SkipListTest, HeightGeneratorSequence) {
  auto list = make_list(1);
  std::vector<uint64_t> heights;
  for (int i = 0; i < 20; ++i) heights.push_back(list.random_height());
  EXPECT_EQ(heights, (std::vector<uint64_t>{3, 2, 4, 1, 1, 1, 1, 3, 2, 2, 1, 1, 1, 1, 2, 1, 3, 2, 2, 1}));
  EXPECT_EQ(list.get_random_state(), 0x59b434e0u);
  // A state of 0 behaves as 1.
  list.set_random_state(0);
  EXPECT_EQ(list.random_height(), 3u);
  list.set_random_state(1);
  EXPECT_EQ(list.random_height(), 3u);
}

TEST(SkipListTest, HeightNeverExceedsTwelve) {
  auto list = make_list(7);
  uint64_t tallest = 0;
  for (int i = 0; i < 200000; ++i) tallest = std::max(tallest, list.random_height());
  EXPECT_LE(tallest, 12u);
  EXPECT_GE(tallest, 6u);  // with 200,000 draws at p = 1/4 a height of 6 is all but certain
  for (int i = 0; i < 5000; ++i) list.insert(i, fmt::format("k{:05}", i), "v", 0);
  EXPECT_LE(list.max_height(), 12u);
}

TEST(SkipListTest, InsertOrderDoesNotChangeLevelZeroOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) keys.push_back(fmt::format("key{:06}", i));
  auto ascending = make_list(3);
  for (size_t i = 0; i < keys.size(); ++i) ascending.insert(i + 1, keys[i], "v", 0);
  auto shuffled = keys;
  std::mt19937 rng(42);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto random = make_list(4);
  for (const auto& k : shuffled) {
    size_t i = std::stoul(k.substr(3));
    random.insert(i + 1, k, "v", 0);
  }
  auto a = level0(ascending);
  auto r = level0(random);
  ASSERT_EQ(a.size(), keys.size());
  EXPECT_EQ(a, r);
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(std::get<0>(a[i]), keys[i]);
  EXPECT_EQ(ascending.first_key(), "key000000");
  EXPECT_EQ(ascending.last_key(), "key009999");
}

TEST(SkipListTest, OrderOfVersionsAndTies) {
  auto list = make_list();
  list.insert(5, "b", "old", 0);
  list.insert(9, "b", "newest", 0);
  list.insert(7, "b", "merge", 2);
  list.insert(7, "b", "ttl", 3);
  list.insert(1, "a", "", 1);
  list.insert(1, "ab", "x", 0);
  list.insert(9, "b", "again", 0);  // a tie: linked in front of the equal node
  auto got = level0(list);
  const std::vector<Entry> expected = {
      {"a", 1, 1, ""},      {"ab", 1, 0, "x"},   {"b", 9, 0, "again"}, {"b", 9, 0, "newest"},
      {"b", 7, 3, "ttl"}, {"b", 7, 2, "merge"}, {"b", 5, 0, "old"},
  };
  EXPECT_EQ(got, expected);
  const SkipNode* n = list.seek_user_key("aa");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->user_key(), "ab");
  n = list.find_greater_or_equal({"b", 8, 3});
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->value_bytes(), "ttl");
}

TEST(SkipListTest, ByteCharges) {
  auto list = make_list();
  list.insert(1, "key", "value", 0);
  EXPECT_EQ(list.approximate_bytes(), 3u + 5u + 89u);
  EXPECT_EQ(list.entry_count(), 1u);
  list.set_random_state(4096);  // draws height 1
  const uint64_t charge = list.insert_prefixed(2, "key", uint64_t{0x0102030405060708}, "val", 3);
  EXPECT_EQ(charge, 16u + 8u + 64u);  // round8(3 + 8 + 3) + 8 * 1 + 64
  EXPECT_EQ(list.approximate_bytes(), 97u);  // the batch path leaves charging to its caller
  list.add_charge(charge, 1);
  EXPECT_EQ(list.approximate_bytes(), 97u + 88u);
  const SkipNode* n = list.first();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->sequence, 2u);
  EXPECT_EQ(n->value_bytes(), std::string("\x08\x07\x06\x05\x04\x03\x02\x01val", 11));
}

TEST(SkipListTest, ConcurrentWritersAndReaders) {
  auto list = make_list();
  constexpr int kWriters = 16;
  constexpr int kPerWriter = 2000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reader_faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_acquire)) {
        const SkipNode* prev = nullptr;
        for (const SkipNode* n = list.first(); n != nullptr; n = n->next(0)) {
          if (prev && compare_search_keys(prev->search_key(), n->search_key()) > 0) reader_faults++;
          prev = n;
        }
        // Once the list has a node, a seek at or below every key finds one.
        if (list.first() != nullptr && list.seek_user_key("k") == nullptr) reader_faults++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Interleaved keys: writer w owns every kWriters-th key.
      for (int i = 0; i < kPerWriter; ++i) {
        const int k = i * kWriters + w;
        if (i % 2 == 0) {
          list.insert(k + 1, fmt::format("k{:08}", k), "v", 0);
        } else {
          list.insert_prefixed(k + 1, fmt::format("k{:08}", k), std::nullopt, "v", 0);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(reader_faults.load(), 0u);
  auto all = level0(list);
  ASSERT_EQ(all.size(), size_t{kWriters * kPerWriter});
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(std::get<0>(all[i]), fmt::format("k{:08}", i));
  }
}


TEST(SkipListTest, LookupsNeverReturnUnpublishedVersionsDuringConcurrentInserts) {
  // Writers insert new versions of the same four keys under sequence blocks
  // and publish each block after its inserts; a reader at a published
  // sequence must always land on a visible version of every key.
  auto list = make_list();
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  std::atomic<uint64_t> allocated{0}, published{0};
  for (const auto& k : keys) list.insert_prefixed(++allocated, k, std::nullopt, "v", 0);
  published = allocated.load();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const uint64_t s = published.load();
      for (const auto& k : keys) {
        const SkipNode* n = list.find_greater_or_equal({k, s, 3});
        if (n == nullptr || n->user_key() != k || n->sequence > s) bad++;
        const SkipNode* u = list.seek_user_key(k);
        if (u == nullptr || u->user_key() != k) bad++;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        const uint64_t base = allocated.fetch_add(keys.size()) + 1;
        for (size_t k = 0; k < keys.size(); ++k) list.insert_prefixed(base + k, keys[k], std::nullopt, "v", 0);
        uint64_t cur = published.load();
        // Publish only once every earlier block is complete, as the write path does.
        while (cur != base - 1) cur = published.load();
        published.store(base + keys.size() - 1);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
}  // namespace quorvane::engine::mem
