// The RaftService of package quorvane.v1: its handler interface and its one
// method table, bound on the generic gRPC server.
//
// The table lists the six methods in the order of the service definition,
// each with its path, kind, size limits and the handler operation it is bound
// to. build_raft_service() mounts every row on a network::grpc::Service with
// the cluster message limits (grpc_message_cap in both directions) and the
// internal-token check, which runs before a request body is read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "network/grpc/internal_token.h"
#include "network/grpc/service.h"
#include "proto/raft.pb.h"

namespace quorvane::network::raft_service {

using grpc::CallContext;
using grpc::CallResult;

inline constexpr const char* kRaftServiceName = "quorvane.v1.RaftService";

// One operation per method, named after it.
class RaftServiceHandler {
 public:
  virtual ~RaftServiceHandler() = default;
  virtual asio::awaitable<CallResult<v1::AppendEntriesResponse>> append_entries(CallContext& call,
                                                                                v1::AppendEntriesRequest request) = 0;
  virtual asio::awaitable<CallResult<v1::RequestVoteResponse>> request_vote(CallContext& call,
                                                                            v1::RequestVoteRequest request) = 0;
  virtual asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot(
      CallContext& call, v1::InstallSnapshotRequest request) = 0;
  virtual asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot_stream(
      CallContext& call, grpc::RequestStream<v1::InstallSnapshotChunk>& chunks) = 0;
  virtual asio::awaitable<CallResult<v1::TimeoutNowResponse>> timeout_now(CallContext& call,
                                                                          v1::TimeoutNowRequest request) = 0;
  virtual asio::awaitable<CallResult<v1::ShardStateDigestResponse>> shard_state_digest(
      CallContext& call, v1::ShardStateDigestRequest request) = 0;
};

// One row of the method table.
struct RaftMethodRow {
  uint32_t index;
  const char* name;
  grpc::MethodKind kind;
  // "/quorvane.v1.RaftService/<name>"
  std::string path() const;
  // The decoding and encoding limits of the route.
  grpc::MessageLimits limits() const;
  // Binds the row's handler operation on `service`.
  void (*bind)(grpc::Service& service, std::shared_ptr<RaftServiceHandler> handler);
};

const std::array<RaftMethodRow, 6>& raft_service_methods();

// Refuses, before the body is read, a call without a valid internal token
// when keys are given: Unauthenticated (16) "<Method>: valid
// x-quorvane-internal-token required". Admits every call without keys.
grpc::Interceptor internal_token_check(std::optional<grpc::InternalTokenKeys> keys);

// The service with every row bound and the token check; `keys` default to
// QUORVANE_INTERNAL_SECRET's.
std::shared_ptr<grpc::Service> build_raft_service(
    std::shared_ptr<RaftServiceHandler> handler,
    std::optional<grpc::InternalTokenKeys> keys = grpc::internal_token_keys());

}  // namespace quorvane::network::raft_service
