// Helpers of the table-iterator tests: building table files on disk.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/format/internal_key.h"
#include "engine/sst/file_io.h"
#include "engine/sst/table_builder.h"
#include "engine/sst/table_reader.h"
#include "util/test_temp_dir.h"

namespace quorvane::engine::sst::iterator::testing {

inline std::string ikey(std::string_view user_key, uint64_t seq, ValueType type = ValueType::Put) {
  return make_internal_key(user_key, seq, type);
}

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Writes a table of the entries (already in table order) and opens it.
class TableFiles {
 public:
  explicit TableFiles(const std::string& tag) : dir(tag) {}

  FileMetaData build(uint64_t number, const std::vector<std::pair<std::string, std::string>>& entries,
                     uint64_t block_size = 4096, uint32_t restart_interval = 16) {
    const std::string path = dir.file(table_file_name(number, FileType::Sst));
    auto tmp = atomic_write_tmp_path(*fs, path);
    EXPECT_TRUE(tmp);
    TableBuilder b(number, std::move(tmp->file), block_size, restart_interval, nullptr,
                   CompressionType::NoCompression);
    for (const auto& [k, v] : entries) EXPECT_TRUE(b.add(k, v));
    auto done = b.finish();
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(atomic_write(*fs, std::move(done->writer), tmp->tmp_path, path));
    return done->meta;
  }

  SstReaderPtr open(uint64_t number) {
    auto r = SstReader::open(*fs, number, dir.file(table_file_name(number, FileType::Sst)), cache, nullptr);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : nullptr;
  }

  std::string path(uint64_t number) const { return dir.file(table_file_name(number, FileType::Sst)); }

  quorvane::testing::TempDir dir;
  std::shared_ptr<util::FileSystem> fs = util::default_file_system();
  BlockCachePtr cache = std::make_shared<BlockCache>(8 << 20, 4);
};

}  // namespace quorvane::engine::sst::iterator::testing
