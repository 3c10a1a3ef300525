#include <gtest/gtest.h>

#include "db/flush/graph_rows.h"
#include "engine/version/delete_source.h"
#include "flush_test_util.h"

namespace quorvane::db::flush::testing {
namespace {

using engine::sst::FileType;

constexpr ColumnFamilyId kPeople = 12;
const std::string kDir = "cf-000012";

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return s;
}
std::string main_key(uint8_t role, std::string_view payload) {
  return std::string(1, static_cast<char>(role)) + std::string(payload);
}
std::string sub_key(uint32_t sub, uint8_t role, std::string_view payload) {
  std::string k = "\xFE";
  k += be64(sub).substr(4);
  k.push_back(static_cast<char>(role));
  return k + std::string(payload);
}

struct GraphDb : FlushDb {
  explicit GraphDb(MergeOperatorPtr merge = nullptr) {
    add_cf(kPeople, "g:people", ColumnFamilyType::Graph, std::move(merge));
  }
  std::string path(uint64_t number, FileType type) const {
    return engine::version::table_file_path(paths, number, type, kDir);
  }
  std::vector<std::string> tmp_files() const {
    std::vector<std::string> out;
    for (const auto& n : files_in(kDir)) {
      if (n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
  }
};

// The whole road against the fake writer: rows of every kind sorted into a
// key-value table, one graph table per index group and the delete source,
// installed with one edit, released, and still there after a reopen.
TEST(GraphFlushTest, EndToEndWithFakeWriter) {
  GraphDb db;
  db.registry->register_config("people", {.dim = 4, .m_max0 = 16, .version = GraphTableVersion::V1});
  db.registry->register_config(sub_index_config_name("people", 3),
                               {.dim = 8, .m_max0 = 32, .version = GraphTableVersion::V2});
  db.put(kPeople, main_key(1, "a"), "adj-a");
  db.put(kPeople, sub_key(3, 1, "s"), "sub-adj");
  db.put(kPeople, main_key(3, "l"), "list");
  db.put(kPeople, main_key(2, be64(5)), "vec-old");
  db.put(kPeople, main_key(6, be64(42)), "", ValueType::Delete);
  db.put(kPeople, main_key(6, "abcd"), "", ValueType::Delete);  // not a node id: ignored
  db.put(kPeople, main_key(11, "x"), "bad role");
  db.put(kPeople, std::string("\xFE\x00\x00", 3), "short");
  auto older = db.freeze(kPeople);
  older->note_position(7, 100);
  db.put(kPeople, main_key(2, be64(5)), "vec-new");
  auto newer = db.freeze(kPeople);
  newer->note_position(7, 150);
  const size_t before = db.manifest_records().size();

  const MemTablePtr oldest_first[] = {older, newer};
  ASSERT_TRUE(db.flusher->flush_graph(oldest_first));

  auto calls = db.writer->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].version, GraphTableVersion::V1);
  EXPECT_EQ(calls[0].config.dim, 4u);
  EXPECT_EQ(calls[0].buckets, (RoleBuckets{{0, {{"a", "adj-a"}}}, {2, {{"l", "list"}}}}));
  EXPECT_EQ(calls[0].deleted, std::vector<uint64_t>{42});
  EXPECT_EQ(calls[0].covered, 150u);
  EXPECT_EQ(calls[1].version, GraphTableVersion::V2);
  EXPECT_EQ(calls[1].config.m_max0, 32u);
  EXPECT_EQ(calls[1].buckets, (RoleBuckets{{0, {{"s", "sub-adj"}}}}));
  EXPECT_TRUE(calls[1].deleted.empty());

