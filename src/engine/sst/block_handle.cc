#include "engine/sst/block_handle.h"

#include "util/coding.h"

namespace quorvane::engine::sst {

void BlockHandle::encode_to(std::string* dst) const {
  util::put_varint64(dst, offset);
  util::put_varint64(dst, size);
}

std::string BlockHandle::encode() const {
  std::string out;
  encode_to(&out);
  return out;
}

DbResult<BlockHandle> BlockHandle::decode_from(std::string_view* input) {
  BlockHandle h;
  if (!util::get_varint64(input, &h.offset)) return std::unexpected(DbError::corruption("bad block handle offset"));
  if (!util::get_varint64(input, &h.size)) return std::unexpected(DbError::corruption("bad block handle size"));
  return h;
}

DbResult<BlockHandle> BlockHandle::decode(std::string_view input) { return decode_from(&input); }

}  // namespace quorvane::engine::sst
