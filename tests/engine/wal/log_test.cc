#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/wal/log_reader.h"
#include "engine/wal/log_writer.h"
#include "engine/wal/mem_files.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace quorvane::engine::wal {
namespace {

using testing::StringSequentialFile;
using testing::StringWritableFile;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// A log built record by record; the shared string is the file.
struct Log {
  std::shared_ptr<std::string> data = std::make_shared<std::string>();
  LogWriter writer;
  explicit Log(uint64_t existing = 0) : writer(std::make_unique<StringWritableFile>(data), existing) {}
  void add(std::string_view payload) { ASSERT_TRUE(writer.add_record(payload).has_value()); }
};

struct ReadAll {
  std::vector<std::string> records;
  bool stopped = false;
  bool valid_after_stop = false;
  uint64_t last_record_end = 0;
};

ReadAll read_all(std::shared_ptr<const std::string> data, size_t chunk = 8192) {
  LogReader reader(std::make_unique<StringSequentialFile>(std::move(data), chunk));
  ReadAll out;
  while (true) {
    auto r = reader.read_record();
    EXPECT_TRUE(r.has_value());
    if (!r || !*r) break;
    out.records.push_back(std::move(**r));
  }
  out.stopped = reader.stopped();
  out.valid_after_stop = reader.valid_after_stop();
  out.last_record_end = reader.last_record_end();
  return out;
}

// A hand-made fragment with a correct checksum.
std::string fragment(uint8_t type, std::string_view payload) {
  std::string out;
  char t = static_cast<char>(type);
  uint32_t crc = util::crc32c::extend(util::crc32c::extend(0, &t, 1), payload.data(), payload.size());
  util::put_fixed32(&out, crc);
  util::put_fixed16(&out, static_cast<uint16_t>(payload.size()));
  out.push_back(t);
  out.append(payload);
  return out;
}

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return s;
}

TEST(LogWriterTest, SmallRecordsHaveTheDocumentedBytes) {
  Log log;
  log.add("hello");
  log.add("a");
  log.add("bc");
  const std::string expected = bytes({0xea, 0xda, 0x19, 0x67, 0x05, 0x00, 0x01}) + "hello" +
                               bytes({0xc4, 0xff, 0x6e, 0x71, 0x01, 0x00, 0x01}) + "a" +
                               bytes({0x7a, 0x44, 0x6a, 0x10, 0x02, 0x00, 0x01}) + "bc";
  EXPECT_EQ(*log.data, expected);
  EXPECT_EQ(log.writer.block_offset(), 12u + 8u + 9u);
}

TEST(LogWriterTest, LargeRecordIsCutIntoFirstMiddleMiddleLast) {
  Log log;
  const std::string payload = patterned(100000);
  log.add(payload);
  EXPECT_EQ(log.writer.block_offset(), 1724u);
  ASSERT_EQ(log.data->size(), 3 * 32768u + 1724u);
  struct Expect {
    uint64_t offset;
    std::string header;
  };
  // checksum LE, length LE, type
  const std::vector<Expect> headers = {
      {0, bytes({0x35, 0x0b, 0x22, 0x77, 0xf9, 0x7f, 0x02})},
      {32768, bytes({0x7b, 0x59, 0xd9, 0xfa, 0xf9, 0x7f, 0x03})},
      {65536, bytes({0x16, 0x8b, 0xf1, 0x02, 0xf9, 0x7f, 0x03})},
      {98304, bytes({0xd8, 0x32, 0xdd, 0x4d, 0xb5, 0x06, 0x04})},
  };
  for (const auto& h : headers) {
    EXPECT_EQ(log.data->substr(h.offset, 7), h.header) << "fragment at " << h.offset;
  }
  auto got = read_all(log.data);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0], payload);
  EXPECT_FALSE(got.stopped);
  EXPECT_EQ(got.last_record_end, log.data->size());
}

TEST(LogWriterTest, EmptyPayloadWritesNothing) {
  Log log(100);
  log.add("");
  EXPECT_TRUE(log.data->empty());
  EXPECT_EQ(log.writer.block_offset(), 100u);
}

