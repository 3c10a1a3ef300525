// In-memory files for the log tests: a writable file appending to a shared
// string (optionally failing after a byte budget) and sequential readers over
// a string (optionally failing at a given read).
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "util/fs.h"

namespace quorvane::engine::wal::testing {

class StringWritableFile final : public util::WritableFile {
 public:
  explicit StringWritableFile(std::shared_ptr<std::string> out, std::optional<size_t> fail_after = std::nullopt)
      : out(std::move(out)), budget(fail_after) {}
  util::IoStatus append(std::string_view data) override {
    if (budget) {
      if (data.size() > *budget) {
        out->append(data.substr(0, *budget));
        *budget = 0;
        return util::io_error(ENOSPC);
      }
      *budget -= data.size();
    }
    out->append(data);
    return {};
  }
  util::IoStatus flush() override { return {}; }
  util::IoStatus sync() override { return {}; }
  util::IoStatus close() override { return {}; }
  uint64_t size() const override { return out->size(); }

 private:
  std::shared_ptr<std::string> out;
  std::optional<size_t> budget;
};

// Reads from a shared string, so bytes appended later are seen by later reads.
// Returns at most max_chunk bytes per read to exercise short reads.
class StringSequentialFile final : public util::SequentialFile {
 public:
  explicit StringSequentialFile(std::shared_ptr<const std::string> data, size_t max_chunk = 8192,
                                int fail_on_read = -1)
      : data(std::move(data)), max_chunk(max_chunk), fail_on_read(fail_on_read) {}
  util::IoResult<std::string_view> read(size_t n, char* scratch) override {
    if (reads++ == fail_on_read) return util::io_error(EIO);
    const size_t take = std::min({n, max_chunk, data->size() - std::min(pos, data->size())});
    std::memcpy(scratch, data->data() + pos, take);
    pos += take;
    return std::string_view(scratch, take);
  }
  util::IoStatus skip(uint64_t n) override {
    pos += n;
    return {};
  }

 private:
  std::shared_ptr<const std::string> data;
  size_t pos = 0;
  size_t max_chunk;
  int fail_on_read;
  int reads = 0;
};

}  // namespace quorvane::engine::wal::testing
