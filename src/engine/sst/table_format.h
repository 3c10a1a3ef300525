// Table file layout, in file order:
//
//   data blocks      one stored block per data block (contents, type byte,
//                    CRC-32C of contents ++ type byte, u32 LE)
//   filter block     when a filter policy was configured; type byte 0
//   properties block type byte 0
//   metaindex block  type byte 0; "filter.<policy name>" and "properties"
//   index block      type byte 0; restart interval 1; key = last key of a
//                    data block, value = its encoded BlockHandle
//   file hash record 16 bytes: XXH3-64 (seed 0) of every byte before it,
//                    u64 LE, then "QVRNFH01"
//   footer           48 bytes: metaindex handle, index handle, zero padding to
//                    40 bytes, magic 0xdb4775248b80fb57 u64 LE
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format/db_error.h"
#include "engine/sst/block_handle.h"
#include "util/fs.h"

namespace quorvane::engine::sst {

constexpr uint64_t kTableMagicNumber = 0xdb4775248b80fb57ull;
constexpr size_t kFooterSize = 48;
constexpr size_t kFileHashRecordSize = 16;
constexpr std::string_view kFileHashMagic = "QVRNFH01";
constexpr std::string_view kPropertiesBlockName = "properties";
constexpr std::string_view kFilterBlockPrefix = "filter.";
// Older tables name their filter "filter.bloomfilter"; readers accept both.
constexpr std::string_view kLegacyFilterBlockName = "filter.bloomfilter";

struct Footer {
  BlockHandle metaindex;
  BlockHandle index;

  // Exactly 48 bytes.
  std::string encode() const;
};

// Reads and checks the footer of a file of the given length. Corruption:
// "file too short to be an sstable", "bad metaindex handle", "bad index
// handle", "bad sstable magic number", or the bounds texts of
// check_block_handle; Io for a failed read.
[[nodiscard]] DbResult<Footer> read_footer(const util::RandomAccessFile& file, uint64_t file_len);
// The same checks on the last 48 bytes already in memory.
[[nodiscard]] DbResult<Footer> decode_footer(std::string_view footer_bytes, uint64_t file_len);

// The number of bytes to read for a block (size + trailer_len). Corruption:
// "{kind} block offset out of bounds: {offset} (file_len={len})",
// "{kind} block offset+size overflow",
// "{kind} block end out of bounds: offset={}, size={}, file_len={}".
[[nodiscard]] DbResult<uint64_t> check_block_handle(const BlockHandle& handle, uint64_t file_len,
                                                     uint64_t trailer_len, std::string_view kind);

// Checks the CRC of a stored block (contents ++ type ++ crc) and decompresses
// it. Corruption: "block at offset {} truncated: have {} bytes, need {}",
// "block CRC mismatch at offset {}: expected 0x{:08x}, got 0x{:08x}", or the
// decompression errors. The checksum is always checked before decompressing.
[[nodiscard]] DbResult<std::string> verify_block_trailer(std::string_view bytes, uint64_t size, uint64_t offset);

// Queries the file's length, checks the handle (kind "data", trailer 5),
// reads the stored block and verifies it.
[[nodiscard]] DbResult<std::string> read_block_contents(const util::RandomAccessFile& file,
                                                        const BlockHandle& handle);
// The same against a file length the caller already knows (a table reader
// learns it once at open; a length query per block read costs a syscall).
[[nodiscard]] DbResult<std::string> read_block_contents(const util::RandomAccessFile& file,
                                                        const BlockHandle& handle, uint64_t file_length);

// CRC-32C over contents continued over the type byte (not masked).
uint32_t block_checksum(std::string_view contents, uint8_t type_byte);

}  // namespace quorvane::engine::sst
