#include "metadata/state/msgpack_codec.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "metadata/state/metadata_state.h"
#include "metadata/test_bytes.h"

namespace quorvane::metadata::state {
namespace {

using testing::Bytes;
using testing::cat;
using testing::fs;
using testing::hex;
using testing::raw;

const Uuid kTenant{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
const Bytes kTenantBin = cat({{0xc4, 0x10}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                                             0xcc, 0xdd, 0xee, 0xff}});
const Bytes kCreated1700000000{0xce, 0x65, 0x53, 0xf1, 0x00};
const Bytes kMillis1700000000000{0xcf, 0x00, 0x00, 0x01, 0x8b, 0xcf, 0xe5, 0x68, 0x00};

template <class R>
void expect_fixture(const R& rec, const Bytes& want, size_t size) {
  ASSERT_EQ(want.size(), size) << "fixture itself is wrong";
  Bytes got = encode_msgpack(rec);
  EXPECT_EQ(hex(got), hex(want));
  auto back = decode_msgpack<R>(want);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(*back == rec);
}

// The error text of decoding `bytes` as R, or "ok".
template <class R>
std::string outcome(const Bytes& bytes) {
  auto r = decode_msgpack<R>(bytes);
  return r ? "ok" : r.error().message;
}

template <class R>
R decoded(const Bytes& bytes) {
  auto r = decode_msgpack<R>(bytes);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or(R{});
}

// ------------------------------------------------------------ worked examples

TEST(MsgpackRecords, WorkedExamplesAreWrittenAndReadByteForByte) {
  expect_fixture(CfMetadata{"cf_user", 7, {}, 1700000000, 1, "default", "default"},
                 cat({{0x87}, fs("name"), fs("cf_user"), fs("cf_id"), {0x07}, fs("options"), {0x80},
                      fs("created_at"), kCreated1700000000, fs("cf_type"), {0x01}, fs("namespace"), fs("default"),
                      fs("database"), fs("default")}),
                 90);
  expect_fixture(NamespaceMeta{"team-a", kTenant, {0}, 1700000000},
                 cat({{0x84}, fs("name"), fs("team-a"), fs("tenant_id"), kTenantBin, fs("options"), {0x81},
                      fs("max_databases"), {0x00}, fs("created_at"), kCreated1700000000}),
                 81);
  expect_fixture(DatabaseMeta{"team-a", "notes", {8}, 1700000000},
                 cat({{0x84}, fs("namespace"), fs("team-a"), fs("name"), fs("notes"), fs("options"), {0x81},
                      {0xb2}, raw("max_vector_indexes"), {0x08}, fs("created_at"), kCreated1700000000}),
                 74);
  expect_fixture(ShardInfo{7, "cf_user", {}, {0x6d}, 1, {1}, {}, ShardStatus::Normal, 3},
                 cat({{0x89}, fs("id"), {0x07}, fs("cf"), fs("cf_user"), fs("start_key"), {0x90}, fs("end_key"),
                      {0x91, 0x6d}, fs("leader_node"), {0x01}, fs("replicas"), {0x91, 0x01}, fs("learners"), {0x90},
                      fs("status"), fs("Normal"), fs("epoch"), {0x03}}),
                 92);
  expect_fixture(AgentTeamGrant{"a1", "t1", kTenant, 1700000000000, Uuid{}, std::nullopt},
                 cat({{0x86}, fs("agent_id"), fs("a1"), fs("team_id"), fs("t1"), fs("tenant_id"), kTenantBin,
                      fs("granted_at"), kMillis1700000000000, fs("granted_by"), {0xc4, 0x10}, Bytes(16, 0x00),
                      fs("revoked_at"), {0xc0}}),
                 113);
  expect_fixture(BranchMeta{2, 1, 500, 1700000000000, BranchStatus::Active, "try-b", ""},
                 cat({{0x87}, fs("id"), {0x02}, fs("parent_id"), {0x01}, {0xb3}, raw("parent_snapshot_seq"),
                      {0xcd, 0x01, 0xf4}, fs("created_at"), kMillis1700000000000, fs("status"), fs("Active"),
                      fs("label"), fs("try-b"), fs("owner"), {0xa0}}),
                 92);
  expect_fixture(NodeInfo{3, "a:1", "a:2"},
                 Bytes{0x83, 0xA7, 0x6E, 0x6F, 0x64, 0x65, 0x5F, 0x69, 0x64, 0x03, 0xA9, 0x64, 0x61,
                       0x74, 0x61, 0x5F, 0x61, 0x64, 0x64, 0x72, 0xA3, 0x61, 0x3A, 0x31, 0xA9, 0x72,
                       0x61, 0x66, 0x74, 0x5F, 0x61, 0x64, 0x64, 0x72, 0xA3, 0x61, 0x3A, 0x32},
                 38);
}

TEST(MsgpackRecords, IndexAndWatchRecordsSpellOutEveryField) {
  GraphIndexMeta g;
  g.index_name = "g";
  g.node_ids = {1};
  Bytes enc = encode_msgpack(g);
  ASSERT_GE(enc.size(), 3u);
  EXPECT_EQ(hex(Bytes(enc.begin(), enc.begin() + 3)), hex({0xde, 0x00, 0x10}));
  // metric and shared_sub absent: nil; the last entry is "shared_sub" nil.
  Bytes tail = cat({fs("shared_sub"), {0xc0}});
  EXPECT_EQ(hex(Bytes(enc.end() - tail.size(), enc.end())), hex(tail));

  VectorIndexMeta v;
  v.index_name = "v";
  v.coarse_centroids = {1.0f};
  enc = encode_msgpack(v);
  EXPECT_EQ(enc[0], 0x8a);
  Bytes centroids = cat({fs("coarse_centroids"), {0x91, 0xca, 0x3f, 0x80, 0x00, 0x00}});
  EXPECT_NE(std::search(enc.begin(), enc.end(), centroids.begin(), centroids.end()), enc.end());

  WatchMeta w{9, "ag", "prefix", 4, {0x00, 0xff}, {300}};
  EXPECT_EQ(hex(encode_msgpack(w)),
            hex(cat({{0x86}, fs("watch_id"), {0x09}, fs("agent_id"), fs("ag"), fs("kind"), fs("prefix"), fs("cf"),
                     {0x04}, fs("target"), {0x92, 0x00, 0xcc, 0xff}, fs("target_shards"), {0x91, 0xcd, 0x01, 0x2c}})));
}

// ------------------------------------------------------------ the state

Bytes empty_state_bytes() {
  Bytes out{0xde, 0x00, 0x12};
  const char* maps[] = {"shards", "column_families", "cf_id_to_name", "nodes"};
  for (const char* m : maps) out = cat({out, fs(m), {0x80}});
  out = cat({out, fs("next_shard_id"), {0x00}, fs("next_cf_id"), {0x00}, fs("reserved_cf_ids"), {0x80},
             fs("shard_lineage"), {0x80}, fs("registry_epoch"), {0x00}, fs("namespaces"), {0x80}, fs("databases"),
             {0x80}, fs("vector_indexes"), {0x80}, fs("graph_indexes"), {0x80}, fs("agent_team_grants"), {0x80},
             fs("branches"), {0x80}, fs("next_branch_id"), {0x00}, fs("watches"), {0x80}, fs("next_watch_id"),
             {0x00}});
  return out;
}

TEST(MsgpackState, EmptyStateFixture) {
  const Bytes want = empty_state_bytes();
  EXPECT_EQ(hex(MetadataState{}.serialize()), hex(want));
  auto back = MetadataState::deserialize(want);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->encoded_equal(MetadataState{}));
}

TEST(MsgpackState, NodeEntryAndShardKeyBytes) {
  MetadataState s;
  s.nodes[7] = NodeInfo{7, "h:1", "h:2"};
  s.shards[300] = ShardInfo{300, "c", {0x00, 0xff}, {}, 300, {300}, {}, ShardStatus::Normal, 0};
  Bytes enc = s.serialize();
  Bytes node = cat({fs("nodes"), {0x81, 0x07, 0x83}, fs("node_id"), {0x07}, fs("data_addr"), fs("h:1"),
                    fs("raft_addr"), fs("h:2")});
  EXPECT_NE(std::search(enc.begin(), enc.end(), node.begin(), node.end()), enc.end());
  Bytes shard = cat({fs("shards"), {0x81, 0xcd, 0x01, 0x2c, 0x89}, fs("id"), {0xcd, 0x01, 0x2c}, fs("cf"), fs("c"),
                     fs("start_key"), {0x92, 0x00, 0xcc, 0xff}, fs("end_key"), {0x90}, fs("leader_node"),
                     {0xcd, 0x01, 0x2c}, fs("replicas"), {0x91, 0xcd, 0x01, 0x2c}});
  EXPECT_NE(std::search(enc.begin(), enc.end(), shard.begin(), shard.end()), enc.end());

  // The same key given as binary reads the same state.
  Bytes as_bin = enc;
  Bytes from{0x92, 0x00, 0xcc, 0xff};
  auto at = std::search(as_bin.begin(), as_bin.end(), from.begin(), from.end());
  ASSERT_NE(at, as_bin.end());
  at = as_bin.erase(at, at + from.size());
  as_bin.insert(at, {0xc4, 0x02, 0x00, 0xff});
  auto back = MetadataState::deserialize(as_bin);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->encoded_equal(s));
}

