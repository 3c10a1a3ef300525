#include "engine/vector/graph/edge_merge.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::engine::vector::graph {
namespace {

using Ids = std::vector<uint64_t>;

const std::string kKey(1, '\x01');  // a role-1 key of the default family

std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Operands in the order they were written (oldest first), handed to the
// operator newest first as the store does.
Ids merge(const EdgeMergeOperator& op, std::optional<Ids> existing, std::vector<std::string> written,
          const std::string& key = kKey) {
  std::vector<std::string> newest_first(written.rbegin(), written.rend());
  std::optional<std::string> base;
  if (existing) base = encode_neighbour_list(*existing);
  std::optional<std::string_view> base_view;
  if (base) base_view = *base;
  auto out = op.full_merge(key, base_view, newest_first);
  EXPECT_TRUE(out.has_value());
  return decode_neighbour_list(*out);
}

TEST(EdgeMergeTest, FixtureTable) {
  struct Case {
    const char* name;
    std::optional<Ids> existing;
    std::vector<std::string> operands;  // oldest first
    uint64_t cap;
    Ids want;
  };
  const Case cases[] = {
      {"adds onto nothing", std::nullopt, {cat({edge_add_operand(7), edge_add_operand(9)})}, 0, {7, 9}},
      {"remove then add keeps the place", Ids{1, 2, 3}, {edge_remove_operand(2), edge_add_operand(2)}, 0, {1, 2, 3}},
      {"removes", Ids{1, 2, 3}, {cat({edge_remove_operand(2), edge_remove_operand(5)})}, 0, {1, 3}},
      {"cap keeps unweighted first",
       Ids{1, 2},
       {cat({edge_add_weighted_operand(10, 0.5f), edge_add_weighted_operand(11, 0.1f), edge_add_operand(12)})},
       3,
       {1, 2, 12}},
      {"cap ranks weighted by weight",
       Ids{1},
       {cat({edge_add_weighted_operand(10, 0.5f), edge_add_weighted_operand(11, 0.1f),
             edge_add_weighted_operand(12, 0.3f)})},
       3,
       {1, 11, 12}},
      {"smallest weight of a repeated id",
       Ids{},
       {cat({edge_add_weighted_operand(5, 0.9f), edge_add_weighted_operand(6, 0.5f)}),
        edge_add_weighted_operand(5, 0.2f)},
       1,
       {5}},
      {"infinite weight counts as unweighted",
       Ids{},
       {cat({edge_add_weighted_operand(5, 0.1f), edge_add_weighted_operand(6, std::numeric_limits<float>::infinity())})},
       1,
       {6}},
      {"nan weight counts as unweighted",
       Ids{},
       {cat({edge_add_weighted_operand(5, 0.1f), edge_add_weighted_operand(6, std::numeric_limits<float>::quiet_NaN())})},
       1,
       {6}},
      {"unknown type ends the operand",
       Ids{},
       {cat({edge_add_operand(1), edge_add_operand(2), std::string(1, '\x04'), edge_add_operand(3)})},
       0,
       {1, 2}},
      {"truncated record ends the operand", Ids{}, {cat({edge_add_operand(1), edge_add_operand(2).substr(0, 5)})}, 0, {1}},
      {"cap 0 never prunes", Ids{1, 2, 3}, {cat({edge_add_operand(4), edge_add_operand(5)})}, 0, {1, 2, 3, 4, 5}},
      {"adds append in write order", Ids{}, {edge_add_operand(3), edge_add_operand(1), edge_add_operand(2)}, 0, {3, 1, 2}},
  };
  for (const auto& c : cases) {
    EdgeMergeOperator op(c.cap);
    EXPECT_EQ(merge(op, c.existing, c.operands), c.want) << c.name;
  }
}

TEST(EdgeMergeTest, StoredListIsReadLeniently) {
  EXPECT_TRUE(decode_neighbour_list(std::string("\x05\x00\x00", 3)).empty());
  std::string five = encode_neighbour_list({8, 9});
  five[0] = 5;  // count says 5, two ids present
  EXPECT_EQ(decode_neighbour_list(five), (Ids{8, 9}));
  EXPECT_EQ(encode_neighbour_list({1}), std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_EQ(edge_add_weighted_operand(2, 1.0f), std::string("\x03\x02\0\0\0\0\0\0\0\x00\x00\x80\x3f", 13));
  EXPECT_EQ(edge_remove_operand(258), std::string("\x02\x02\x01\0\0\0\0\0\0", 9));
}

TEST(EdgeMergeTest, KeyEligibilityAndFamilyCaps) {
  EdgeMergeOperator op(2);
  op.set_family_cap(7, 1);
  const std::string fam7("\xFE\x00\x00\x00\x07\x01node", 10);
  const std::string fam8("\xFE\x00\x00\x00\x08\x01node", 10);
  const std::string role2("\xFE\x00\x00\x00\x07\x02node", 10);
  const std::string ops = cat({edge_add_operand(1), edge_add_operand(2), edge_add_operand(3)});
  EXPECT_EQ(merge(op, std::nullopt, {ops}, fam7), (Ids{1}));
  EXPECT_EQ(merge(op, std::nullopt, {ops}, fam8), (Ids{1, 2}));  // default cap
  EXPECT_EQ(merge(op, std::nullopt, {ops}, kKey), (Ids{1, 2}));
  // Not eligible: the existing value comes back unchanged, operands are lost.
  const std::string existing = encode_neighbour_list({4});
  EXPECT_EQ(op.full_merge(role2, existing, {ops}), existing);
  EXPECT_EQ(op.full_merge(role2, std::nullopt, {ops}), std::nullopt);
  EXPECT_EQ(op.partial_merge(role2, "a", "b"), std::nullopt);
  EXPECT_EQ(op.partial_merge(std::string("\xFE\x00\x00\x00\x07", 5), "a", "b"), std::nullopt);

  auto fixed = EdgeMergeOperator::fixed(32);
  fixed->set_family_cap(0, 1);  // no effect on the fixed form
  std::string causal = std::string(8, 'r') + std::string(1, '\x23') + "x";
  std::string other = std::string(8, 'r') + std::string(1, '\x01') + "x";
  EXPECT_EQ(merge(*fixed, std::nullopt, {ops}, causal), (Ids{1, 2, 3}));
  EXPECT_EQ(fixed->full_merge(other, std::nullopt, {ops}), std::nullopt);
  EXPECT_EQ(fixed->cap_for(std::string(8, 'r') + std::string(1, '\x24')), 32u);
  EXPECT_EQ(fixed->cap_for(std::string(8, 'r')), std::nullopt);
}

TEST(EdgeMergeTest, PartialMergesFoldLikeOneFullMerge) {
  // Written oldest first: add 1, add 2, remove 1, add 3. The store may fold
  // adjacent operands (newest first) with partial_merge before the full
  // merge; the result must not depend on it.
  EdgeMergeOperator op(0);
  const std::vector<std::string> written{edge_add_operand(5), edge_add_operand(6), edge_remove_operand(9),
                                         edge_add_operand(7)};
  const Ids base{9, 1};
  const Ids direct = merge(op, base, written);
  EXPECT_EQ(direct, (Ids{1, 5, 6, 7}));
  // Fold the newest first list pairwise: acc = partial(newer=acc, older=next).
  std::vector<std::string> newest_first(written.rbegin(), written.rend());
  std::string acc = newest_first[0];
  for (size_t i = 1; i < newest_first.size(); ++i) acc = *op.partial_merge(kKey, acc, newest_first[i]);
  EXPECT_EQ(acc, written[0] + written[1] + written[2] + written[3]);
  const std::string base_bytes = encode_neighbour_list(base);
  EXPECT_EQ(decode_neighbour_list(*op.full_merge(kKey, base_bytes, {acc})), direct);
}

}  // namespace
}  // namespace quorvane::engine::vector::graph
