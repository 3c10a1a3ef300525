#include "network/dispatch/error_to_status.h"

#include <string>

namespace quorvane::network::dispatch {

::grpc::Status error_to_status(const engine::DbError& error) {
  using ::grpc::StatusCode;
  switch (error.kind) {
    case engine::DbErrorKind::InvalidArgument:
      return ::grpc::Status(StatusCode::INVALID_ARGUMENT, error.message);
    case engine::DbErrorKind::NotFound:
      return ::grpc::Status(StatusCode::NOT_FOUND, error.message);
    case engine::DbErrorKind::Unavailable:
      return ::grpc::Status(StatusCode::UNAVAILABLE, error.message);
    default:
      break;
  }
  std::string text = error.to_string();
  if (text.find("BACKPRESSURE") != std::string::npos) return ::grpc::Status(StatusCode::RESOURCE_EXHAUSTED, text);
  if (text.find("raft node closed") != std::string::npos || text.find("not leader") != std::string::npos ||
      text.find("route_coord unresolved") != std::string::npos) {
    return ::grpc::Status(StatusCode::UNAVAILABLE, text);
  }
  return ::grpc::Status(StatusCode::INTERNAL, text);
}

}  // namespace quorvane::network::dispatch
