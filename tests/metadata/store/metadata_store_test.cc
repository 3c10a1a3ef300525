#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "metadata/store/metadata_store.h"
#include "util/fault_fs.h"
#include "util/test_temp_dir.h"

namespace quorvane::metadata::store {
namespace {

using Bytes = std::vector<uint8_t>;
using quorvane::testing::TempDir;
using state::MetadataState;

void write_raw(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_raw(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

MetadataState registry_with_nodes(std::initializer_list<uint64_t> ids) {
  MetadataState s = MetadataState::initial();
  for (uint64_t id : ids) s.apply_op(state::op::RegisterNode{{id, "d" + std::to_string(id), "r" + std::to_string(id)}});
  return s;
}

std::vector<uint64_t> listed(const MetadataStore& store) {
  std::vector<uint64_t> out;
  for (const auto& e : store.list_snapshots()) out.push_back(e.index);
  return out;
}

// A file holding a registry at (index, term), written outside the store.
void place(const MetadataStore& store, uint64_t index, uint64_t term, const MetadataState& s) {
  write_raw(store.dir() + "/" + snapshot_file_name(index), encode_snapshot_file(index, term, 2, serialize_state(s)));
}

// ------------------------------------------------------------- byte layout

TEST(MetadataSnapshotFile, NameHasTwentyDigits) {
  EXPECT_EQ(snapshot_file_name(42), "snapshot_00000000000000000042.bin");
  EXPECT_EQ(snapshot_file_name(UINT64_MAX), "snapshot_18446744073709551615.bin");
}

TEST(MetadataSnapshotFile, FrameBytesWrittenOut) {
  const Bytes expected = {
      0x4d, 0x51, 0x53, 0x4e,                          // "MQSN"
      0x02, 0x00, 0x00, 0x00,                          // version 2
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // index 7
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // term 3
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // payload_len 3
      0x01, 0x02, 0x03,                                // payload
      0x8d, 0x8d, 0xb2, 0x24,                          // CRC-32 (zlib) of all bytes above
  };
  const Bytes payload{1, 2, 3};
  EXPECT_EQ(encode_snapshot_file(7, 3, 2, payload), expected);

  auto decoded = MetadataStore::decode_snapshot(expected);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->index, 7u);
  EXPECT_EQ(decoded->term, 3u);
  EXPECT_EQ(decoded->version, 2u);
  EXPECT_EQ(Bytes(decoded->payload.begin(), decoded->payload.end()), payload);
  // The payload is a view into the given bytes, not a copy.
  EXPECT_EQ(decoded->payload.data(), expected.data() + 32);
}

TEST(MetadataSnapshotFile, DecodeChecksInOrder) {
  const Bytes good = encode_snapshot_file(7, 3, 2, Bytes{1, 2, 3});
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes short_by_one(good.begin(), good.end() - 1);
  Bytes version3 = encode_snapshot_file(7, 3, 3, Bytes{1, 2, 3});
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"35 bytes", Bytes(35, 0), "snapshot too small: 35 bytes"},
      {"empty", Bytes{}, "snapshot too small: 0 bytes"},
      {"magic", with(0, 'X'), "bad snapshot magic"},
      // Version is checked before size and checksum.
      {"version 3", version3, "unsupported snapshot version: 3"},
      {"bad magic and version 3", [&] { Bytes b = version3; b[0] = 'X'; return b; }(), "bad snapshot magic"},
      {"one byte short", short_by_one, "snapshot size mismatch: expected 39, got 38"},
      {"one byte long", [&] { Bytes b = good; b.push_back(0); return b; }(),
       "snapshot size mismatch: expected 39, got 40"},
      {"payload byte flipped", with(33, 0x42), "snapshot CRC mismatch: stored=0x24b28d8d, computed="},
      {"term byte flipped", with(16, 9), "snapshot CRC mismatch: stored=0x24b28d8d, computed="},
      {"checksum low byte cleared", with(35, 0x00), "snapshot CRC mismatch: stored=0x24b28d00, computed=0x24b28d8d"},
  };
  for (const auto& c : cases) {
    auto r = MetadataStore::decode_snapshot(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
  }
  // A declared length near 2^64 is a size mismatch, not a wrapped sum.
  Bytes huge = good;
  for (int i = 24; i < 32; ++i) huge[i] = 0xff;
  auto r = MetadataStore::decode_snapshot(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("snapshot size mismatch")) << r.error();
}

// --------------------------------------------------------------- listing

TEST(MetadataStoreListing, NamesThatQualify) {
  TempDir dir("mqsn_list");
  auto store = MetadataStore::open(dir.str());
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ((*store)->dir(), dir.str() + "/metadata");
  EXPECT_TRUE((*store)->list_snapshots().empty());
  const char* names[] = {
      "snapshot_00000000000000000005.bin",  // 5
      "snapshot_7.bin",                     // 7, no leading zeros
      "snapshot_+9.bin",                    // 9, one leading plus
      "snapshot_18446744073709551615.bin",  // u64 max
      "snapshot_.bin",
      "snapshot_-1.bin",
      "snapshot_1a.bin",
      "snapshot_++1.bin",
      "snapshot_18446744073709551616.bin",  // above the u64 range
      "snapshot_00000000000000000003.tmp",
      "SNAPSHOT_4.bin",
      "Snapshot_4.bin",
      "snapshot_4.BIN",
      "other.bin",
  };
  for (const char* n : names) write_raw((*store)->dir() + "/" + n, Bytes{0});
  std::filesystem::create_directory((*store)->dir() + "/snapshot_6.bin");  // not even a file: still listed
  EXPECT_EQ(listed(**store), (std::vector<uint64_t>{5, 6, 7, 9, UINT64_MAX}));
  EXPECT_EQ((*store)->list_snapshots().front().path, (*store)->dir() + "/snapshot_00000000000000000005.bin");
}

TEST(MetadataStoreListing, MissingDirectoryListsEmptyAndLoadsNone) {
  TempDir dir("mqsn_missing");
  auto store = MetadataStore::open(dir.str());
  ASSERT_TRUE(store.has_value());
  std::filesystem::remove_all((*store)->dir());
  EXPECT_TRUE((*store)->list_snapshots().empty());
  auto loaded = (*store)->load_snapshot();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_FALSE(loaded->has_value());
  auto raw = (*store)->read_latest_snapshot();
  ASSERT_TRUE(raw.has_value());
  EXPECT_FALSE(raw->has_value());
}

// ---------------------------------------------------- saving and retention

TEST(MetadataStoreSave, RoundTripAndNewestTwoKept) {
  TempDir dir("mqsn_save");
  auto store = *MetadataStore::open(dir.str() + "/deeper/base");  // missing parents are created
  MetadataState s = registry_with_nodes({1, 2});
  for (uint64_t index : {10, 20, 30}) ASSERT_TRUE(store->save_snapshot(index, index / 10, s).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{20, 30}));

