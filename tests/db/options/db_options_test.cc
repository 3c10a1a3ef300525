#include <gtest/gtest.h>

#include <fstream>

#include "db/options/db_options.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::options {
namespace {

using quorvane::testing::TempDir;

void write(const TempDir& dir, const std::string& name, const std::string& contents) {
  std::ofstream(dir.file(name), std::ios::binary) << contents;
}

DbOptions options_from(std::string_view contents, std::string_view format) {
  auto parsed = DbConfigFile::parse(contents, format);
  EXPECT_TRUE(parsed) << parsed.error().to_string();
  return DbOptions::from_config_file(parsed ? *parsed : DbConfigFile{});
}

TEST(DbOptionsTest, DefaultsMatchTheBuiltInTable) {
  DbOptions d = DbOptions::defaults();
  EXPECT_TRUE(d.create_if_missing);
  EXPECT_EQ(d.write_buffer_size, 67108864u);
  EXPECT_EQ(d.level0_file_num_compaction_trigger, 8u);
  EXPECT_EQ(d.graph_sst_tombstone_ratio_compaction_trigger, 0.2);
  EXPECT_EQ(d.compression, CompressionType::Lz4Compression);
  EXPECT_EQ(d.block_cache_size, 67108864u);
  EXPECT_EQ(d.max_open_files, 1024);
  EXPECT_EQ(d.scan_readahead_bytes, 262144u);
  EXPECT_EQ(d.compaction_readahead_bytes, 2097152u);
  EXPECT_FALSE(d.write_sync);
  EXPECT_EQ(d.user_cf.level_multiplier, 0.0);
  EXPECT_EQ(d.user_cf.block_size, 16384u);
  EXPECT_EQ(d.user_cf.block_restart_interval, 16u);
  EXPECT_EQ(d.user_cf.target_file_size, 134217728u);
  EXPECT_EQ(d.user_cf.filter_policy->name(), "custom.BloomFilter");
  EXPECT_EQ(std::get<LevelStyle>(default_compaction_style()).max_level_sizes.size(), 6u);
}

TEST(DbOptionsTest, SameSettingsInYamlJsonAndIni) {
  struct Case {
    std::string format;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"yaml",
       "sst_dir: /data/sst\n"
       "options:\n  max_open_files: 256\n  write_buffer_size: 1048576\n  compression: ZstdCompression\n"
       "  graph_sst_compaction_strategy: size_tiered\n  graph_sst_size_tier_ratio: 3.5\n  unknown_key: 1\n"
       "user_cf:\n  level_compaction_dynamic_size: true\n  target_file_size: 1000\n  compression: Bz2Compression\n"
       "write:\n  sync: true\n"
       "compaction_style:\n  Level:\n    max_level_sizes: [10, 100]\n"},
      {"json",
       R"({"sst_dir": "/data/sst",
           "options": {"max_open_files": 256, "write_buffer_size": 1048576, "compression": "ZstdCompression",
                       "graph_sst_compaction_strategy": "size_tiered", "graph_sst_size_tier_ratio": 3.5,
                       "unknown_key": 1},
           "user_cf": {"level_compaction_dynamic_size": true, "target_file_size": 1000,
                       "compression": "Bz2Compression"},
           "write": {"sync": true},
           "compaction_style": {"Level": {"max_level_sizes": [10, 100]}}})"},
      {"ini",
       "sst_dir = /data/sst\n"
       "; a comment\n"
       "[options]\nmax_open_files = 256\nwrite_buffer_size = 1048576\ncompression = ZstdCompression\n"
       "graph_sst_compaction_strategy = size_tiered\ngraph_sst_size_tier_ratio = 3.5\nunknown_key = 1\n"
       "[user_cf]\nlevel_compaction_dynamic_size = true\ntarget_file_size = 1000\ncompression = Bz2Compression\n"
       "[write]\nsync = true\n"
       "[compaction_style.Level]\nmax_level_sizes = 10, 100\n"},
  };
  for (const auto& c : cases) {
    auto parsed = DbConfigFile::parse(c.text, c.format);
    ASSERT_TRUE(parsed) << c.format << ": " << parsed.error().to_string();
    DbOptions o = DbOptions::from_config_file(*parsed);
    EXPECT_EQ(o.sst_dir, "/data/sst") << c.format;
    EXPECT_EQ(o.max_open_files, 256) << c.format;
    EXPECT_EQ(o.write_buffer_size, 1048576u) << c.format;
    EXPECT_EQ(o.compression, CompressionType::ZstdCompression) << c.format;
    EXPECT_EQ(o.graph_sst_compaction_strategy, GraphSstCompactionStrategy::SizeTiered) << c.format;
    EXPECT_EQ(o.graph_sst_size_tier_ratio, 3.5) << c.format;
    EXPECT_EQ(o.max_write_buffer_number, 2u) << c.format << ": untouched fields keep defaults";
    EXPECT_TRUE(o.user_cf.level_compaction_dynamic_size) << c.format;
    EXPECT_EQ(o.user_cf.level_multiplier, 10.0) << c.format << ": absent in a present section";
    EXPECT_EQ(o.user_cf.compression, CompressionType::Bz2Compression) << c.format;
    EXPECT_EQ(o.system_cf.level_multiplier, 0.0) << c.format << ": absent section keeps built-in";
    EXPECT_TRUE(o.write_sync) << c.format;
    ASSERT_TRUE(parsed->compaction_style) << c.format;
    EXPECT_EQ(std::get<LevelStyle>(*parsed->compaction_style).max_level_sizes, (std::vector<uint64_t>{10, 100}));
  }
}