TEST(MsgpackState, InitialStateRoundTrips) {
  MetadataState s = MetadataState::initial();
  auto back = MetadataState::deserialize(s.serialize());
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->encoded_equal(s));
  EXPECT_EQ(back->cf_id_to_name.at(1), "cf_user");
  EXPECT_EQ(back->next_cf_id, 256u);
}

// A state map with the given entries (the keys already encoded).
Bytes state_map(std::initializer_list<Bytes> entries, size_t count) {
  Bytes out{0xde, 0x00, static_cast<uint8_t>(count)};
  for (const auto& e : entries) out = cat({out, e});
  return out;
}

const Bytes kRequired = cat({fs("shards"), {0x80}, fs("column_families"), {0x80}, fs("cf_id_to_name"), {0x80},
                             fs("nodes"), {0x80}, fs("next_shard_id"), {0x05}, fs("vector_indexes"), {0x80}});

TEST(MsgpackState, ReaderCases) {
  struct Case {
    const char* what;
    Bytes input;
    std::string want;  // "ok" or the error text
  };
  Bytes deep = cat({kRequired, fs("x")});
  const Case cases[] = {
      {"only required fields", state_map({kRequired}, 6), "ok"},
      {"misspelt key skipped", state_map({kRequired, fs("agent_team_grant"), {0x81, 0x01, 0x02}}, 7), "ok"},
      {"missing vector_indexes",
       state_map({fs("shards"), {0x80}, fs("column_families"), {0x80}, fs("cf_id_to_name"), {0x80}, fs("nodes"),
                  {0x80}, fs("next_shard_id"), {0x05}},
                 5),
       "missing field `vector_indexes`"},
      {"missing shards and nodes",
       state_map({fs("column_families"), {0x80}, fs("cf_id_to_name"), {0x80}, fs("next_shard_id"), {0x05},
                  fs("vector_indexes"), {0x80}},
                 4),
       "missing field `shards`"},
      {"nodes twice", state_map({kRequired, fs("nodes"), {0x80}}, 7), "duplicate field `nodes`"},
      {"signed key", state_map({kRequired, {0xd0, 0x05}, {0x01}}, 7),
       "invalid type: integer `5`, expected field identifier"},
      {"nil key", state_map({kRequired, {0xc0}, {0x01}}, 7), "invalid type: unit value, expected field identifier"},
      {"positional key 200 skipped", state_map({kRequired, {0xcc, 0xc8}, {0x93, 0x01, 0x02, 0x03}}, 7), "ok"},
      {"array of 12", cat({{0x9c, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80, 0x80}}), "ok"},
      {"array of 11", cat({{0x9b, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80}}),
       "invalid length 11, expected struct MetadataState with 18 elements"},
      {"array of 3", Bytes{0x93, 0x80, 0x80, 0x80},
       "invalid length 3, expected struct MetadataState with 18 elements"},
      {"array of 19", cat({{0xdc, 0x00, 0x13}, Bytes{0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80,
                                                      0x80, 0x80, 0x80, 0x80, 0x00, 0x80, 0x00, 0x00}}),
       "array had incorrect length, expected 18"},
      {"empty binary", Bytes{0xc4, 0x00}, "invalid length 0, expected struct MetadataState with 18 elements"},
      {"binary", Bytes{0xc4, 0x01, 0x00}, "invalid type: integer `0`, expected a map"},
      {"nil", Bytes{0xc0}, "invalid type: unit value, expected struct MetadataState"},
      {"string", fs("x"), "invalid type: string \"x\", expected struct MetadataState"},
      {"map field given a list", state_map({kRequired, fs("branches"), {0x90}}, 7),
       "invalid type: sequence, expected a map"},
      {"next_cf_id too large", state_map({kRequired, fs("next_cf_id"), {0xcf, 0, 0, 0, 1, 0, 0, 0, 0}}, 7),
       "invalid value: integer `4294967296`, expected u32"},
      {"u64 key in signed form", state_map({kRequired, fs("branches"), {0x81, 0xd0, 0x05}, fs("x")}, 7),
       "invalid type: string \"x\", expected struct BranchMeta"},
      {"negative u64 key", state_map({kRequired, fs("shard_lineage"), {0x81, 0xff, 0x92, 0x01, 0x02}}, 7),
       "invalid value: integer `-1`, expected u64"},
      {"pair too short", state_map({kRequired, fs("shard_lineage"), {0x81, 0x01, 0x91, 0x01}}, 7),
       "invalid length 1, expected a tuple of size 2"},
      {"pair too long", state_map({kRequired, fs("shard_lineage"), {0x81, 0x01, 0x93, 0x01, 0x02, 0x03}}, 7),
       "array had incorrect length, expected 2"},
      {"reserved marker", Bytes{0xc1}, "wrong msgpack marker Reserved"},
      {"empty input", Bytes{}, "IO error while reading marker: failed to fill whole buffer"},
      {"huge map header then nothing", Bytes{0xdf, 0xff, 0xff, 0xff, 0xff},
       "IO error while reading marker: failed to fill whole buffer"},
      {"huge shards map then nothing", cat({{0xde, 0x00, 0x12}, fs("shards"), {0xdf, 0xff, 0xff, 0xff, 0xff}}),
       "IO error while reading marker: failed to fill whole buffer"},
      {"huge string length", cat({{0xde, 0x00, 0x12}, {0xdb, 0xff, 0xff, 0xff, 0xff, 0x61}}),
       "IO error while reading data: failed to fill whole buffer"},
      {"ext value of an unknown key skipped", state_map({kRequired, fs("x"), {0xd4, 0x01, 0x02}}, 7), "ok"},
      {"ext for a counter", state_map({kRequired, fs("next_watch_id"), {0xd4, 0x01, 0x02}}, 7),
       "invalid type: newtype struct, expected u64"},
      {"invalid utf8 text", state_map({kRequired, fs("cf_id_to_name"), {0x81, 0x01, 0xa1, 0xff}}, 7),
       "duplicate field `cf_id_to_name`"},
      {"invalid utf8 value",
       state_map({fs("shards"), {0x80}, fs("column_families"), {0x80}, fs("cf_id_to_name"), {0x81, 0x01, 0xa2, 0x61,
                                                                                              0xff}},
                 3),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<MetadataState>(c.input), c.want) << c.what;
  }
}

