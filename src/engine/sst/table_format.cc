#include "engine/sst/table_format.h"

#include <fmt/format.h>

#include "engine/sst/compression.h"
#include "engine/sst/file_io.h"
#include "util/coding.h"
#include "util/crc32c.h"

namespace quorvane::engine::sst {

std::string Footer::encode() const {
  std::string out;
  out.reserve(kFooterSize);
  metaindex.encode_to(&out);
  index.encode_to(&out);
  out.resize(40, '\0');
  util::put_fixed64(&out, kTableMagicNumber);
  return out;
}

DbResult<Footer> decode_footer(std::string_view bytes, uint64_t file_len) {
  std::string_view in = bytes;
  Footer f;
  if (!util::get_varint64(&in, &f.metaindex.offset) || !util::get_varint64(&in, &f.metaindex.size)) {
    return std::unexpected(DbError::corruption("bad metaindex handle"));
  }
  if (!util::get_varint64(&in, &f.index.offset) || !util::get_varint64(&in, &f.index.size)) {
    return std::unexpected(DbError::corruption("bad index handle"));
  }
  if (util::decode_fixed64(bytes.data() + 40) != kTableMagicNumber) {
    return std::unexpected(DbError::corruption("bad sstable magic number"));
  }
  if (auto st = check_block_handle(f.metaindex, file_len, 0, "metaindex"); !st) return std::unexpected(st.error());
  if (auto st = check_block_handle(f.index, file_len, 0, "index"); !st) return std::unexpected(st.error());
  return f;
}

DbResult<Footer> read_footer(const util::RandomAccessFile& file, uint64_t file_len) {
  if (file_len < kFooterSize) return std::unexpected(DbError::corruption("file too short to be an sstable"));
  char buf[kFooterSize];
  if (auto st = read_exact_at(file, file_len - kFooterSize, kFooterSize, buf); !st) {
    return std::unexpected(st.error());
  }
  return decode_footer(std::string_view(buf, kFooterSize), file_len);
}

DbResult<uint64_t> check_block_handle(const BlockHandle& handle, uint64_t file_len, uint64_t trailer_len,
                                      std::string_view kind) {
  if (handle.offset > file_len) {
    return std::unexpected(DbError::corruption(
        fmt::format("{} block offset out of bounds: {} (file_len={})", kind, handle.offset, file_len)));
  }
  uint64_t end;
  uint64_t end_with_trailer;
  if (__builtin_add_overflow(handle.offset, handle.size, &end) ||
      __builtin_add_overflow(end, trailer_len, &end_with_trailer)) {
    return std::unexpected(DbError::corruption(fmt::format("{} block offset+size overflow", kind)));
  }
  if (end_with_trailer > file_len) {
    return std::unexpected(DbError::corruption(fmt::format("{} block end out of bounds: offset={}, size={}, file_len={}",
                                                           kind, handle.offset, handle.size, file_len)));
  }
  return handle.size + trailer_len;
}

uint32_t block_checksum(std::string_view contents, uint8_t type_byte) {
  uint32_t crc = util::crc32c::value(contents);
  char t = static_cast<char>(type_byte);
  return util::crc32c::extend(crc, &t, 1);
}

namespace {

// Checks the trailer of bytes (the stored block followed by its trailer) and
// returns the block's type byte.
DbResult<uint8_t> check_block_trailer(std::string_view bytes, uint64_t size, uint64_t offset) {
  if (bytes.size() < size + kBlockTrailerSize) {
    return std::unexpected(DbError::corruption(fmt::format("block at offset {} truncated: have {} bytes, need {}",
                                                           offset, bytes.size(), size + kBlockTrailerSize)));
  }
  std::string_view contents = bytes.substr(0, size);
  uint8_t type = static_cast<uint8_t>(bytes[size]);
  uint32_t stored = util::decode_fixed32(bytes.data() + size + 1);
  uint32_t actual = block_checksum(contents, type);
  if (stored != actual) {
    return std::unexpected(DbError::corruption(
        fmt::format("block CRC mismatch at offset {}: expected 0x{:08x}, got 0x{:08x}", offset, stored, actual)));
  }
  return type;
}

}  // namespace

DbResult<std::string> verify_block_trailer(std::string_view bytes, uint64_t size, uint64_t offset) {
  auto type = check_block_trailer(bytes, size, offset);
  if (!type) return std::unexpected(type.error());
  return decompress_block(bytes.substr(0, size), *type);
}

DbResult<std::string> read_block_contents(const util::RandomAccessFile& file, const BlockHandle& handle) {
  auto len = file.size();
  if (!len) return std::unexpected(DbError::io(len.error()));
  return read_block_contents(file, handle, *len);
}

DbResult<std::string> read_block_contents(const util::RandomAccessFile& file, const BlockHandle& handle,
                                          uint64_t file_length) {
  auto n = check_block_handle(handle, file_length, kBlockTrailerSize, "data");
  if (!n) return std::unexpected(n.error());
  // The read fills every byte, so the buffer is not zeroed first; an
  // uncompressed block is returned in the same buffer, trailer cut off.
  std::string buf;
  buf.resize_and_overwrite(*n, [](char*, size_t len) { return len; });
  if (auto st = read_exact_at(file, handle.offset, *n, buf.data()); !st) return std::unexpected(st.error());
  auto type = check_block_trailer(buf, handle.size, handle.offset);
  if (!type) return std::unexpected(type.error());
  if (*type == 0) {
    buf.resize(handle.size);
    return buf;
  }
  return decompress_block(std::string_view(buf).substr(0, handle.size), *type);
}

}  // namespace quorvane::engine::sst
