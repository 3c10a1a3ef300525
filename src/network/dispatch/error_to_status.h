// The data node's mapping of a storage error onto a gRPC status.
#pragma once

#include <grpcpp/support/status.h>

#include "engine/format/db_error.h"

namespace quorvane::network::dispatch {

// InvalidArgument, NotFound and Unavailable keep their kind, with the error's
// message as text. Any other error is rendered as text (DbError::to_string)
// and classified by its words: "BACKPRESSURE" gives ResourceExhausted (8);
// "raft node closed", "not leader" or "route_coord unresolved" give
// Unavailable (14); anything else Internal (13).
::grpc::Status error_to_status(const engine::DbError& error);

}  // namespace quorvane::network::dispatch