  // The written file is exactly the frame around the state's payload.
  EXPECT_EQ(read_raw(store->dir() + "/" + snapshot_file_name(30)), encode_snapshot_file(30, 3, 2, serialize_state(s)));

  // Saving an index already present replaces it and is counted once.
  MetadataState t = registry_with_nodes({1, 2, 3});
  ASSERT_TRUE(store->save_snapshot(30, 4, t).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{20, 30}));
  for (const auto& entry : std::filesystem::directory_iterator(store->dir())) {
    EXPECT_EQ(entry.path().extension(), ".bin") << "no temporary file left: " << entry.path();
  }

  auto loaded = store->load_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->index, 30u);
  EXPECT_EQ((*loaded)->term, 4u);
  EXPECT_TRUE((*loaded)->state.encoded_equal(t));

  auto raw = store->read_latest_snapshot();
  ASSERT_TRUE(raw.has_value() && raw->has_value());
  EXPECT_EQ((*raw)->index, 30u);
  EXPECT_EQ((*raw)->payload, serialize_state(t));
}

TEST(MetadataStoreSave, FailedSyncLeavesOlderSnapshotsAlone) {
  TempDir dir("mqsn_fault");
  auto fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
  auto store = *MetadataStore::open(dir.str(), fault);
  MetadataState s = registry_with_nodes({1});
  ASSERT_TRUE(store->save_snapshot(5, 1, s).has_value());
  const Bytes before = read_raw(store->dir() + "/" + snapshot_file_name(5));

  fault->inject({.op = util::FaultOp::Sync, .path_contains = ".tmp"});
  auto st = store->save_snapshot(6, 1, registry_with_nodes({1, 2}));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().find("syncing"), std::string::npos) << st.error();
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{5}));
  EXPECT_FALSE(std::filesystem::exists(store->dir() + "/snapshot_00000000000000000006.tmp"));
  EXPECT_EQ(read_raw(store->dir() + "/" + snapshot_file_name(5)), before);

  fault->inject({.op = util::FaultOp::Append, .path_contains = ".tmp", .error = ENOSPC});
  EXPECT_FALSE(store->save_snapshot(7, 1, s).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{5}));
}

