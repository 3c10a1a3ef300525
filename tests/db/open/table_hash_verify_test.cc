#include "db/open/table_hash_verify.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/open/forwarding_fs.h"
#include "db/open/open_test_util.h"
#include "engine/format/internal_key.h"
#include "engine/sst/table_builder.h"
#include "util/test_temp_dir.h"

namespace quorvane::db::open {
namespace {

using testing::read_bytes;
using testing::write_bytes;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Writes a real table through the table builder.
void build_table(const std::string& path, int entries, size_t value_size = 5) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto fs = util::default_file_system();
  auto file = fs->new_writable_file(path);
  ASSERT_TRUE(file.has_value());
  engine::sst::TableBuilder builder(1, std::move(*file), 4096, 16, nullptr,
                                    engine::sst::CompressionType::NoCompression);
  for (int i = 0; i < entries; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%06d", i);
    ASSERT_TRUE(builder.add(engine::make_internal_key(key, 100 + i, engine::ValueType::Put),
                            std::string(value_size, 'v'))
                    .has_value());
  }
  auto done = builder.finish();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->writer->sync().has_value());
  ASSERT_TRUE(done->writer->close().has_value());
}

FileHashResult verify_path(const std::string& path) {
  auto fs = util::default_file_system();
  auto file = fs->new_random_access_file(path);
  EXPECT_TRUE(file.has_value());
  return verify_whole_file_hash(**file, *(*file)->size());
}

TEST(WholeFileHash, HandMadeTailsAreJudgedByTheirRecord) {
  // XXH3-64 (seed 0) of no bytes is 0x2d06800538d394c2; of "abc" it is
  // 0x78af5f94892f3950. Each file: hashed bytes, the 16-byte record
  // (hash u64 LE, "QVRNFH01"), then a 48-byte footer (its bytes are not
  // hashed).
  const std::string empty_hash = bytes({0xc2, 0x94, 0xd3, 0x38, 0x05, 0x80, 0x06, 0x2d});
  const std::string abc_hash = bytes({0x50, 0x39, 0x2f, 0x89, 0x94, 0x5f, 0xaf, 0x78});
  const std::string marker = "QVRNFH01";
  const std::string footer(48, '\x07');
  struct Case {
    const char* name;
    std::string file;
    FileHashOutcome outcome;
  };
  const Case cases[] = {
      {"nothing hashed", empty_hash + marker + footer, FileHashOutcome::Match},
      {"abc", "abc" + abc_hash + marker + footer, FileHashOutcome::Match},
      {"abc with one bit flipped", "abd" + abc_hash + marker + footer, FileHashOutcome::Mismatch},
      {"hash record damaged", "abc" + bytes({0x51, 0x39, 0x2f, 0x89, 0x94, 0x5f, 0xaf, 0x78}) + marker + footer,
       FileHashOutcome::Mismatch},
      {"no marker", "abc" + abc_hash + "QVRNFH00" + footer, FileHashOutcome::NoHashTrailer},
      {"63 bytes", std::string(63, 'x'), FileHashOutcome::NoHashTrailer},
      {"empty file", "", FileHashOutcome::NoHashTrailer},
  };
  quorvane::testing::TempDir dir("hashfix");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir.file("t.sst"), c.file);
    EXPECT_EQ(verify_path(dir.file("t.sst")).outcome, c.outcome);
  }
}

TEST(WholeFileHash, TablesFromTheBuilderMatchAndAnyFlippedByteBreaksThem) {
  quorvane::testing::TempDir dir("hashbuild");
  const std::string path = dir.file("000001.sst");
  build_table(path, 3000);  // many data blocks
  EXPECT_EQ(verify_path(path).outcome, FileHashOutcome::Match);
  const std::string good = read_bytes(path);
  for (size_t offset : {size_t{0}, good.size() / 2, good.size() - 65}) {
    std::string bad = good;
    bad[offset] ^= 0x01;
    write_bytes(path, bad);
    EXPECT_EQ(verify_path(path).outcome, FileHashOutcome::Mismatch) << offset;
  }
  // The footer lies outside the hashed range.
  std::string footer_flip = good;
  footer_flip[good.size() - 20] ^= 0x01;
  write_bytes(path, footer_flip);
  EXPECT_EQ(verify_path(path).outcome, FileHashOutcome::Match);
  // A truncated table has lost its record.
  write_bytes(path, good.substr(0, good.size() - 30));
  EXPECT_NE(verify_path(path).outcome, FileHashOutcome::Match);
}

