// Size checks of gRPC message frames and their status texts.
//
// Every request and response message, and every item of a stream, travels in
// one length-prefixed frame (gRPC writes the prefix; the checks here decide
// whether a frame may be read or written at all):
//
//   offset 0  1 byte   compressed flag, always 0 (no message compression)
//   offset 1  4 bytes  message length, unsigned big-endian
//   offset 5  length   the protobuf encoding of the message
//
// So the message without fields (EmptyResponse) is the five bytes
// 00 00 00 00 00, and GetResponse {found: true, value: "ab", seq: 1} is
// 00 00 00 00 08 08 01 12 02 61 62 18 01.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

namespace quorvane::network::grpc {

// The largest message a 4-byte frame length can announce, plus one.
inline constexpr uint64_t kFrameLengthBound = 4294967296ULL;

// OutOfRange (11) "Error, decoded message length too large: found {} bytes,
// the limit is: {} bytes" when `length` exceeds `limit` (equal is accepted).
[[nodiscard]] std::optional<::grpc::Status> check_decoded_length(uint64_t length, uint64_t limit);

// The checks of an outgoing message: OutOfRange (11) "Error, encoded message
// length too large: found {} bytes, the limit is: {} bytes" above `limit`
// (kNoEncodeLimit never fires), then ResourceExhausted (8) "Cannot return
// body with more than 4GB of data but got {} bytes" from 4 GiB on.
[[nodiscard]] std::optional<::grpc::Status> check_encoded_length(uint64_t length, uint64_t limit);

}  // namespace quorvane::network::grpc
