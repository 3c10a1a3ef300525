// BufferedWriter: a WritableFile that gathers appends into one large buffer
// before handing them to the file underneath, so that a table streams to disk
// in a few big writes (flush output goes through a 4 MiB buffer).
//
// flush() writes the buffer and flushes the file; sync() and close() flush
// first. size() counts every byte appended, buffered or not. Not thread safe:
// one writer per table, like the file it wraps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/fs.h"

namespace quorvane::db::flush {

inline constexpr size_t kFlushWriteBufferBytes = 4194304;

class BufferedWriter final : public util::WritableFile {
 public:
  BufferedWriter(std::unique_ptr<util::WritableFile> file, size_t capacity = kFlushWriteBufferBytes);

  [[nodiscard]] util::IoStatus append(std::string_view data) override;
  [[nodiscard]] util::IoStatus flush() override;
  [[nodiscard]] util::IoStatus sync() override;
  [[nodiscard]] util::IoStatus close() override;
  uint64_t size() const override { return inner->size() + buffer.size(); }

 private:
  [[nodiscard]] util::IoStatus drain();

  std::unique_ptr<util::WritableFile> inner;
  std::string buffer;
  size_t capacity;
};

}  // namespace quorvane::db::flush
