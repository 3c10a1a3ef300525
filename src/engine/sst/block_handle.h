// BlockHandle: where a block lies in its table file. Encoded as
// varint64(offset) ++ varint64(size), at most 20 bytes; size excludes the
// 5-byte block trailer (compression type byte + CRC-32C).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/format/db_error.h"

namespace quorvane::engine::sst {

constexpr size_t kMaxBlockHandleLength = 20;
constexpr size_t kBlockTrailerSize = 5;

struct BlockHandle {
  uint64_t offset = 0;
  uint64_t size = 0;

  void encode_to(std::string* dst) const;
  std::string encode() const;

  // Decodes from the front of input (bytes after the size are ignored).
  // Corruption("bad block handle offset") / ("bad block handle size") when a
  // varint does not end within the input or within 10 bytes.
  [[nodiscard]] static DbResult<BlockHandle> decode(std::string_view input);
  // As decode, advancing *input past the handle.
  [[nodiscard]] static DbResult<BlockHandle> decode_from(std::string_view* input);

  bool operator==(const BlockHandle&) const = default;
};

}  // namespace quorvane::engine::sst
