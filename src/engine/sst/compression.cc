#include "engine/sst/compression.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include "util/coding.h"

namespace quorvane::engine::sst {

namespace {

constexpr size_t kStreamBuffer = 32 * 1024;
constexpr std::array<std::string_view, 6> kNames = {"NoCompression",  "SnappyCompression", "ZlibCompression",
                                                    "Bz2Compression", "Lz4Compression",    "ZstdCompression"};

DbError zlib_error(std::string_view what, int code, const z_stream& zs) {
  return DbError::io(fmt::format("zlib {} failed: {} ({})", what, zs.msg ? zs.msg : "no message", code),
                     std::make_error_code(std::errc::io_error));
}

DbResult<std::string> zlib_compress(std::string_view in) {
  z_stream zs{};
  int rc = deflateInit(&zs, 6);
  if (rc != Z_OK) return std::unexpected(zlib_error("deflateInit", rc, zs));
  std::string out;
  std::array<char, kStreamBuffer> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&zs, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      return std::unexpected(zlib_error("deflate", rc, zs));
    }
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc != Z_STREAM_END);
  deflateEnd(&zs);
  return out;
}

DbError too_large(std::string_view codec, uint64_t max_size) {
  return DbError::corruption(fmt::format("{}: block decompresses to more than {} bytes", codec, max_size));
}

DbResult<std::string> zlib_decompress(std::string_view in, uint64_t max_size) {
  z_stream zs{};
  int rc = inflateInit(&zs);
  if (rc != Z_OK) return std::unexpected(zlib_error("inflateInit", rc, zs));
  std::string out;
  std::array<char, kStreamBuffer> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (out.size() > max_size) {
      inflateEnd(&zs);
      return std::unexpected(too_large("zlib", max_size));
    }
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK || (zs.avail_in == 0 && zs.avail_out != 0)) {
      if (rc == Z_OK || rc == Z_BUF_ERROR) rc = Z_DATA_ERROR;  // input ended inside the stream
      auto err = zlib_error("inflate", rc, zs);
      inflateEnd(&zs);
      return std::unexpected(err);
    }
  }
  inflateEnd(&zs);
  return out;
}

DbResult<std::string> zstd_compress(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1);
  if (ZSTD_isError(n)) {
    return std::unexpected(DbError::io(fmt::format("zstd compress failed: {}", ZSTD_getErrorName(n)),
                                       std::make_error_code(std::errc::io_error)));
  }
  out.resize(n);
  return out;
}

DbResult<std::string> zstd_decompress(std::string_view in, uint64_t max_size) {
  auto fail = [](std::string_view why) {
    return std::unexpected(DbError::io(fmt::format("zstd decompress failed: {}", why),
                                       std::make_error_code(std::errc::io_error)));
  };
  ZSTD_DStream* ds = ZSTD_createDStream();
  if (ds == nullptr) return fail("out of memory");
  ZSTD_initDStream(ds);
  std::string out;
  std::array<char, kStreamBuffer> buf;
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  size_t rc = 1;
  while (true) {
    ZSTD_outBuffer output{buf.data(), buf.size(), 0};
    rc = ZSTD_decompressStream(ds, &output, &input);
    if (ZSTD_isError(rc)) {
      ZSTD_freeDStream(ds);
      return fail(ZSTD_getErrorName(rc));
    }
    out.append(buf.data(), output.pos);
    if (out.size() > max_size) {
      ZSTD_freeDStream(ds);
      return std::unexpected(too_large("zstd", max_size));
    }
    if (rc == 0) break;  // frame complete
    if (input.pos == input.size && output.pos < output.size) {
      ZSTD_freeDStream(ds);
      return fail("truncated frame");
    }
  }
  ZSTD_freeDStream(ds);
  if (input.pos != input.size) return fail("trailing bytes after frame");
  return out;
}

DbResult<std::string> lz4_decompress(std::string_view in, uint64_t max_size) {
  if (in.size() < 4) return std::unexpected(DbError::corruption("lz4: input too short for size prefix"));
  uint32_t n = util::decode_fixed32(in.data());
  if (n > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(DbError::corruption("lz4: invalid uncompressed size"));
  }
  // Checked before the buffer is allocated: the prefix is stored data.
  if (n > max_size) return std::unexpected(too_large("lz4", max_size));
  std::string out(n, '\0');
  int got = LZ4_decompress_safe(in.data() + 4, out.data(), static_cast<int>(in.size() - 4), static_cast<int>(n));
  if (got < 0 || static_cast<uint32_t>(got) != n) {
    return std::unexpected(DbError::corruption("lz4: corrupt compressed block"));
  }
  return out;
}

}  // namespace

std::string_view compression_type_name(CompressionType type) {
  auto i = static_cast<size_t>(type);
  return i < kNames.size() ? kNames[i] : "Unknown";
}

std::optional<CompressionType> compression_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<CompressionType>(i);
  }
  return std::nullopt;
}

uint8_t compression_type_byte(CompressionType type) {
  switch (type) {
    case CompressionType::SnappyCompression: return 1;
    case CompressionType::ZlibCompression: return 2;
    case CompressionType::Lz4Compression: return 4;
    case CompressionType::ZstdCompression: return 7;
    case CompressionType::NoCompression:
    case CompressionType::Bz2Compression: return 0;
  }
  return 0;
}

DbResult<CompressedBlock> compress_block(std::string_view contents, CompressionType type) {
  uint8_t byte = compression_type_byte(type);
  switch (byte) {
    case 1: {
      if (contents.size() > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(DbError::corruption("snappy: input too large"));
      }
      std::string out;
      snappy::Compress(contents.data(), contents.size(), &out);
      return CompressedBlock{std::move(out), byte};
    }
    case 2: {
      auto out = zlib_compress(contents);
      if (!out) return std::unexpected(out.error());
      return CompressedBlock{std::move(*out), byte};
    }
    case 4: {
      std::string out;
      int bound = LZ4_compressBound(static_cast<int>(contents.size()));
      out.resize(4 + static_cast<size_t>(bound));
      util::encode_fixed32(out.data(), static_cast<uint32_t>(contents.size()));
      int n = LZ4_compress_default(contents.data(), out.data() + 4, static_cast<int>(contents.size()), bound);
      out.resize(4 + static_cast<size_t>(n));
      return CompressedBlock{std::move(out), byte};
    }
    case 7: {
      auto out = zstd_compress(contents);
      if (!out) return std::unexpected(out.error());
      return CompressedBlock{std::move(*out), byte};
    }
    default:
      return CompressedBlock{std::string(contents), 0};
  }
}

DbResult<std::string> decompress_block(std::string_view stored, uint8_t type_byte, uint64_t max_size) {
  switch (type_byte) {
    case 0:
      return std::string(stored);
    case 1: {
      size_t length = 0;
      if (snappy::GetUncompressedLength(stored.data(), stored.size(), &length) && length > max_size) {
        return std::unexpected(too_large("snappy", max_size));
      }
      std::string out;
      if (!snappy::Uncompress(stored.data(), stored.size(), &out)) {
        return std::unexpected(DbError::corruption("snappy: corrupt input"));
      }
      return out;
    }
    case 2:
      return zlib_decompress(stored, max_size);
    case 4:
      return lz4_decompress(stored, max_size);
    case 7:
      return zstd_decompress(stored, max_size);
    default:
      return std::unexpected(DbError::corruption(fmt::format("unknown compression type byte: 0x{:02x}", type_byte)));
  }
}

}  // namespace quorvane::engine::sst