TEST(LogWriterTest, BlockTailCases) {
  struct Case {
    const char* name;
    uint64_t start_offset;   // block_offset before the record
    size_t payload;          // payload size
    size_t zero_fill;        // zeros written before the first header
    uint8_t first_type;      // type of the first fragment
    size_t first_len;        // its length
    uint64_t end_offset;     // block_offset after
  };
  const std::vector<Case> cases = {
      {"exact fit fills the block", 0, 32761, 0, 1, 32761, 32768},
      {"seven bytes left gives an empty FIRST", 32761, 10, 0, 2, 0, 17},
      {"six bytes left are zero-filled", 32762, 10, 6, 1, 10, 17},
      {"one byte left is zero-filled", 32767, 10, 1, 1, 10, 17},
      {"full block starts the next block unfilled", 32768, 10, 0, 1, 10, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log(c.start_offset);
    log.add(patterned(c.payload));
    const std::string& d = *log.data;
    ASSERT_GE(d.size(), c.zero_fill + 7);
    EXPECT_EQ(d.substr(0, c.zero_fill), std::string(c.zero_fill, '\0'));
    EXPECT_EQ(static_cast<uint8_t>(d[c.zero_fill + 6]), c.first_type);
    EXPECT_EQ(util::decode_fixed16(d.data() + c.zero_fill + 4), c.first_len);
    EXPECT_EQ(log.writer.block_offset(), c.end_offset);
  }
}

TEST(LogWriterTest, EmptyFirstAtBlockEndReadsBack) {
  Log log;
  log.add(patterned(32754));  // leaves exactly 7 bytes in the block
  EXPECT_EQ(log.writer.block_offset(), 32761u);
  log.add("tail record");
  EXPECT_EQ(log.data->substr(32761, 7), bytes({0xa6, 0x23, 0x46, 0xb3, 0x00, 0x00, 0x02}));
  auto got = read_all(log.data);
  ASSERT_EQ(got.records.size(), 2u);
  EXPECT_EQ(got.records[1], "tail record");
}

TEST(LogWriterTest, ResumesAtLengthModuloBlockSize) {
  Log log(2 * 32768 + 32765);
  EXPECT_EQ(log.writer.block_offset(), 32765u);
  log.add("x");
  EXPECT_EQ(log.data->substr(0, 3), std::string(3, '\0'));
  EXPECT_EQ(log.writer.block_offset(), 8u);
}

TEST(LogWriterTest, BufferFormMatchesFileForm) {
  Log log(32000);
  LogBufferWriter buffer(32000);
  for (size_t n : {1u, 700u, 40000u, 5u, 32761u}) {
    log.add(patterned(n));
    buffer.add_record(patterned(n));
  }
  EXPECT_EQ(buffer.buffer(), *log.data);
  EXPECT_EQ(buffer.block_offset(), log.writer.block_offset());
  std::string taken = buffer.take_buffer();
  EXPECT_EQ(taken, *log.data);
  EXPECT_TRUE(buffer.buffer().empty());
  EXPECT_EQ(buffer.block_offset(), log.writer.block_offset());
}

TEST(LogWriterTest, OutputErrorIsReturnedAndLeavesATornTail) {
  auto data = std::make_shared<std::string>();
  {
    LogWriter ok(std::make_unique<StringWritableFile>(data), 0);
    ASSERT_TRUE(ok.add_record("first").has_value());
  }
  LogWriter failing(std::make_unique<StringWritableFile>(data, 10), data->size());
  auto st = failing.add_record(patterned(100));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), std::errc::no_space_on_device);
  auto got = read_all(data);
  ASSERT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.records[0], "first");
  EXPECT_TRUE(got.stopped);  // the torn header is damage at the tail
  EXPECT_FALSE(got.valid_after_stop);
}