TEST(MetadataStorePurge, DeletesOnlyBelowTheBound) {
  TempDir dir("mqsn_purge");
  auto store = *MetadataStore::open(dir.str());
  MetadataState s = registry_with_nodes({1});
  for (uint64_t index : {10, 20, 30}) place(*store, index, 1, s);
  ASSERT_TRUE(store->purge_snapshots_before(20).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{20, 30}));
  ASSERT_TRUE(store->purge_snapshots_before(0).has_value());
  EXPECT_EQ(listed(*store), (std::vector<uint64_t>{20, 30}));
  ASSERT_TRUE(store->purge_snapshots_before(UINT64_MAX).has_value());
  EXPECT_TRUE(listed(*store).empty());
}

// ------------------------------------------------- loading and fallback

enum class Damage { CrcFlip, Truncated, BadPayload, Version3, Unreadable };

void damage(const MetadataStore& store, uint64_t index, Damage how) {
  const std::string path = store.dir() + "/" + snapshot_file_name(index);
  Bytes b = read_raw(path);
  switch (how) {
    case Damage::CrcFlip: b[40] ^= 0xff; break;
    case Damage::Truncated: b.resize(b.size() - 1); break;
    case Damage::BadPayload: b = encode_snapshot_file(index, 9, 2, Bytes{0xc1, 0x00}); break;
    case Damage::Version3: b[4] = 3; break;
    case Damage::Unreadable:
      std::filesystem::remove(path);
      std::filesystem::create_directory(path);  // listed, but reading it fails
      return;
  }
  write_raw(path, b);
}

TEST(MetadataStoreLoad, FallsBackToTheOlderSnapshot) {
  struct Case {
    Damage how;
    std::string log;
  } cases[] = {
      {Damage::CrcFlip, "[metadata store] corrupt snapshot"},
      {Damage::Truncated, "snapshot size mismatch"},
      {Damage::BadPayload, "[metadata store] failed to deserialize"},
      {Damage::Version3, "unsupported snapshot version: 3"},
      {Damage::Unreadable, "[metadata store] failed to read"},
  };
  for (const auto& c : cases) {
    TempDir dir("mqsn_fallback");
    auto store = *MetadataStore::open(dir.str());
    MetadataState older = registry_with_nodes({1});
    MetadataState newer = registry_with_nodes({1, 2});
    ASSERT_TRUE(store->save_snapshot(10, 2, older).has_value());
    ASSERT_TRUE(store->save_snapshot(11, 3, newer).has_value());
    damage(*store, 11, c.how);

    ::testing::internal::CaptureStderr();
    auto loaded = store->load_snapshot();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->index, 10u) << static_cast<int>(c.how);
    EXPECT_EQ((*loaded)->term, 2u);
    EXPECT_TRUE((*loaded)->state.encoded_equal(older));
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_NE(log.find(snapshot_file_name(11)), std::string::npos) << "names the skipped file: " << log;
    // Loading never removes the bad file.
    EXPECT_EQ(listed(*store), (std::vector<uint64_t>{10, 11}));
  }
}