TEST(MsgpackState, PositionalKeysReadLikeNames) {
  Bytes by_position{0xde, 0x00, 0x12};
  const Bytes values[] = {{0x80}, {0x80}, {0x80}, {0x80}, {0x09}, {0xcc, 0xc8}, {0x80}, {0x80}, {0x04},
                          {0x80}, {0x80}, {0x80}, {0x80}, {0x80}, {0x80}, {0x03}, {0x80}, {0x02}};
  for (uint8_t i = 0; i < 18; ++i) by_position = cat({by_position, {i}, values[i]});
  auto s = decoded<MetadataState>(by_position);
  EXPECT_EQ(s.next_shard_id, 9u);
  EXPECT_EQ(s.next_cf_id, 200u);
  EXPECT_EQ(s.registry_epoch, 4u);
  EXPECT_EQ(s.next_branch_id, 3u);
  EXPECT_EQ(s.next_watch_id, 2u);
  // 0x05 and 0xcc 0x05 both select next_cf_id.
  EXPECT_EQ(decoded<MetadataState>(state_map({kRequired, {0x05}, {0x07}}, 7)).next_cf_id, 7u);
  EXPECT_EQ(decoded<MetadataState>(state_map({kRequired, {0xcc, 0x05}, {0x07}}, 7)).next_cf_id, 7u);
}

