#include "network/grpc/frame.h"

#include <fmt/format.h>

namespace quorvane::network::grpc {

std::optional<::grpc::Status> check_decoded_length(uint64_t length, uint64_t limit) {
  if (length <= limit) return std::nullopt;
  return ::grpc::Status(
      ::grpc::StatusCode::OUT_OF_RANGE,
      fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length, limit));
}

std::optional<::grpc::Status> check_encoded_length(uint64_t length, uint64_t limit) {
  if (length > limit) {
    return ::grpc::Status(
        ::grpc::StatusCode::OUT_OF_RANGE,
        fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes", length, limit));
  }
  if (length >= kFrameLengthBound) {
    return ::grpc::Status(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("Cannot return body with more than 4GB of data but got {} bytes", length));
  }
  return std::nullopt;
}

}  // namespace quorvane::network::grpc