TEST(LogReaderTest, RoundTripsManySizesWithShortReads) {
  Log log;
  std::vector<std::string> written;
  for (size_t n : {1u, 2u, 100u, 32761u, 32760u, 7u, 65536u, 3u, 100000u, 4096u}) {
    written.push_back(patterned(n));
    log.add(written.back());
  }
  for (size_t chunk : {size_t{1000}, size_t{8192}, size_t{1} << 20}) {
    auto got = read_all(log.data, chunk);
    EXPECT_EQ(got.records, written);
    EXPECT_FALSE(got.stopped);
    EXPECT_EQ(got.last_record_end, log.data->size());
  }
}

TEST(LogReaderTest, CleanEndsAndSkippedAreas) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> records;
  };
  std::string zero_block_between = fragment(1, "one");
  zero_block_between.resize(32768, '\0');
  zero_block_between += std::string(32768, '\0') + fragment(1, "two");
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"fewer than seven stray bytes at the end", fragment(1, "r") + std::string(5, 'x'), {"r"}},
      {"zero-filled area at the end", fragment(1, "r") + std::string(100, '\0'), {"r"}},
      {"zero block between readable blocks", zero_block_between, {"one", "two"}},
      {"full fragment of length zero", fragment(1, "") + fragment(1, "z"), {"", "z"}},
      {"FIRST then FIRST keeps the second",
       fragment(2, "lost") + fragment(2, "kept-") + fragment(4, "end"),
       {"kept-end"}},
      {"FIRST then FULL returns the FULL", fragment(2, "lost") + fragment(1, "full"), {"full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_all(std::make_shared<std::string>(c.file));
    EXPECT_EQ(got.records, c.records);
    EXPECT_FALSE(got.stopped);
    EXPECT_FALSE(got.valid_after_stop);
  }
}

TEST(LogReaderTest, DamageCases) {
  const std::string good = fragment(1, "good");
  const std::string after = fragment(1, "after");
  std::string bad_crc = fragment(1, "bad!");
  bad_crc[9] ^= 0x01;  // one payload byte
  std::string bad_type = fragment(5, "five");
  std::string too_long = fragment(1, "x");
  too_long[4] = static_cast<char>(0xff);  // length 255 runs past the block's bytes
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> records;
    bool stopped;
    bool valid_after_stop;
    uint64_t last_record_end;
  };
  const std::vector<Case> cases = {
      {"corrupted payload byte before good records", good + bad_crc + after, {"good"}, true, true, good.size()},
      {"corrupted payload byte at the end", good + bad_crc, {"good"}, true, false, good.size()},
      {"impossible type", good + bad_type + after, {"good"}, true, true, good.size()},
      {"type zero with a length", good + bytes({0, 0, 0, 0, 1, 0, 0}) + "z", {"good"}, true, false, good.size()},
      {"fragment past the valid bytes", good + too_long, {"good"}, true, false, good.size()},
      {"MIDDLE without FIRST", good + fragment(3, "m") + after, {"good"}, true, true, good.size()},
      {"LAST without FIRST at the end", good + fragment(4, "l"), {"good"}, true, false, good.size()},
      {"zero header inside a fragmented record", good + fragment(2, "f") + std::string(7, '\0') + after,
       {"good"}, true, true, good.size()},
      {"file ends inside a fragmented record", good + fragment(2, "f") + fragment(3, "m"), {"good"}, true, false,
       good.size()},
      {"file cut inside the last payload", good + fragment(1, "truncated").substr(0, 12), {"good"}, true, false,
       good.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_all(std::make_shared<std::string>(c.file));
    EXPECT_EQ(got.records, c.records);
    EXPECT_EQ(got.stopped, c.stopped);
    EXPECT_EQ(got.valid_after_stop, c.valid_after_stop);
    EXPECT_EQ(got.last_record_end, c.last_record_end);
  }
}

