#include <gtest/gtest.h>

#include "metadata/state/metadata_state.h"
#include "metadata/test_bytes.h"

namespace quorvane::metadata::state {
namespace {

using testing::Bytes;
using testing::cat;
using testing::le;
using testing::raw;

Bytes text(std::string_view s) { return cat({le(s.size(), 8), raw(s)}); }

// The 18 fields of an empty state, with `override_at` replacing field i.
Bytes state_with(size_t field, const Bytes& value) {
  // widths of the 18 fields when empty: maps are an 8-byte count
  static constexpr int kWidth[18] = {8, 8, 8, 8, 8, 4, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  Bytes out;
  for (size_t i = 0; i < 18; ++i) out = cat({out, i == field ? value : Bytes(kWidth[i], 0)});
  return out;
}

std::string outcome(const Bytes& b) {
  auto r = MetadataState::decode_v1(b);
  return r ? "ok" : r.error().message;
}

const Bytes kTenant16{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(StateV1, EmptyStateIs140ZeroBytes) {
  const Bytes empty(140, 0);
  EXPECT_EQ(state_with(99, {}), empty);
  auto s = MetadataState::decode_v1(empty);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_TRUE(s->encoded_equal(MetadataState{}));
  for (size_t extra : {1u, 1000u}) {
    Bytes longer = empty;
    longer.resize(140 + extra, 0xab);
    auto t = MetadataState::decode_v1(longer);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->encoded_equal(MetadataState{}));
  }
  for (size_t n = 0; n < 140; ++n) {
    EXPECT_EQ(outcome(Bytes(n, 0)), "unexpected end of input") << n;
  }
}

TEST(StateV1, RecordSizes) {
  // CfMetadata with three empty texts: 8 + 4 + 0 + 8 + 1 + 8 + 8 = 37 bytes.
  const Bytes cf = cat({text(""), le(7, 4), le(1700000000, 8), le(255, 1), text(""), text("")});
  ASSERT_EQ(cf.size(), 37u);
  Bytes payload = state_with(1, cat({le(1, 8), text("k"), cf}));
  auto s = MetadataState::decode_v1(payload);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  const CfMetadata& got = s->column_families.at("k");
  EXPECT_EQ(got.cf_id, 7u);
  EXPECT_EQ(got.created_at, 1700000000u);
  EXPECT_EQ(got.cf_type, 255);  // any byte is kept
  EXPECT_EQ(outcome(Bytes(payload.begin(), payload.end() - 1)), "unexpected end of input");

  // NamespaceMeta with an empty name: 8 + (8 + 16) + 4 + 8 = 44 bytes.
  const Bytes ns = cat({text(""), le(16, 8), kTenant16, le(3, 4), le(9, 8)});
  ASSERT_EQ(ns.size(), 44u);
  s = MetadataState::decode_v1(state_with(9, cat({le(1, 8), text(""), ns})));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->namespaces.at("").options.max_databases, 3u);
  EXPECT_EQ(s->namespaces.at("").tenant_id.bytes[15], 15);

  // ShardInfo with a one-byte cf, empty keys, one replica, no learners: 77 bytes.
  auto shard = [](uint32_t status) {
    return cat({le(5, 8), text("c"), le(0, 8), le(0, 8), le(2, 8), le(1, 8), le(2, 8), le(0, 8), le(status, 4),
                le(6, 8)});
  };
  ASSERT_EQ(shard(0).size(), 77u);
  s = MetadataState::decode_v1(state_with(0, cat({le(1, 8), le(5, 8), shard(4)})));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->shards.at(5), (ShardInfo{5, "c", {}, {}, 2, {2}, {}, ShardStatus::Recovering, 6}));
  EXPECT_EQ(outcome(state_with(0, cat({le(1, 8), le(5, 8), shard(5)}))),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
}

TEST(StateV1, ReaderCases) {
  auto grant = [](const Bytes& tenant, uint8_t tag) {
    return cat({text("a"), text("t"), tenant, le(1, 8), le(16, 8), kTenant16, {tag}, tag == 1 ? le(9, 8) : Bytes{}});
  };
  auto grants_field = [&](const Bytes& tenant, uint8_t tag) {
    return state_with(13, cat({le(1, 8), le(16, 8), kTenant16, text("a"), le(1, 8), grant(tenant, tag)}));
  };
  auto graph = [](uint8_t distributed, uint8_t metric_tag) {
    return cat({text("g"), le(0, 8), le(3, 4), le(0, 4), le(32, 2), le(0, 8), le(0, 8), le(2, 4), le(0, 4),
                {distributed}, le(0, 8), {metric_tag}, metric_tag == 1 ? le(1, 4) : Bytes{}, text(""), le(0, 8),
                text(""), {0}});
  };
  auto graphs_field = [&](uint8_t distributed, uint8_t metric_tag) {
    return state_with(12, cat({le(1, 8), text("g"), graph(distributed, metric_tag)}));
  };
  struct Case {
    const char* what;
    Bytes input;
    std::string want;
  };
  const Case cases[] = {
      {"grant", grants_field(cat({le(16, 8), kTenant16}), 1), "ok"},
      {"grant tag 2", grants_field(cat({le(16, 8), kTenant16}), 2), "invalid tag 2 for an optional value"},
      {"tenant of 15", grants_field(cat({le(15, 8), Bytes(15, 1)}), 0),
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"tenant of 17", grants_field(cat({le(17, 8), Bytes(17, 1)}), 0),
       "UUID parsing failed: invalid length: expected 16 bytes, found 17"},
      {"graph", graphs_field(1, 1), "ok"},
      {"distributed 2", graphs_field(2, 0), "invalid boolean 2"},
      {"metric tag 2", graphs_field(0, 2), "invalid tag 2 for an optional value"},
      {"huge map count", cat({le(~uint64_t{0}, 8), le(1, 8)}), "unexpected end of input"},
      {"huge text length", state_with(1, cat({le(1, 8), le(~uint64_t{0} - 3, 8)})), "unexpected end of input"},
      {"invalid utf8", state_with(2, cat({le(1, 8), le(1, 4), le(1, 8), {0xff}})), "invalid UTF-8 in text"},
      {"branch status 3",
       state_with(14, cat({le(1, 8), le(1, 8), le(1, 8), le(0, 8), le(0, 8), le(0, 8), le(3, 4), text(""), text("")})),
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.what;

  auto s = MetadataState::decode_v1(grants_field(cat({le(16, 8), kTenant16}), 1));
  ASSERT_TRUE(s.has_value());
  const auto& list = s->agent_team_grants.begin()->second;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].revoked_at, std::optional<uint64_t>(9));
  s = MetadataState::decode_v1(graphs_field(1, 1));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->graph_indexes.at("g").metric, DistanceMetric::Cosine);
  EXPECT_TRUE(s->graph_indexes.at("g").distributed);
  EXPECT_EQ(s->graph_indexes.at("g").index_type, GraphIndexType::SpFreshIndexLsm);
}

TEST(StateV1, RepeatedShardIdKeepsTheLastEntry) {
  auto shard = [](std::string_view cf) {
    return cat({le(5, 8), text(cf), le(0, 8), le(0, 8), le(0, 8), le(0, 8), le(0, 8), le(0, 4), le(0, 8)});
  };
  auto s = MetadataState::decode_v1(state_with(0, cat({le(2, 8), le(5, 8), shard("a"), le(5, 8), shard("b")})));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->shards.size(), 1u);
  EXPECT_EQ(s->shards.at(5).cf, "b");
}

}  // namespace
}  // namespace quorvane::metadata::state