  auto edits = db.manifest_edits();
  ASSERT_EQ(edits.size(), before + 1) << "one MANIFEST record for the whole flush";
  const auto& edit = edits.back();
  EXPECT_EQ(edit.cf_id, kPeople);
  EXPECT_EQ(edit.flush_evidence, (std::vector<engine::version::FlushEvidence>{{7, 150}}));
  ASSERT_TRUE(edit.extra_u64);
  ASSERT_EQ(edit.add_files.size(), 3u);
  const auto& kv = edit.add_files[0].second;
  const auto& ann = edit.add_files[1].second;
  const auto& sub = edit.add_files[2].second;
  EXPECT_EQ(kv.file_type, FileType::Sst);
  EXPECT_EQ(kv.covered_raft_index, 150u);
  EXPECT_EQ(kv.num_entries, 2u);
  EXPECT_EQ(ann.file_type, FileType::GraphSst);
  EXPECT_EQ(ann.smallest_key, std::string(9, '\x00'));
  EXPECT_EQ(ann.largest_key, std::string(9, '\xFF'));
  EXPECT_EQ(ann.num_entries, 2u);
  EXPECT_EQ(ann.graph_sub, std::nullopt);
  EXPECT_EQ(sub.graph_sub, 3u);
  EXPECT_LT(kv.file_number, ann.file_number);
  EXPECT_LT(ann.file_number, sub.file_number);

  // What landed on disk.
  auto image = util::read_file(*db.fs, db.path(ann.file_number, FileType::GraphSst));
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, "v1 dim=4 m_max0=16 covered=150\nb0 a=adj-a\nb2 l=list\nd 42\n");
  auto table = db.open_table(db.path(kv.file_number, FileType::Sst), kv.file_number);
  auto vec = table->get(main_key(2, be64(5)));
  ASSERT_TRUE(vec && *vec);
  EXPECT_EQ((*vec)->value, "vec-new") << "the newest memtable wins whatever the queue order";
  auto tomb = table->get(main_key(6, be64(42)));
  ASSERT_TRUE(tomb && *tomb);
  EXPECT_EQ((*tomb)->type, ValueType::Delete);
  EXPECT_EQ((*tomb)->value, "");
  EXPECT_FALSE(*table->get(main_key(6, "abcd")));
  auto del_bytes = util::read_file(*db.fs, engine::version::delete_source_path(*db.fs, db.paths.sst_dir,
                                                                               *edit.extra_u64, kDir));
  ASSERT_TRUE(del_bytes);
  auto source = engine::version::DeleteSource::decode(*del_bytes);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->entries, (std::vector<engine::version::DeleteSourceEntry>{{42, 0, 0}}));
  EXPECT_TRUE(db.tmp_files().empty());
  EXPECT_EQ(db.unflushed(kPeople), 0u);

  db.reopen();
  auto v = db.versions->cf_handle(kPeople);
  ASSERT_EQ(v->files(0).size(), 3u);
  auto record = db.versions->find_column_family(kPeople);
  EXPECT_EQ(record->delete_source_gen.load(), *edit.extra_u64);
  EXPECT_GE(db.versions->current_next_file(), sub.file_number);
}