TEST(MetadataStoreLoad, RefusesWhenEveryFileFails) {
  struct Case {
    Damage newest, oldest;
    std::string last_error;  // the oldest file's failure
  } cases[] = {
      {Damage::CrcFlip, Damage::CrcFlip, " (decode): snapshot CRC mismatch"},
      {Damage::BadPayload, Damage::Truncated, " (decode): snapshot size mismatch"},
      {Damage::CrcFlip, Damage::BadPayload, " (deserialize): snapshot msgpack deserialize failed: "},
      {Damage::Version3, Damage::Unreadable, " (read): "},
  };
  for (const auto& c : cases) {
    TempDir dir("mqsn_refuse");
    auto store = *MetadataStore::open(dir.str());
    ASSERT_TRUE(store->save_snapshot(10, 1, registry_with_nodes({1})).has_value());
    ASSERT_TRUE(store->save_snapshot(20, 1, registry_with_nodes({1, 2})).has_value());
    damage(*store, 20, c.newest);
    damage(*store, 10, c.oldest);
    ::testing::internal::CaptureStderr();
    auto loaded = store->load_snapshot();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(loaded.has_value());
    const std::string head =
        "all 2 persisted metadata snapshot(s) failed to load (highest covered index=20); refusing to boot an empty "
        "metadata state. last error: " +
        store->dir() + "/" + snapshot_file_name(10) + c.last_error;
    EXPECT_TRUE(loaded.error().starts_with(head)) << loaded.error();
  }
}

TEST(MetadataStoreLoad, ReadsVersionOnePayloads) {
  TempDir dir("mqsn_v1");
  auto store = *MetadataStore::open(dir.str());
  // The older fixed-width form of an empty registry is 140 bytes: 17 eight-
  // byte fields and next_cf_id (u32) at field 5. next_shard_id = 77.
  Bytes payload(140, 0);
  payload[32] = 77;
  write_raw(store->dir() + "/" + snapshot_file_name(4), encode_snapshot_file(4, 2, 1, payload));
  auto loaded = store->load_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << (loaded ? "" : loaded.error());
  EXPECT_EQ((*loaded)->index, 4u);
  EXPECT_EQ((*loaded)->state.next_shard_id, 77u);
  // Completed on load: the built-in namespace and database exist.
  EXPECT_TRUE((*loaded)->state.namespaces.contains("system"));
  EXPECT_TRUE((*loaded)->state.databases.contains({"system", "default"}));

  // A damaged version-1 payload is named as such.
  write_raw(store->dir() + "/" + snapshot_file_name(4), encode_snapshot_file(4, 2, 1, Bytes(10, 0)));
  ::testing::internal::CaptureStderr();
  auto bad = store->load_snapshot();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("(deserialize): legacy (version 1) snapshot decode failed: "), std::string::npos)
      << bad.error();
}

TEST(MetadataStoreLoad, CompletesTheLoadedRegistry) {
  TempDir dir("mqsn_normalize");
  auto store = *MetadataStore::open(dir.str());
  MetadataState s;  // no built-in namespace, a family without scope
  s.column_families["cf_user"] = state::CfMetadata{"cf_user", 41, {}, 0, state::kCfTypeSystem, "", ""};
  s.cf_id_to_name[41] = "cf_user";
  state::ShardInfo shard;
  shard.id = 3;
  shard.cf = "cf_user";
  s.shards[3] = shard;
  s.next_cf_id = 10;
  place(*store, 1, 1, s);
  auto loaded = store->load_snapshot();
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const MetadataState& r = (*loaded)->state;
  EXPECT_TRUE(r.namespaces.contains("system"));
  const auto& cf = r.column_families.at("cf_user");
  EXPECT_EQ(cf.namespace_name, "default");
  EXPECT_EQ(cf.database, "default");
  EXPECT_EQ(cf.cf_type, state::kCfTypeOrdinary);
  EXPECT_EQ(r.next_cf_id, 42u);
  ASSERT_EQ(r.shard_range_index.size(), 1u);  // derived index rebuilt
  EXPECT_EQ(r.shard_range_index.begin()->second, 3u);
}

TEST(MetadataStoreReadLatest, NoFallback) {
  TempDir dir("mqsn_latest");
  auto store = *MetadataStore::open(dir.str());
  ASSERT_TRUE(store->save_snapshot(1, 1, registry_with_nodes({1})).has_value());
  ASSERT_TRUE(store->save_snapshot(2, 1, registry_with_nodes({1, 2})).has_value());
  damage(*store, 2, Damage::CrcFlip);
  auto raw = store->read_latest_snapshot();
  ASSERT_FALSE(raw.has_value());
  EXPECT_TRUE(raw.error().starts_with("snapshot CRC mismatch")) << raw.error();
}

}  // namespace
}  // namespace quorvane::metadata::store
