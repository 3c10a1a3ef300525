#include "engine/wal/log_writer.h"

#include <algorithm>

#include "util/coding.h"
#include "util/crc32c.h"

namespace quorvane::engine::wal {
namespace {

constexpr char kZeros[LOG_HEADER_SIZE] = {};

// Cuts payload into fragments starting at *offset and hands each chunk of
// output to emit (a callable returning util::IoStatus). Shared by the file
// and the buffer forms so both produce identical bytes.
template <typename Emit>
util::IoStatus frame_record(std::string_view payload, uint64_t* offset, Emit&& emit) {
  if (payload.empty()) return {};
  bool first = true;
  while (true) {
    const uint64_t left = LOG_BLOCK_SIZE - *offset;
    if (left < LOG_HEADER_SIZE) {
      if (left > 0) {
        if (auto st = emit(std::string_view(kZeros, left)); !st) return st;
      }
      *offset = 0;
    }
    const uint64_t avail = LOG_MAX_FRAGMENT_PAYLOAD - *offset;
    const uint64_t length = std::min<uint64_t>(payload.size(), avail);
    const bool last = payload.size() <= avail;
    LogRecordType type;
    if (first) {
      type = last ? LogRecordType::FULL : LogRecordType::FIRST;
    } else {
      type = last ? LogRecordType::LAST : LogRecordType::MIDDLE;
    }
    const char type_byte = static_cast<char>(type);
    uint32_t crc = util::crc32c::extend(0, &type_byte, 1);
    crc = util::crc32c::extend(crc, payload.data(), length);
    char header[LOG_HEADER_SIZE];
    util::encode_fixed32(header, crc);
    header[4] = static_cast<char>(length & 0xff);
    header[5] = static_cast<char>(length >> 8);
    header[6] = type_byte;
    if (auto st = emit(std::string_view(header, LOG_HEADER_SIZE)); !st) return st;
    if (length > 0) {
      if (auto st = emit(payload.substr(0, length)); !st) return st;
    }
    *offset += LOG_HEADER_SIZE + length;
    payload.remove_prefix(length);
    first = false;
    if (last) return {};
  }
}

}  // namespace

LogWriter::LogWriter(std::unique_ptr<util::WritableFile> file, uint64_t existing_length)
    : output(std::move(file)), offset(existing_length % LOG_BLOCK_SIZE) {}

util::IoStatus LogWriter::add_record(std::string_view payload) {
  return frame_record(payload, &offset, [this](std::string_view chunk) { return output->append(chunk); });
}

LogBufferWriter::LogBufferWriter(uint64_t existing_length) : offset(existing_length % LOG_BLOCK_SIZE) {}

void LogBufferWriter::add_record(std::string_view payload) {
  bytes.reserve(bytes.size() + payload.size() + LOG_HEADER_SIZE * (payload.size() / LOG_MAX_FRAGMENT_PAYLOAD + 2));
  (void)frame_record(payload, &offset, [this](std::string_view chunk) -> util::IoStatus {
    bytes.append(chunk);
    return {};
  });
}

std::string LogBufferWriter::take_buffer() {
  std::string out;
  out.swap(bytes);
  return out;
}

std::string LogBufferWriter::exchange_buffer(std::string fresh) {
  fresh.clear();
  fresh.swap(bytes);
  return fresh;
}

}  // namespace quorvane::engine::wal