// Adjacency rows (role 1) of a family with a merge operator resolve per key
// through the operator's full merge ("~" marks a fold with no base below the
// operands); the newest version decides, also across memtables handed over
// oldest first.
TEST(GraphFlushTest, AdjacencyRowsResolveThroughTheMergeOperator) {
  struct Version {
    int memtable;  // 0 older, 1 newer
    ValueType type;
    std::string value;
  };
  const struct {
    const char* name;
    std::vector<Version> versions;  // in write order
    std::optional<std::string> want;
  } cases[] = {
      {"put then merges", {{0, ValueType::Put, "a"}, {0, ValueType::Merge, "b"}, {0, ValueType::Merge, "c"}}, "a+b+c"},
      {"delete is newest", {{0, ValueType::Put, "a"}, {0, ValueType::Delete, ""}}, std::nullopt},
      {"merge above delete", {{0, ValueType::Delete, ""}, {0, ValueType::Merge, "c"}}, "~+c"},
      {"merges without base", {{0, ValueType::Merge, "b"}, {0, ValueType::Merge, "c"}}, "~+b+c"},
      {"ttl put ignored", {{0, ValueType::Put, "a"}, {0, ValueType::PutWithTTL, "zz"}}, "a"},
      {"merge in newer memtable", {{0, ValueType::Put, "a"}, {1, ValueType::Merge, "b"}}, "a+b"},
      {"put in newer memtable", {{0, ValueType::Merge, "x"}, {1, ValueType::Put, "p"}}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphDb db(std::make_shared<ConcatMerge>());
    db.registry->register_config("people", {.dim = 2});
    MemTablePtr older;
    for (const auto& v : c.versions) {
      if (v.memtable == 1 && !older) older = db.freeze(kPeople);
      std::string stored = v.value;
      if (v.type == ValueType::Merge || v.type == ValueType::PutWithTTL) {
        stored = engine::encode_stored_value(v.type, v.value, 0);
      }
      db.put(kPeople, main_key(1, "k"), stored, v.type);
    }
    if (!older) older = db.freeze(kPeople);
    std::vector<MemTablePtr> list = {older};
    if (db.memtables->cf_memtables(kPeople)->active->entry_count() != 0) list.push_back(db.freeze(kPeople));
    ASSERT_TRUE(db.flusher->flush_graph(list));
    auto calls = db.writer->calls();
    if (!c.want) {
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(db.versions->cf_handle(kPeople)->files(0).empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].buckets, (RoleBuckets{{0, {{"k", *c.want}}}}));
  }
}

// Without a merge operator only the newest version of a role-1 or role-3 key
// is handed over (one row per key); role-6 rows follow the newest version, so a
// node deleted and then written again is not tombstoned.
TEST(GraphFlushTest, VersionsAndTombstonesFollowTheNewestRow) {
  GraphDb db;
  db.registry->register_config("people", {.dim = 2});
  db.put(kPeople, main_key(1, "k"), "old");
  db.put(kPeople, main_key(6, be64(7)), "", ValueType::Delete);
  db.put(kPeople, main_key(6, be64(8)), "alive");
  auto older = db.freeze(kPeople);
  db.put(kPeople, main_key(1, "k"), "", ValueType::Delete);
  db.put(kPeople, main_key(1, "k"), "new");
  db.put(kPeople, main_key(6, be64(7)), "again");
  db.put(kPeople, main_key(6, be64(8)), "", ValueType::Delete);
  auto newer = db.freeze(kPeople);
  const MemTablePtr list[] = {older, newer};
  ASSERT_TRUE(db.flusher->flush_graph(list));
  auto calls = db.writer->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].buckets, (RoleBuckets{{0, {{"k", "new"}}}}));
  EXPECT_EQ(calls[0].deleted, std::vector<uint64_t>{8});
  auto record = db.versions->find_column_family(kPeople);
  EXPECT_EQ(record->delete_source.entries, (std::vector<engine::version::DeleteSourceEntry>{{8, 0, 0}}));
}

// A group with rows but no registered settings fails before any file is
// written; the memtables stay frozen and flush once the settings exist.
TEST(GraphFlushTest, MissingWriterSettingsFailWithoutWritingFiles) {
  const struct {
    std::string key;
    std::string message;
  } cases[] = {
      {main_key(1, "a"), "Invalid argument: no graph flush config registered for group 'people'"},
      {sub_key(3, 3, "a"),
       "Invalid argument: no graph flush config registered for shared sub-index 3 of group 'people'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    GraphDb db;
    db.put(kPeople, main_key(2, be64(1)), "vector");
    db.put(kPeople, c.key, "row");
    auto m = db.freeze(kPeople);
    const size_t before = db.manifest_records().size();
    const MemTablePtr list[] = {m};
    auto st = db.flusher->flush_graph(list);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, engine::DbErrorKind::InvalidArgument);
    EXPECT_EQ(st.error().to_string(), c.message);
    EXPECT_TRUE(db.files_in(kDir).empty());
    EXPECT_EQ(db.manifest_records().size(), before);
    EXPECT_EQ(db.unflushed(kPeople), 1u);

    db.registry->register_config("people", {.dim = 2});
    db.registry->register_config(sub_index_config_name("people", 3), {.dim = 2});
    ASSERT_TRUE(db.flusher->flush_graph(list));
    EXPECT_EQ(db.unflushed(kPeople), 0u);
  }
}

