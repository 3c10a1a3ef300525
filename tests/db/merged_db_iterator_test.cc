#include "db/merged_db_iterator.h"

#include <gtest/gtest.h>

#include "db_test_util.h"
#include "engine/sst/iterator/sorted_entry_iterator.h"
#include "util/coding.h"

namespace quorvane::db {
namespace {

using engine::ValueType;
using engine::sst::iterator::Entry;
using engine::sst::iterator::MergingIterator;
using engine::sst::iterator::SortedEntryIterator;
using engine::sst::iterator::SourceIteratorPtr;

constexpr uint64_t kNow = 1'700'000'000'000;
constexpr uint64_t kNoSnapshot = UINT64_MAX;

std::string ik(std::string_view k, uint64_t seq, ValueType t = ValueType::Put) {
  return engine::make_internal_key(k, seq, t);
}
// Stored PutWithTTL / Merge values: 8-byte little-endian expire_at in front.
std::string with_expiry(uint64_t expire_at, std::string_view v) {
  std::string out;
  util::put_fixed64(&out, expire_at);
  out.append(v);
  return out;
}

struct Row {
  std::string key;
  std::string value;
  uint64_t seq;
  bool operator==(const Row&) const = default;
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.key << "=" << r.value << "@" << r.seq; }

// Each inner list is one source, already in engine order; earlier sources
// win ties.
std::unique_ptr<MergedDbIterator> make(std::vector<std::vector<Entry>> sources, uint64_t snapshot,
                                       MergeOperatorPtr merge = nullptr) {
  std::vector<SourceIteratorPtr> children;
  for (auto& s : sources) children.push_back(std::make_unique<SortedEntryIterator>(std::move(s)));
  return std::make_unique<MergedDbIterator>(std::make_unique<MergingIterator>(std::move(children)), snapshot,
                                            std::move(merge), [] { return kNow; });
}

std::vector<Row> rows(MergedDbIterator& it) {
  std::vector<Row> out;
  for (it.seek_to_first(); it.valid(); it.next()) out.push_back({std::string(it.key()), std::string(it.value()), it.current_seq()});
  EXPECT_TRUE(it.status());
  return out;
}

TEST(MergedDbIterator, VisibilityCases) {
  auto concat = std::make_shared<testing::ConcatMerge>();
  struct Case {
    const char* name;
    std::vector<std::vector<Entry>> sources;
    uint64_t snapshot;
    MergeOperatorPtr merge;
    std::vector<Row> expect;
  } cases[] = {
      {"empty sources", {{}, {}}, kNoSnapshot, nullptr, {}},
      {"put then delete hides the key and its older versions",
       {{{ik("a", 3, ValueType::Delete), ""}, {ik("a", 1), "old"}, {ik("b", 2), "b"}}},
       kNoSnapshot,
       nullptr,
       {{"b", "b", 2}}},
      {"a snapshot below the delete shows the put",
       {{{ik("a", 3, ValueType::Delete), ""}, {ik("a", 1), "old"}, {ik("b", 2), "b"}}},
       2,
       nullptr,
       {{"a", "old", 1}, {"b", "b", 2}}},
      {"every version above the snapshot: the key is not shown, the next is",
       {{{ik("a", 8), "a8"}, {ik("a", 7), "a7"}, {ik("b", 2), "b"}}},
       5,
       nullptr,
       {{"b", "b", 2}}},
      {"ttl never expiring is shown without its prefix",
       {{{ik("t", 4, ValueType::PutWithTTL), with_expiry(0, "live")}}},
       kNoSnapshot,
       nullptr,
       {{"t", "live", 4}}},
      {"ttl in the future is shown",
       {{{ik("t", 4, ValueType::PutWithTTL), with_expiry(kNow + 1, "soon")}}},
       kNoSnapshot,
       nullptr,
       {{"t", "soon", 4}}},
      {"expired ttl hides the key and its older versions",
       {{{ik("t", 4, ValueType::PutWithTTL), with_expiry(kNow, "gone")}, {ik("t", 2), "older"}, {ik("u", 1), "u"}}},
       kNoSnapshot,
       nullptr,
       {{"u", "u", 1}}},
      {"a ttl value shorter than its prefix is shown whole",
       {{{ik("t", 4, ValueType::PutWithTTL), "12345"}}},
       kNoSnapshot,
       nullptr,
       {{"t", "12345", 4}}},
      {"three operands without an operator: the newest operand and its sequence",
       {{{ik("m", 9, ValueType::Merge), with_expiry(0, "c")},
         {ik("m", 7, ValueType::Merge), with_expiry(0, "b")},
         {ik("m", 5, ValueType::Merge), with_expiry(0, "a")}}},
       kNoSnapshot,
       nullptr,
       {{"m", "c", 9}}},
      {"operands over a put: full merge of the put and the operands newest first",
       {{{ik("m", 9, ValueType::Merge), with_expiry(0, "2")}, {ik("m", 7, ValueType::Merge), with_expiry(0, "1")}},
        {{ik("m", 3), "base"}, {ik("m", 2), "ignored"}}},
       kNoSnapshot,
       concat,
       {{"m", "base12", 9}}},
      {"operands without a base fold by partial merge",
       {{{ik("m", 9, ValueType::Merge), with_expiry(0, "2")}, {ik("m", 7, ValueType::Merge), with_expiry(0, "1")}}},
       kNoSnapshot,
       concat,
       {{"m", "12", 9}}},
      {"operands above a delete ignore everything below it",
       {{{ik("m", 9, ValueType::Merge), with_expiry(0, "x")}, {ik("m", 7, ValueType::Delete), ""}, {ik("m", 3), "b"}}},
       kNoSnapshot,
       concat,
       {{"m", "x", 9}}},
      {"an expired operand is dropped, an expired ttl base gives no base",
       {{{ik("m", 9, ValueType::Merge), with_expiry(0, "x")},
         {ik("m", 8, ValueType::Merge), with_expiry(kNow - 1, "dead")},
         {ik("m", 7, ValueType::PutWithTTL), with_expiry(kNow - 1, "base")}}},
       kNoSnapshot,
       concat,
       {{"m", "x", 9}}},
      {"operands above the snapshot are not folded",
       {{{ik("m", 9, ValueType::Merge), with_expiry(0, "new")}, {ik("m", 4, ValueType::Merge), with_expiry(0, "old")},
         {ik("m", 2), "b"}}},
       5,
       concat,
       {{"m", "bold", 4}}},
      {"the same internal key in two sources: the first source shows",
       {{{ik("k", 5), "memtable"}}, {{ik("k", 5), "table"}}},
       kNoSnapshot,
       nullptr,
       {{"k", "memtable", 5}}},
      {"a damaged key is skipped silently",
       {{{"bad", "x"}, {ik("k", 5), "v"}}},
       kNoSnapshot,
       nullptr,
       {{"k", "v", 5}}},
  };
  for (auto& tc : cases) {
    auto it = make(tc.sources, tc.snapshot, tc.merge);
    EXPECT_EQ(rows(*it), tc.expect) << tc.name;
  }
}

TEST(MergedDbIterator, SeekAndPositioning) {
  auto it = make({{{ik("a", 1), "a"}, {ik("c", 2, ValueType::Delete), ""}, {ik("c", 1), "c"}, {ik("d", 3), "d"}}},
                 kNoSnapshot);
  EXPECT_FALSE(it->valid());  // not positioned until a seek
  EXPECT_EQ(it->key(), "");
  it->seek("b");  // missing key: the next larger visible key (c is deleted)
  ASSERT_TRUE(it->valid());
  EXPECT_EQ(it->key(), "d");
  it->seek("a");
  EXPECT_EQ(it->key(), "a");
  it->next();
  EXPECT_EQ(it->key(), "d");
  it->next();
  EXPECT_FALSE(it->valid());
  it->next();  // stays past the end
  EXPECT_FALSE(it->valid());
  EXPECT_TRUE(it->status());
  it->seek("e");
  EXPECT_FALSE(it->valid());
}

}  // namespace
}  // namespace quorvane::db
