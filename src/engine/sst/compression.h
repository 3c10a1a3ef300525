// Block compression of table files.
//
// Option (index) -> type byte written -> stored contents:
//   NoCompression (0)     0  the block unchanged
//   SnappyCompression (1) 1  Snappy raw block (no framing)
//   ZlibCompression (2)   2  zlib stream (deflate with zlib header), level 6
//   Bz2Compression (3)    0  the block unchanged (bzip2 is not written)
//   Lz4Compression (4)    4  u32 LE uncompressed length ++ one LZ4 block
//   ZstdCompression (5)   7  one Zstandard frame, level 1
// The compressed form is stored whatever its size. Readers accept the type
// bytes 0, 1, 2, 4 and 7 only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/format/db_error.h"

namespace quorvane::engine::sst {

enum class CompressionType : uint8_t {
  NoCompression = 0,
  SnappyCompression = 1,
  ZlibCompression = 2,
  Bz2Compression = 3,
  Lz4Compression = 4,
  ZstdCompression = 5,
};

// "NoCompression", ... as the options file names them.
std::string_view compression_type_name(CompressionType type);
std::optional<CompressionType> compression_type_from_name(std::string_view name);

// The type byte a block compressed with this option carries.
uint8_t compression_type_byte(CompressionType type);

struct CompressedBlock {
  std::string data;
  uint8_t type_byte = 0;
};

// Errors: Snappy -> Corruption with the codec's message; zlib and zstd -> Io.
[[nodiscard]] DbResult<CompressedBlock> compress_block(std::string_view contents, CompressionType type);

// The largest contents a stored block may decompress to. Blocks also arrive
// from peers (snapshots), so no decoder allocates from a stored length above
// it: an LZ4 size prefix or Snappy length beyond it, or a zlib or Zstandard
// stream that keeps producing past it, is refused before the memory is
// taken. Far above any block a table builder writes (a block holds entries
// up to its target size, or one larger entry).
inline constexpr uint64_t kMaxBlockContentsSize = uint64_t{256} << 20;

// Errors: Snappy and LZ4 -> Corruption; zlib and zstd -> Io; any other type
// byte -> Corruption("unknown compression type byte: 0x{:02x}"); contents
// longer than max_size -> Corruption("{codec}: block decompresses to more
// than {max_size} bytes").
[[nodiscard]] DbResult<std::string> decompress_block(std::string_view stored, uint8_t type_byte,
                                                     uint64_t max_size = kMaxBlockContentsSize);

}  // namespace quorvane::engine::sst