TEST(MsgpackState, RepeatedShardIdKeepsTheLaterEntry) {
  ShardInfo a{1, "a", {}, {}, 0, {}, {}, ShardStatus::Normal, 0};
  ShardInfo b{1, "b", {}, {}, 0, {}, {}, ShardStatus::Normal, 0};
  Bytes in = state_map({kRequired, fs("x"), {0x80}}, 7);
  // Replace the empty shards map by a 2-entry map with key 1 twice.
  Bytes shards = cat({fs("shards"), {0x82, 0x01}, encode_msgpack(a), {0x01}, encode_msgpack(b)});
  Bytes body = cat({{0xde, 0x00, 0x06}, shards, fs("column_families"), {0x80}, fs("cf_id_to_name"), {0x80},
                    fs("nodes"), {0x80}, fs("next_shard_id"), {0x05}, fs("vector_indexes"), {0x80}});
  auto s = decoded<MetadataState>(body);
  ASSERT_EQ(s.shards.size(), 1u);
  EXPECT_EQ(s.shards.at(1).cf, "b");
  EXPECT_TRUE(s.shard_range_index.empty());
  s.rebuild_shard_range_index();
  EXPECT_EQ(s.shard_range_index.size(), 1u);
}

TEST(MsgpackState, TruncationFailsAndTrailingBytesAreIgnored) {
  MetadataState s = MetadataState::initial();
  s.shards[4] = ShardInfo{4, "cf_user", {1, 2}, {}, 1, {1, 2}, {2}, ShardStatus::Merging, 9};
  s.agent_team_grants[{kTenant, "a"}] = {AgentTeamGrant{"a", "t", kTenant, 5, Uuid{}, 6}};
  const Bytes full = s.serialize();
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = MetadataState::deserialize(std::span(full.data(), n));
    ASSERT_FALSE(r.has_value()) << "prefix " << n;
    EXPECT_TRUE(r.error().message.starts_with("IO error while reading ")) << r.error().message;
  }
  Bytes longer = cat({full, {0xc1, 0xff, 0x00}});
  auto r = MetadataState::deserialize(longer);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->encoded_equal(s));
}

TEST(MsgpackState, DepthLimit) {
  auto nested = [](size_t arrays) {
    Bytes v(arrays, 0x91);
    v.push_back(0x00);
    return state_map({kRequired, fs("x"), v}, 7);
  };
  // The state map is the first level: 1022 more arrays make 1023 levels.
  EXPECT_EQ(outcome<MetadataState>(nested(1022)), "ok");
  EXPECT_EQ(outcome<MetadataState>(nested(1023)), "depth limit exceeded");
}

// ------------------------------------------------------------ record reader cases

const Bytes kCfCore = cat({fs("name"), fs("cf_user"), fs("cf_id"), {0x07}, fs("options"), {0x80}, fs("created_at"),
                           kCreated1700000000});