TEST(GraphFlushTest, EmptyMemtablesTakeNoNumberAndWriteNothing) {
  GraphDb db;
  db.put(kPeople, main_key(11, "ignored"), "x");
  auto ignored_only = db.freeze(kPeople);
  auto empty = db.freeze(kPeople);
  const uint64_t next_file = db.versions->current_next_file();
  const size_t before = db.manifest_records().size();
  const MemTablePtr list[] = {ignored_only, empty};
  ASSERT_TRUE(db.flusher->flush_graph(list));
  EXPECT_EQ(db.versions->current_next_file(), next_file);
  EXPECT_EQ(db.manifest_records().size(), before);
  EXPECT_EQ(db.unflushed(kPeople), 0u);
}

TEST(GraphFlushTest, VectorRowsOnlyNeedNoWriterSettings) {
  GraphDb db;
  db.put(kPeople, main_key(2, be64(1)), "v1");
  db.put(kPeople, main_key(4, "meta"), "m");
  auto m = db.freeze(kPeople);
  const MemTablePtr list[] = {m};
  ASSERT_TRUE(db.flusher->flush_graph(list));
  EXPECT_TRUE(db.writer->calls().empty());
  const auto& files = db.versions->cf_handle(kPeople)->files(0);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]->file_type, FileType::Sst);
  EXPECT_EQ(db.files_in(kDir), (std::set<std::string>{engine::sst::table_file_name(files[0]->file_number,
                                                                                   FileType::Sst)}));
}

// Each flush that finds tombstones stores a complete new delete-source
// generation and removes the one it supersedes; truncation then empties the
// family and stores an empty delete source.
TEST(GraphFlushTest, DeleteSourceGenerationsAndTruncation) {
  GraphDb db;
  db.put(kPeople, main_key(6, be64(42)), "", ValueType::Delete);
  auto m1 = db.freeze(kPeople);
  const MemTablePtr first[] = {m1};
  ASSERT_TRUE(db.flusher->flush_graph(first));
  const uint64_t gen1 = *db.manifest_edits().back().extra_u64;
  const std::string gen1_name = engine::version::delete_source_file_name(gen1);
  EXPECT_TRUE(db.files_in(kDir).contains(gen1_name));

  db.put(kPeople, main_key(2, be64(1)), "vector");
  auto m2 = db.freeze(kPeople);
  const MemTablePtr second[] = {m2};
  ASSERT_TRUE(db.flusher->flush_graph(second));
  const uint64_t gen2 = *db.manifest_edits().back().extra_u64;
  EXPECT_GT(gen2, gen1);
  EXPECT_FALSE(db.files_in(kDir).contains(gen1_name)) << "the superseded generation is removed";
  auto bytes = util::read_file(*db.fs, db.paths.sst_dir + "/" + kDir + "/" +
                                           engine::version::delete_source_file_name(gen2));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(engine::version::DeleteSource::decode(*bytes)->entries.size(), 1u) << "the new generation is complete";

  db.put(kPeople, main_key(2, be64(2)), "unflushed");  // truncation flushes this first
  ASSERT_TRUE(db.flusher->truncate_graph_cf(kPeople));
  const auto truncation = db.manifest_edits().back();
  EXPECT_EQ(truncation.del_files.size(), 3u);
  for (int level = 0; level < engine::version::kNumLevels; ++level) {
    EXPECT_TRUE(db.versions->cf_handle(kPeople)->files(level).empty());
  }
  EXPECT_TRUE(db.versions->find_column_family(kPeople)->delete_source.entries.empty());
  auto empty = util::read_file(*db.fs, db.paths.sst_dir + "/" + kDir + "/" +
                                           engine::version::delete_source_file_name(*truncation.extra_u64));
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 16u);
  EXPECT_EQ(empty->substr(0, 12), std::string("ADEL\x01\x00\x00\x00\x00\x00\x00\x00", 12));
  db.reopen();
  EXPECT_EQ(db.versions->cf_handle(kPeople)->file_count(), 0u);
}

