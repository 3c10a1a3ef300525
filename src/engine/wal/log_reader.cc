#include "engine/wal/log_reader.h"

#include <cstring>

#include "util/coding.h"
#include "util/crc32c.h"

namespace quorvane::engine::wal {

LogReader::LogReader(std::unique_ptr<util::SequentialFile> file)
    : input(std::move(file)), block(new char[LOG_BLOCK_SIZE]) {}

LogReader::Fill LogReader::read_next_block() {
  block_start += block_len;
  block_len = 0;
  block_pos = 0;
  // Read up to the next block boundary. After a clean end of file inside a
  // block, a later call resumes mid-block; stopping at the boundary keeps the
  // buffer aligned with the writer's blocks.
  const uint64_t want = LOG_BLOCK_SIZE - block_start % LOG_BLOCK_SIZE;
  while (block_len < want) {
    auto got = input->read(want - block_len, block.get() + block_len);
    if (!got) {
      block_len = 0;
      return Fill::ReadError;
    }
    if (got->empty()) break;
    if (got->data() != block.get() + block_len) {
      std::memmove(block.get() + block_len, got->data(), got->size());
    }
    block_len += got->size();
  }
  return block_len == 0 ? Fill::EndOfFile : Fill::Data;
}

bool LogReader::valid_fragment_at(uint64_t pos) const {
  if (block_len - pos < LOG_HEADER_SIZE) return false;
  const char* h = block.get() + pos;
  const uint8_t type = static_cast<uint8_t>(h[6]);
  if (type < 1 || type > LOG_MAX_RECORD_TYPE) return false;
  const uint64_t length = util::decode_fixed16(h + 4);
  if (pos + LOG_HEADER_SIZE + length > block_len) return false;
  const uint32_t stored = util::decode_fixed32(h);
  return util::crc32c::extend(0, h + 6, 1 + length) == stored;
}

bool LogReader::scan_for_valid_fragment() {
  uint64_t pos = block_pos;
  while (true) {
    while (pos + LOG_HEADER_SIZE <= block_len) {
      if (valid_fragment_at(pos)) return true;
      ++pos;
    }
    block_pos = block_len;
    if (read_next_block() != Fill::Data) return false;
    pos = 0;
  }
}

void LogReader::stop_at_damage() {
  is_stopped = true;
  has_valid_after_stop = scan_for_valid_fragment();
  assembly.clear();
  in_fragment = false;
}

DbResult<std::optional<std::string>> LogReader::read_record() {
  if (is_stopped) return std::nullopt;
  while (true) {
    if (block_pos >= block_len) {
      switch (read_next_block()) {
        case Fill::ReadError:
          return std::unexpected(DbError::corruption("read error"));
        case Fill::EndOfFile:
          if (in_fragment) {
            assembly.clear();
            in_fragment = false;
            is_stopped = true;
          }
          return std::nullopt;
        case Fill::Data:
          break;
      }
    }
    if (block_len - block_pos < LOG_HEADER_SIZE) {
      block_pos = block_len;
      continue;
    }
    const char* h = block.get() + block_pos;
    const uint32_t stored = util::decode_fixed32(h);
    const uint64_t length = util::decode_fixed16(h + 4);
    const uint8_t type = static_cast<uint8_t>(h[6]);
    if (stored == 0 && length == 0 && type == 0) {
      if (in_fragment) {
        stop_at_damage();
        return std::nullopt;
      }
      block_pos = block_len;
      continue;
    }
    if (type < 1 || type > LOG_MAX_RECORD_TYPE || block_pos + LOG_HEADER_SIZE + length > block_len ||
        util::crc32c::extend(0, h + 6, 1 + length) != stored) {
      stop_at_damage();
      return std::nullopt;
    }
    const char* payload = h + LOG_HEADER_SIZE;
    block_pos += LOG_HEADER_SIZE + length;
    switch (static_cast<LogRecordType>(type)) {
      case LogRecordType::FULL:
        assembly.clear();
        in_fragment = false;
        record_end = block_start + block_pos;
        return std::string(payload, length);
      case LogRecordType::FIRST:
        assembly.assign(payload, length);
        in_fragment = true;
        break;
      case LogRecordType::MIDDLE:
        if (!in_fragment) {
          stop_at_damage();
          return std::nullopt;
        }
        assembly.append(payload, length);
        break;
      case LogRecordType::LAST: {
        if (!in_fragment) {
          stop_at_damage();
          return std::nullopt;
        }
        assembly.append(payload, length);
        in_fragment = false;
        record_end = block_start + block_pos;
        std::string out;
        out.swap(assembly);
        return out;
      }
    }
  }
}

}  // namespace quorvane::engine::wal