TEST(MsgpackRecords, CfMetadataReaderCases) {
  auto cf_map = [](std::initializer_list<Bytes> extra, size_t n) {
    Bytes out{static_cast<uint8_t>(0x80 | n)};
    for (const auto& e : extra) out = cat({out, e});
    return out;
  };
  auto with_options = [&](const Bytes& options) {
    return cf_map({fs("name"), fs("cf_user"), fs("cf_id"), {0x07}, fs("options"), options, fs("created_at"), {0x01}},
                  4);
  };
  auto with_type = [&](const Bytes& type) { return cf_map({kCfCore, fs("cf_type"), type}, 5); };
  const Bytes array4 = cat({{0x94}, fs("cf_user"), {0x07, 0x90}, kCreated1700000000});
  struct Case {
    const char* what;
    Bytes input;
    std::string want;
  };
  const Case cases[] = {
      {"defaults", cf_map({kCfCore}, 4), "ok"},
      {"no options", cf_map({fs("name"), fs("x"), fs("cf_id"), {0x07}, fs("created_at"), {0x01}}, 3),
       "missing field `options`"},
      {"options 0x80", with_options({0x80}), "ok"},
      {"options 0x90", with_options({0x90}), "ok"},
      {"options empty bin", with_options({0xc4, 0x00}), "ok"},
      {"options any bin", with_options({0xc4, 0x02, 0x01, 0x02}), "ok"},
      {"options map with text keys", with_options(cat({{0x82}, fs("a"), {0x93, 0xc0, 0xc3, 0x01}, fs("b"), {0x80}})),
       "ok"},
      {"options non-empty array", with_options({0x91, 0x01}), "array had incorrect length, expected 0"},
      {"options nil", with_options({0xc0}), "invalid type: unit value, expected struct CfOptions"},
      {"cf_type 300", with_type({0xcd, 0x01, 0x2c}), "invalid value: integer `300`, expected u8"},
      {"cf_type -1", with_type({0xff}), "invalid value: integer `-1`, expected u8"},
      {"cf_id as string", cf_map({fs("cf_id"), fs("7")}, 1), "invalid type: string \"7\", expected u32"},
      {"cf_id as float", cf_map({fs("cf_id"), {0xca, 0x3f, 0x80, 0, 0}}, 1),
       "invalid type: floating point `1.0`, expected u32"},
      {"name twice", cf_map({fs("name"), fs("a"), fs("name"), fs("a")}, 2), "duplicate field `name`"},
      {"positional name twice", cf_map({fs("name"), fs("a"), {0x00}, fs("a")}, 2), "duplicate field `name`"},
      {"binary key names a field", cf_map({{0xc4, 0x04}, raw("name"), fs("a"), {0x00}, fs("a")}, 2),
       "duplicate field `name`"},
      {"array of 4", array4, "ok"},
      {"array of 3", cat({{0x93}, fs("cf_user"), {0x07, 0x90}}),
       "invalid length 3, expected struct CfMetadata with 7 elements"},
      {"array of 8", cat({{0x98}, fs("a"), {0x07, 0x90, 0x01, 0x01}, fs("n"), fs("d"), {0xc0}}),
       "array had incorrect length, expected 7"},
      {"bool", Bytes{0xc3}, "invalid type: boolean `true`, expected struct CfMetadata"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<CfMetadata>(c.input), c.want) << c.what;

  CfMetadata d = decoded<CfMetadata>(cf_map({kCfCore}, 4));
  EXPECT_EQ(d.cf_type, 1);
  EXPECT_EQ(d.namespace_name, "");
  EXPECT_EQ(d.database, "");
  EXPECT_EQ(decoded<CfMetadata>(with_type({0x09})).cf_type, 9);
  EXPECT_EQ(decoded<CfMetadata>(with_type({0xd0, 0x02})).cf_type, 2);
  EXPECT_EQ(decoded<CfMetadata>(array4), (CfMetadata{"cf_user", 7, {}, 1700000000, 1, "", ""}));
}

TEST(MsgpackRecords, NamespaceAndDatabaseReaderCases) {
  const Bytes ns_core = cat({fs("name"), fs("n"), fs("tenant_id"), kTenantBin, fs("created_at"), {0x01}});
  auto ns_with_options = [&](const Bytes& options) { return cat({{0x84}, ns_core, fs("options"), options}); };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"ns array of 2", [] { return outcome<NamespaceMeta>(cat({{0x92}, fs("n"), kTenantBin})); },
       "invalid length 3, expected struct NamespaceMeta with 4 elements"},
      {"db array of 2", [] { return outcome<DatabaseMeta>(cat({{0x92}, fs("n"), fs("d")})); },
       "invalid length 3, expected struct DatabaseMeta with 4 elements"},
      {"ns array of 5",
       [] { return outcome<NamespaceMeta>(cat({{0x95}, fs("n"), kTenantBin, {0x90, 0x01, 0x01}})); },
       "array had incorrect length, expected 4"},
      {"tenant as text",
       [] {
         return outcome<NamespaceMeta>(cat({{0x81}, fs("tenant_id"), {0xd9, 36}, raw("00112233-4455-6677-8899-aabbccddeeff")}));
       },
       "invalid type: string \"00112233-4455-6677-8899-aabbccddeeff\", expected a 16 byte array"},
      {"tenant bin 15", [] { return outcome<NamespaceMeta>(cat({{0x81}, fs("tenant_id"), {0xc4, 0x0f}, Bytes(15, 1)})); },
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"tenant as array", [] { return outcome<NamespaceMeta>(cat({{0x81}, fs("tenant_id"), {0x90}})); },
       "invalid type: sequence, expected a 16 byte array"},
      {"options array of 2", [] { return outcome<NamespaceOptions>(Bytes{0x92, 0x05, 0x09}); },
       "array had incorrect length, expected 1"},
      {"options key twice",
       [] { return outcome<NamespaceOptions>(cat({{0x82}, fs("max_databases"), {0x01}, fs("max_databases"), {0x01}})); },
       "duplicate field `max_databases`"},
      {"db non-empty binary", [] { return outcome<DatabaseMeta>(Bytes{0xc4, 0x02, 0x05, 0x06}); },
       "invalid type: integer `5`, expected a string"},
      {"db empty binary", [] { return outcome<DatabaseMeta>(Bytes{0xc4, 0x00}); },
       "invalid length 0, expected struct DatabaseMeta with 4 elements"},
      {"ns options nil", [&] { return outcome<NamespaceMeta>(ns_with_options({0xc0})); },
       "invalid type: unit value, expected struct NamespaceOptions"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  EXPECT_EQ(decoded<NamespaceMeta>(cat({{0x83}, ns_core})).options.max_databases, 0u);
  EXPECT_EQ(decoded<NamespaceMeta>(ns_with_options({0x81, 0x00, 0x05})).options.max_databases, 5u);
  EXPECT_EQ(decoded<NamespaceMeta>(ns_with_options({0x81, 0x01, 0x05})).options.max_databases, 0u);
  EXPECT_EQ(decoded<NamespaceOptions>(Bytes{0xc4, 0x03, 0x05, 0x09, 0x09}).max_databases, 5u);
  EXPECT_EQ(decoded<NamespaceOptions>(Bytes{0x90}).max_databases, 0u);
  EXPECT_EQ(decoded<DatabaseOptions>(cat({{0x81}, fs("max_vector_index"), {0x08}})).max_vector_indexes, 0u);
  EXPECT_EQ(decoded<DatabaseOptions>(cat({{0x81}, {0xb2}, raw("max_vector_indexes"), {0x08}})).max_vector_indexes, 8u);
}

TEST(MsgpackRecords, ShardAndStatusReaderCases) {
  ShardInfo base{7, "cf_user", {}, {0x6d}, 1, {1}, {}, ShardStatus::Normal, 3};
  const Bytes full = encode_msgpack(base);
  // The written map with its last entry(ies) replaced.
  auto with_status = [&](const Bytes& status) {
    return cat({{0x82}, fs("id"), {0x07}, fs("status"), status});
  };
  struct Case {
    const char* what;
    Bytes input;
    std::string want;
  };
  const Case cases[] = {
      {"lower-case status", with_status(fs("splitting")),
       "unknown variant `splitting`, expected one of `Normal`, `Splitting`, `Merging`, `Migrating`, `Recovering`"},
      {"status index 5", with_status({0x05}), "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {"status map with value", with_status(cat({{0x81}, fs("Splitting"), {0x01}})), "wrong msgpack marker FixPos(1)"},
      {"status map of 2", with_status(cat({{0x82}, fs("Normal"), {0xc0}, fs("Merging"), {0xc0}})),
       "array had incorrect length, expected 2"},
      {"status nil", with_status({0xc0}), "invalid type: unit value, expected variant identifier"},
      {"status array", with_status({0x90}), "invalid type: sequence, expected variant identifier"},
      {"status signed", with_status({0xd0, 0x01}), "invalid type: integer `1`, expected variant identifier"},
      {"no epoch", cat({{0x88}, Bytes(full.begin() + 1, full.end() - 7)}), "missing field `epoch`"},
      {"array of 8", cat({{0x98, 0x07}, fs("c"), {0x90, 0x90, 0x01, 0x90, 0x90}, fs("Normal")}),
       "invalid length 8, expected struct ShardInfo with 9 elements"},
      {"array of 6", cat({{0x96, 0x07}, fs("c"), {0x90, 0x90, 0x01, 0x90}}),
       "invalid length 7, expected struct ShardInfo with 9 elements"},
      {"key byte 256", cat({{0x81}, fs("start_key"), {0x91, 0xcd, 0x01, 0x00}}),
       "invalid value: integer `256`, expected u8"},
      {"binary of 1", Bytes{0xc4, 0x01, 0x07}, "invalid length 1, expected struct ShardInfo with 9 elements"},
      {"binary of 2", Bytes{0xc4, 0x02, 0x07, 0x08}, "invalid type: integer `8`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ShardInfo>(c.input), c.want) << c.what;

  for (const Bytes& status : {fs("Splitting"), Bytes{0x01}, cat({{0xc4, 0x09}, raw("Splitting")}),
                              cat({{0x81}, fs("Splitting"), {0xc0}}), cat({{0x81}, {0x01}, {0xc0}})}) {
    Bytes in = cat({Bytes(full.begin(), full.end() - 21), fs("status"), status, fs("epoch"), {0x03}});
    EXPECT_EQ(decoded<ShardInfo>(in).status, ShardStatus::Splitting) << hex(status);
  }
  // Without learners: empty list. Binary start key reads like the array.
  Bytes no_learners = full;
  Bytes learners = cat({fs("learners"), {0x90}});
  auto at = std::search(no_learners.begin(), no_learners.end(), learners.begin(), learners.end());
  no_learners.erase(at, at + learners.size());
  no_learners[0] = 0x88;
  EXPECT_EQ(decoded<ShardInfo>(no_learners), base);
  Bytes bin_start = full;
  Bytes empty_start = cat({fs("start_key"), {0x90}});
  at = std::search(bin_start.begin(), bin_start.end(), empty_start.begin(), empty_start.end());
  bin_start.insert(bin_start.erase(at + empty_start.size() - 1), {0xc4, 0x01, 0x61});
  ShardInfo with_start = base;
  with_start.start_key = {0x61};
  EXPECT_EQ(decoded<ShardInfo>(bin_start), with_start);
  EXPECT_EQ(hex(encode_msgpack(with_start)), hex(cat({Bytes(full.begin(), full.begin() + 26), {0x91, 0x61},
                                                      Bytes(full.begin() + 27, full.end())})));
  // Integer keys 0..8 read the same record; key 9 is skipped.
  Bytes positional{0x8a};
  const Bytes values[] = {{0x07}, fs("cf_user"), {0x90}, {0x91, 0x6d}, {0x01}, {0x91, 0x01}, {0x90}, fs("Normal"), {0x03}};
  for (uint8_t i = 0; i < 9; ++i) positional = cat({positional, {i}, values[i]});
  positional = cat({positional, {0x09}, {0x92, 0xc0, 0xc0}});
  EXPECT_EQ(decoded<ShardInfo>(positional), base);
}

TEST(MsgpackRecords, GrantBranchNodeReaderCases) {
  const AgentTeamGrant grant{"a1", "t1", kTenant, 1700000000000, Uuid{}, std::nullopt};
  Bytes g = encode_msgpack(grant);
  Bytes without_revoked(g.begin(), g.end() - 12);  // drop fs("revoked_at") + c0
  without_revoked[0] = 0x85;
  EXPECT_EQ(decoded<AgentTeamGrant>(without_revoked), grant);
  Bytes revoked(g.begin(), g.end() - 1);
  revoked.push_back(0x05);
  EXPECT_EQ(decoded<AgentTeamGrant>(revoked).revoked_at, std::optional<uint64_t>(5));

  const Bytes grant5 = cat({{0x95}, fs("a"), fs("t"), kTenantBin, {0x01}, kTenantBin});
  EXPECT_EQ(decoded<AgentTeamGrant>(grant5).revoked_at, std::nullopt);

  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"grant array of 4", [] { return outcome<AgentTeamGrant>(cat({{0x94}, fs("a"), fs("t"), kTenantBin, {0x01}})); },
       "invalid length 4, expected struct AgentTeamGrant with 6 elements"},
      {"grant tenant 15", [] { return outcome<AgentTeamGrant>(cat({{0x81}, fs("tenant_id"), {0xc4, 0x0f}, Bytes(15, 0)})); },
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"branch array of 5", [] { return outcome<BranchMeta>(Bytes{0x95, 0x01, 0x02, 0x03, 0x04, 0x00}); },
       "invalid length 5, expected struct BranchMeta with 7 elements"},
      {"branch binary of 4", [] { return outcome<BranchMeta>(Bytes{0xc4, 0x04, 1, 2, 3, 4}); },
       "invalid length 4, expected struct BranchMeta with 7 elements"},
      {"branch binary of 5", [] { return outcome<BranchMeta>(Bytes{0xc4, 0x05, 1, 2, 3, 4, 0}); },
       "invalid type: integer `0`, expected enum BranchStatus"},
      {"node id twice", [] { return outcome<NodeInfo>(cat({{0x82}, fs("node_id"), {0x01}, fs("node_id"), {0x01}})); },
       "duplicate field `node_id`"},
      {"node missing raft_addr", [] { return outcome<NodeInfo>(cat({{0x82}, fs("node_id"), {0x01}, fs("data_addr"), fs("a")})); },
       "missing field `raft_addr`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  BranchMeta b = decoded<BranchMeta>(cat({{0x96, 0x02, 0x01, 0x03, 0x04}, fs("Merged"), fs("l")}));
  EXPECT_EQ(b.owner, "");
  EXPECT_EQ(b.status, BranchStatus::Merged);
  NodeInfo n = decoded<NodeInfo>(cat({{0x84}, fs("node_id"), {0x01}, fs("zone"), {0x81, 0x01, 0x91, 0xc0},
                                      fs("data_addr"), fs("a"), fs("raft_addr"), fs("b")}));
  EXPECT_EQ(n, (NodeInfo{1, "a", "b"}));
}

TEST(MsgpackRecords, IndexAndWatchReaderCases) {
  const Bytes only_required_g = cat({{0x82}, fs("index_name"), fs("g"), fs("node_ids"), {0x91, 0x01}});
  GraphIndexMeta g = decoded<GraphIndexMeta>(only_required_g);
  GraphIndexMeta want_g;
  want_g.index_name = "g";
  want_g.node_ids = {1};
  EXPECT_EQ(g, want_g);
  EXPECT_EQ(g.index_type, GraphIndexType::SpFreshIndexLsm);
  EXPECT_EQ(g.m_max0, 32);
  EXPECT_EQ(g.nprobe, 2u);
  VectorIndexMeta v = decoded<VectorIndexMeta>(cat({{0x82}, fs("index_name"), fs("v"), fs("node_ids"), {0x90}}));
  EXPECT_EQ(v.index_type, VectorIndexType::Hnsw);
  EXPECT_EQ(v.nprobe_coarse, 1u);
  EXPECT_EQ(decoded<GraphIndexMeta>(cat({{0x92}, fs("g"), {0x91, 0x01}})), want_g);

  auto g_field = [](std::string_view name, const Bytes& value) {
    return cat({{0x83}, fs("index_name"), fs("g"), fs("node_ids"), {0x90}, fs(name), value});
  };
  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string want;
  };
  const Case cases[] = {
      {"graph array of 1", [] { return outcome<GraphIndexMeta>(cat({{0x91}, fs("g")})); },
       "invalid length 1, expected struct GraphIndexMeta with 16 elements"},
      {"graph array of 17",
       [] {
         Bytes in = cat({{0xdc, 0x00, 0x11}, fs("g"), {0x90}, fs("DiskHnsw"), {0x00, 0x00, 0x90, 0x90, 0x00, 0x00, 0xc2,
                                                                              0x90, 0xc0},
                         fs(""), {0x00}, fs(""), {0xc0, 0xc0}});
         return outcome<GraphIndexMeta>(in);
       },
       "array had incorrect length, expected 16"},
      {"metric l2", [&] { return outcome<GraphIndexMeta>(g_field("metric", fs("l2"))); },
       "unknown variant `l2`, expected one of `L2`, `Cosine`, `InnerProduct`"},
      {"graph type 4", [&] { return outcome<GraphIndexMeta>(g_field("index_type", {0x04})); },
       "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {"vector type 9",
       [] { return outcome<VectorIndexMeta>(cat({{0x81}, fs("index_type"), {0x09}})); },
       "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {"m_max0 65536", [&] { return outcome<GraphIndexMeta>(g_field("m_max0", {0xce, 0x00, 0x01, 0x00, 0x00})); },
       "invalid value: integer `65536`, expected u16"},
      {"dim -1", [&] { return outcome<GraphIndexMeta>(g_field("dim", {0xff})); },
       "invalid value: integer `-1`, expected u32"},
      {"distributed 1", [&] { return outcome<GraphIndexMeta>(g_field("distributed", {0x01})); },
       "invalid type: integer `1`, expected a boolean"},
      {"watch without target_shards",
       [] {
         return outcome<WatchMeta>(cat({{0x85}, fs("watch_id"), {0x00}, fs("agent_id"), fs("a"), fs("kind"), fs("k"),
                                        fs("cf"), {0x01}, fs("target"), {0x90}}));
       },
       "missing field `target_shards`"},
      {"watch array of 5", [] { return outcome<WatchMeta>(cat({{0x95, 0x00}, fs("a"), fs("k"), {0x01, 0x90}})); },
       "invalid length 5, expected struct WatchMeta with 6 elements"},
      {"watch target byte 256",
       [] { return outcome<WatchMeta>(cat({{0x81}, fs("target"), {0x92, 0x00, 0xcd, 0x01, 0x00}})); },
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.what;

  EXPECT_EQ(decoded<GraphIndexMeta>(g_field("m_max0", {0xcd, 0xff, 0xff})).m_max0, 65535);
  EXPECT_EQ(decoded<GraphIndexMeta>(g_field("metric", {0xc0})).metric, std::nullopt);
  EXPECT_EQ(decoded<GraphIndexMeta>(g_field("metric", {0x01})).metric, DistanceMetric::Cosine);
  EXPECT_EQ(decoded<GraphIndexMeta>(g_field("shared_sub", {0x00})).shared_sub, std::optional<uint32_t>(0));
  auto c = decoded<GraphIndexMeta>(
      g_field("coarse_centroids", {0x92, 0xcb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a, 0x03}));
  ASSERT_EQ(c.coarse_centroids.size(), 2u);
  EXPECT_EQ(c.coarse_centroids[0], 0.1f);
  EXPECT_EQ(c.coarse_centroids[1], 3.0f);
  auto watch = [](const Bytes& target) {
    return cat({{0x86}, fs("watch_id"), {0x00}, fs("agent_id"), fs("a"), fs("kind"), fs("k"), fs("cf"), {0x01},
                fs("target"), target, fs("target_shards"), {0x90}});
  };
  EXPECT_EQ(decoded<WatchMeta>(watch({0xc4, 0x02, 0x00, 0xff})).target, (Bytes{0x00, 0xff}));
  EXPECT_EQ(decoded<WatchMeta>(watch({0x92, 0x00, 0xcc, 0xff})).target, (Bytes{0x00, 0xff}));
}

}  // namespace
}  // namespace quorvane::metadata::state