TEST(WholeFileHash, FilesLargerThanOneChunkAreHashedWhole) {
  quorvane::testing::TempDir dir("hashbig");
  const std::string path = dir.file("000002.sst");
  build_table(path, 40000, 40);
  const std::string good = read_bytes(path);
  ASSERT_GT(good.size(), size_t{1} << 20);
  EXPECT_EQ(verify_path(path).outcome, FileHashOutcome::Match);
  std::string bad = good;
  bad[(size_t{1} << 20) + 5] ^= 0x40;  // in the second chunk
  write_bytes(path, bad);
  EXPECT_EQ(verify_path(path).outcome, FileHashOutcome::Mismatch);
}

TEST(VerifySstHashes, CountsOkLegacyCorruptAndUnreadableFiles) {
  quorvane::testing::TempDir dir("verify");
  const std::string sst = dir.file("sst");
  std::filesystem::create_directories(sst);
  build_table(sst + "/000001.sst", 50);
  write_bytes(sst + "/000002.sst", std::string(200, 'L'));  // written without a hash record
  build_table(sst + "/000003.sst", 50);
  std::string flipped = read_bytes(sst + "/000003.sst");
  flipped[10] ^= 0x01;
  write_bytes(sst + "/000003.sst", flipped);
  write_bytes(sst + "/000004.gsst", std::string(200, 'g'));
  write_bytes(sst + "/notes.txt", "not a table");
  build_table(sst + "/cf-000007/000005.sst", 20);
  write_bytes(sst + "/cf-000007/000006.sst", "legacy");
  write_bytes(sst + "/vlog/000007.sst", "not looked at");
  write_bytes(sst + "/quarantine/000008.sst", "not looked at");
  write_bytes(sst + "/cf-000007/000009.sst.tmp", "extension is tmp");
  write_bytes(sst + "/000010.sst", "unreadable through the file system below");

  auto fs = std::make_shared<testing::ForwardingFileSystem>(util::default_file_system());
  fs->on_open_for_reading = [](const std::string& path) -> util::IoStatus {
    if (path.ends_with("000010.sst")) return util::io_error(EACCES);
    return {};
  };
  std::atomic<bool> closed{false};
  auto report = verify_sst_hashes(*fs, sst, closed);
  EXPECT_FALSE(report.aborted);
  EXPECT_EQ(report.ok, 2u);
  EXPECT_EQ(report.legacy, 2u);
  EXPECT_EQ(report.corrupt, 1u);
  EXPECT_EQ(report.unreadable, 1u);
  EXPECT_EQ(report.corrupt_paths, (std::vector<std::string>{sst + "/000003.sst"}));
}

TEST(VerifySstHashes, StopsAtTheNextFileOnceClosed) {
  quorvane::testing::TempDir dir("verifyclosed");
  const std::string sst = dir.file("sst");
  std::filesystem::create_directories(sst);
  for (int i = 1; i <= 4; ++i) build_table(sst + "/00000" + std::to_string(i) + ".sst", 10);
  auto base = util::default_file_system();
  auto fs = std::make_shared<testing::ForwardingFileSystem>(base);
  std::atomic<bool> closed{false};
  int opened = 0;
  fs->on_open_for_reading = [&](const std::string&) -> util::IoStatus {
    if (++opened == 2) closed = true;  // the database closes while the second file is read
    return {};
  };
  auto report = verify_sst_hashes(*fs, sst, closed);
  EXPECT_TRUE(report.aborted);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(report.ok, 2u);
}

}  // namespace
}  // namespace quorvane::db::open