TEST(LogReaderTest, CorruptedMiddleRecordInLargeLogIsInteriorDamage) {
  Log log;
  std::vector<std::string> written;
  for (int i = 0; i < 30; ++i) {
    written.push_back(patterned(5000 + i));
    log.add(written.back());
  }
  // Damage one payload byte of record 10 (which may span blocks).
  LogReader probe(std::make_unique<StringSequentialFile>(log.data));
  uint64_t end_of_9 = 0;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(probe.read_record().value().has_value());
  }
  end_of_9 = probe.last_record_end();
  auto damaged = std::make_shared<std::string>(*log.data);
  (*damaged)[end_of_9 + 7 + 100] ^= 0x40;
  auto got = read_all(damaged);
  EXPECT_EQ(got.records, std::vector<std::string>(written.begin(), written.begin() + 10));
  EXPECT_TRUE(got.stopped);
  EXPECT_TRUE(got.valid_after_stop);
  EXPECT_EQ(got.last_record_end, end_of_9);
}

TEST(LogReaderTest, StoppedReaderReturnsNothingMore) {
  auto data = std::make_shared<std::string>(fragment(3, "orphan") + fragment(1, "later"));
  LogReader reader(std::make_unique<StringSequentialFile>(data));
  for (int i = 0; i < 3; ++i) {
    auto r = reader.read_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_TRUE(reader.stopped());
  EXPECT_TRUE(reader.valid_after_stop());
  EXPECT_EQ(reader.last_record_end(), 0u);
}

TEST(LogReaderTest, ReadFailureIsCorruptionReadError) {
  auto data = std::make_shared<std::string>(fragment(1, "r"));
  LogReader reader(std::make_unique<StringSequentialFile>(data, 8192, 0));
  auto r = reader.read_record();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DbErrorKind::Corruption);
  EXPECT_EQ(r.error().message, "read error");
  EXPECT_FALSE(reader.stopped());
}

TEST(LogReaderTest, CleanEndThenAppendedRecordsAreRead) {
  Log log;
  log.add("one");
  LogReader reader(std::make_unique<StringSequentialFile>(log.data));
  EXPECT_EQ(reader.read_record().value(), std::optional<std::string>("one"));
  EXPECT_EQ(reader.read_record().value(), std::nullopt);
  EXPECT_FALSE(reader.stopped());
  // Appends that cross a block boundary after the reader paused mid-block.
  log.add(patterned(40000));
  log.add("three");
  EXPECT_EQ(reader.read_record().value(), std::optional<std::string>(patterned(40000)));
  EXPECT_EQ(reader.read_record().value(), std::optional<std::string>("three"));
  EXPECT_EQ(reader.last_record_end(), log.data->size());
}

TEST(LogFileTest, WritesAndReadsThroughTheFileSystem) {
  auto fs = util::default_file_system();
  char tmpl[] = "/tmp/qv-log-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/000001.log";
  {
    auto file = fs->new_writable_file(path);
    ASSERT_TRUE(file.has_value());
    LogWriter writer(std::move(*file));
    ASSERT_TRUE(writer.add_record("first").has_value());
    ASSERT_TRUE(writer.file().sync().has_value());
    ASSERT_TRUE(writer.file().close().has_value());
  }
  {
    auto size = fs->file_size(path);
    ASSERT_TRUE(size.has_value());
    auto file = fs->new_appendable_file(path);
    ASSERT_TRUE(file.has_value());
    LogWriter writer(std::move(*file), *size);
    ASSERT_TRUE(writer.add_record(patterned(70000)).has_value());
    ASSERT_TRUE(writer.file().close().has_value());
  }
  auto file = fs->new_sequential_file(path);
  ASSERT_TRUE(file.has_value());
  LogReader reader(std::move(*file));
  EXPECT_EQ(reader.read_record().value(), std::optional<std::string>("first"));
  EXPECT_EQ(reader.read_record().value(), std::optional<std::string>(patterned(70000)));
  EXPECT_EQ(reader.read_record().value(), std::nullopt);
  EXPECT_FALSE(reader.stopped());
  ASSERT_TRUE(fs->remove_dir_all(dir).has_value());
}

}  // namespace
}  // namespace quorvane::engine::wal
