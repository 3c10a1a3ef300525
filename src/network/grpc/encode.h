// Encoding of messages for sending.
//
// A message is sized once and serialised once, straight into the buffer that
// gRPC frames and sends. Singular float and double fields without presence
// holding -0.0 are left out like 0.0 (a proto3 default is never written), so
// the bytes depend only on the value; a oneof member or `optional` field
// holding -0.0 is set and goes out with its value. The size is checked before anything is written (see
// check_encoded_length); messages the protobuf library cannot serialise (2 GiB
// and more) are refused with ResourceExhausted (8) as well.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstdint>
#include <expected>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace quorvane::network::grpc {

[[nodiscard]] std::expected<::grpc::ByteBuffer, ::grpc::Status> encode_message(
    const google::protobuf::Message& message, uint64_t encode_limit);

// True when some singular float/double field without presence, at any depth,
// holds -0.0.
bool has_negative_zero(const google::protobuf::Message& message);
// Clears every such field holding -0.0, at any depth.
void clear_negative_zeros(google::protobuf::Message& message);

}  // namespace quorvane::network::grpc
