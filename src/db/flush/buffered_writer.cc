#include "db/flush/buffered_writer.h"

namespace quorvane::db::flush {

BufferedWriter::BufferedWriter(std::unique_ptr<util::WritableFile> file, size_t capacity)
    : inner(std::move(file)), capacity(capacity) {
  buffer.reserve(capacity);
}

util::IoStatus BufferedWriter::drain() {
  if (buffer.empty()) return {};
  auto st = inner->append(buffer);
  buffer.clear();
  return st;
}

util::IoStatus BufferedWriter::append(std::string_view data) {
  if (buffer.size() + data.size() <= capacity) {
    buffer.append(data);
    return {};
  }
  if (auto st = drain(); !st) return st;
  if (data.size() <= capacity) {
    buffer.append(data);
    return {};
  }
  return inner->append(data);
}

util::IoStatus BufferedWriter::flush() {
  if (auto st = drain(); !st) return st;
  return inner->flush();
}

util::IoStatus BufferedWriter::sync() {
  if (auto st = drain(); !st) return st;
  return inner->sync();
}

util::IoStatus BufferedWriter::close() {
  if (auto st = drain(); !st) {
    (void)inner->close();
    return st;
  }
  return inner->close();
}

}  // namespace quorvane::db::flush