// A graph writer failure removes the temporary file, installs nothing and
// leaves the memtables frozen for the next attempt.
TEST(GraphFlushTest, WriterFailureLeavesMemtablesFrozen) {
  GraphDb db;
  db.registry->register_config("people", {.dim = 2});
  db.put(kPeople, main_key(1, "a"), "adj");
  auto m = db.freeze(kPeople);
  db.writer->fail = true;
  const size_t before = db.manifest_records().size();
  const MemTablePtr list[] = {m};
  ASSERT_FALSE(db.flusher->flush_graph(list));
  EXPECT_TRUE(db.tmp_files().empty());
  EXPECT_EQ(db.manifest_records().size(), before);
  EXPECT_EQ(db.unflushed(kPeople), 1u);
  db.writer->fail = false;
  ASSERT_TRUE(db.flusher->flush_graph(list));
  EXPECT_EQ(db.versions->cf_handle(kPeople)->files(0).size(), 1u);
}

// The piggyback flush freezes the due family, runs the graph engine's hooks
// around a successful flush and asks for a compaction; an empty active
// memtable is only released.
TEST(GraphFlushTest, PiggybackRunsHooksAroundTheFlush) {
  GraphDb db;
  std::vector<std::pair<ColumnFamilyId, uint64_t>> after_calls;
  int before_calls = 0;
  db.registry->register_hooks(
      "people",
      [&](ColumnFamilyId) {
        ++before_calls;
        return uint64_t{77};
      },
      [&](ColumnFamilyId cf, uint64_t token) { after_calls.emplace_back(cf, token); });
  db.put(kPeople, main_key(2, be64(1)), "vector");
  db.flusher->piggyback_graph_flush(kPeople);
  EXPECT_EQ(before_calls, 1);
  EXPECT_EQ(after_calls, (std::vector<std::pair<ColumnFamilyId, uint64_t>>{{kPeople, 77}}));
  EXPECT_EQ(db.compaction_requests, std::vector<ColumnFamilyId>{kPeople});
  EXPECT_EQ(db.versions->cf_handle(kPeople)->files(0).size(), 1u);
  EXPECT_EQ(db.unflushed(kPeople), 0u);

  db.flusher->piggyback_graph_flush(kPeople);
  EXPECT_EQ(after_calls.size(), 1u) << "nothing was flushed";
  EXPECT_EQ(db.unflushed(kPeople), 0u);
  EXPECT_EQ(db.versions->cf_handle(kPeople)->files(0).size(), 1u);
}

TEST(GraphFlushTest, ParseGraphKeyTable) {
  const struct {
    std::string key;
    std::optional<ParsedGraphKey> want;
  } cases[] = {
      {"", std::nullopt},
      {std::string("\x00p", 2), std::nullopt},
      {"\x0bp", std::nullopt},
      {"\x01", ParsedGraphKey{{false, 0}, 1, ""}},
      {"\x0apay", ParsedGraphKey{{false, 0}, 10, "pay"}},
      {std::string("\xFE\x00\x00\x01\x02\x03pp", 8), ParsedGraphKey{{true, 258}, 3, "pp"}},
      {std::string("\xFE\x00\x00\x01\x02", 5), std::nullopt},
      {std::string("\xFE\x00\x00\x00\x01\x0b", 6), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_graph_key(c.key);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.key.size();
    if (!got) continue;
    EXPECT_EQ(got->group, c.want->group);
    EXPECT_EQ(got->role, c.want->role);
    EXPECT_EQ(got->payload, c.want->payload);
  }
}

}  // namespace
}  // namespace quorvane::db::flush::testing