TEST(DbOptionsTest, SchemaViolationsAreErrors) {
  struct Case {
    std::string format;
    std::string text;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {"yaml", "user_cf:\n  level_compaction_dynamic_size: false\n  compression: Lz4Compression\n",
       "missing field `target_file_size`"},
      {"yaml", "options:\n  compression: Lz4\n", "unknown compression type"},
      {"json", R"({"options": {"max_open_files": 4294967296}})", "signed 32-bit"},
      {"json", R"({"options": {"write_buffer_size": "1048576"}})", "expected an unsigned integer"},
      {"json", R"({"write": {}})", "missing field `sync`"},
      {"json", R"({"compaction_style": {"Universal": {"max_file_count": 8}}})", "missing field `max_total_size`"},
      {"json", R"({"compaction_style": {"Tiered": {}}})", "unknown variant"},
      {"json", "{ not json", ""},
      {"ini", "[options]\nwrite_buffer_size = lots\n", "expected an unsigned integer"},
      {"ini", "[options\n", "unterminated section header"},
  };
  for (const auto& c : cases) {
    auto r = DbConfigFile::parse(c.text, c.format);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, engine::DbErrorKind::Config);
    EXPECT_NE(r.error().message.find(c.fragment), std::string::npos) << r.error().message;
  }
}

TEST(DbOptionsTest, FineDetailsOfConversion) {
  // write_sync in options is accepted but only the write section sets it.
  EXPECT_FALSE(options_from("options:\n  write_sync: true\n", "yaml").write_sync);
  // A negative max_open_files loads; the table cache keeps one reader.
  DbOptions neg = options_from(R"({"options": {"max_open_files": -5}})", "json");
  EXPECT_EQ(neg.max_open_files, -5);
  EXPECT_EQ(neg.table_cache_capacity(), 1u);
  // Universal style loads.
  auto uni = DbConfigFile::parse("compaction_style:\n  Universal:\n    max_file_count: 8\n    max_total_size: 1073741824\n",
                                 "yaml");
  ASSERT_TRUE(uni);
  EXPECT_EQ(std::get<UniversalStyle>(*uni->compaction_style), (UniversalStyle{8, 1073741824}));
  // An empty file gives the defaults.
  for (std::string_view format : {"yaml", "json", "ini"}) {
    auto empty = DbConfigFile::parse("", format);
    ASSERT_TRUE(empty) << format;
    EXPECT_FALSE(empty->options);
    EXPECT_FALSE(empty->compaction_style);
  }
  // A quoted YAML number stays text, and text is not a number outside INI.
  EXPECT_FALSE(DbConfigFile::parse("options:\n  block_cache_size: \"5\"\n", "yaml"));
  EXPECT_EQ(options_from("options:\n  block_cache_size: 5\n", "yaml").block_cache_size, 5u);
}

TEST(DbOptionsTest, LoadPicksTheFirstFileAndNamesBadOnes) {
  TempDir dir("db_options");
  auto none = DbConfigFile::load(dir.str());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->source);

  write(dir, "config.ini", "[options]\nmax_open_files = 7\n");
  write(dir, "config.yaml", "options:\n  max_open_files: 9\n");
  auto both = DbConfigFile::load(dir.str());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->source, dir.file("config.yaml"));
  EXPECT_EQ(DbOptions::from_config_file(*both).max_open_files, 9);

  TempDir bad("db_options_bad");
  write(bad, "config.json", "{\"user_cf\": {\"compression\": \"Lz4Compression\"}}");
  write(bad, "config.ini", "[options]\nmax_open_files = 7\n");
  auto r = DbConfigFile::load(bad.str());
  ASSERT_FALSE(r) << "a broken file refuses the load instead of falling back";
  EXPECT_EQ(r.error().kind, engine::DbErrorKind::Config);
  EXPECT_NE(r.error().message.find(bad.file("config.json")), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace quorvane::db::options
