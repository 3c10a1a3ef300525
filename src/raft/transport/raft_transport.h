// RaftTransport: the outbound side of one Raft group's traffic.
//
// It finds a peer's address (the resolver first, then the configured peers),
// keeps one client per (peer id, address) in each of two caches (ordinary
// calls; snapshot calls with their long timeout), fills in the group's shard
// id, makes one gRPC call on "/quorvane.v1.RaftService/<Method>" and returns
// the reply or a line of text: the gRPC status in its display form
// ("Unimplemented: message"). It never retries and never logs a call's
// outcome; Raft decisions stay with the node.
//
// With internal-token keys (QUORVANE_INTERNAL_SECRET), every call carries a
// freshly minted x-quorvane-internal-token; the token is never logged.
//
// Snapshots leave in two forms: install_snapshot sends an image held in
// memory (one unary call up to the chunk size; above it a client stream of
// image chunks, falling back to the unary call when the peer answers
// Unimplemented); install_snapshot_frames streams an export frame by frame
// from a FrameChannel, ending with an eof chunk, and gives up when nothing
// moves for the idle limit.
//
// Thread safety: every member may be called concurrently. Each cache has its
// own mutex, held only for one lookup or insert, never during a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "network/grpc/client.h"
#include "network/grpc/internal_token.h"
#include "raft/node/config.h"
#include "raft/node/messages.h"
#include "raft/transport/frame_channel.h"

namespace quorvane::v1 {
class AppendEntriesResponse;
class ShardStateDigestResponse;
}  // namespace quorvane::v1

namespace quorvane::raft::transport {

inline constexpr const char* kLogTarget = "quorvane::raft::transport";
inline constexpr const char* kServicePrefix = "/quorvane.v1.RaftService/";

// The display form of a gRPC status: "<CodeName>: <message>".
std::string status_text(const ::grpc::Status& status);

struct SnapshotHeader {
  uint64_t term = 0;
  uint64_t leader_id = 0;
  uint64_t last_included_index = 0;
  uint64_t last_included_term = 0;
};

struct InstallOutcome {
  uint64_t term = 0;
  bool installed = false;
};

struct TransportOptions {
  // Keys of the internal tokens; from QUORVANE_INTERNAL_SECRET by default.
  std::optional<network::grpc::InternalTokenKeys> keys;
  // Overrides of the process settings (tests and benchmarks).
  std::optional<uint64_t> chunk_bytes;
  std::optional<std::chrono::milliseconds> stream_idle;
  std::optional<std::chrono::milliseconds> call_timeout;

  static TransportOptions from_env();
};

class RaftTransport {
 public:
  using Client = std::shared_ptr<network::grpc::GrpcClient>;
  template <class T>
  using Result = std::expected<T, std::string>;

  explicit RaftTransport(node::RaftGroupConfig config, TransportOptions options = TransportOptions::from_env());

  uint64_t shard_id() const { return config.group_id; }
  uint64_t node_id() const { return config.node_id; }
  const node::RaftGroupConfig& group_config() const { return config; }

  // The resolver's non-empty answer, else the first configured entry for the
  // id (none when its address is empty).
  std::optional<std::string> peer_address(uint64_t id) const;
  // Errors: "unknown peer {id} (not registered)"; a bad address's text.
  Result<Client> peer_client(uint64_t id);
  Result<Client> snapshot_peer_client(uint64_t id);

  asio::awaitable<Result<v1::AppendEntriesResponse>> append_entries(uint64_t target,
                                                                     const node::AppendEntriesRequest& request);
  asio::awaitable<Result<node::RequestVoteResponse>> request_vote(uint64_t target,
                                                                  const node::RequestVoteRequest& request);
  asio::awaitable<Result<node::TimeoutNowResponse>> timeout_now(uint64_t target, const node::TimeoutNowRequest& request);
  // algo 2; full-state digest / op-stream digest.
  asio::awaitable<Result<v1::ShardStateDigestResponse>> shard_state_digest(uint64_t target, uint64_t term,
                                                                           uint64_t leader_id, std::string start_key,
                                                                           std::string end_key);
  asio::awaitable<Result<v1::ShardStateDigestResponse>> request_state_digest(uint64_t target, uint64_t term,
                                                                             uint64_t leader_id, std::string start_key,
                                                                             std::string end_key);

  asio::awaitable<Result<InstallOutcome>> install_snapshot(uint64_t target, SnapshotHeader header,
                                                           std::shared_ptr<const std::string> data,
                                                           bool state_verified, std::string verified_digest);
  asio::awaitable<Result<InstallOutcome>> install_snapshot_frames(uint64_t target, SnapshotHeader header,
                                                                  std::shared_ptr<FrameChannel> frames);

  // Number of cached clients (ordinary, snapshot).
  std::pair<size_t, size_t> cached_clients() const;
  uint64_t chunk_bytes() const;

 private:
  struct Cache {
    mutable std::mutex mutex;
    std::map<std::pair<uint64_t, std::string>, Client> clients;
  };
  Result<Client> client_from(Cache& cache, uint64_t id);
  // A fresh context with the call's deadline and, with keys, the token.
  std::expected<std::unique_ptr<::grpc::ClientContext>, std::string> context_for(bool snapshot) const;
  template <class Req, class Resp>
  asio::awaitable<Result<Resp>> unary(uint64_t target, const char* method, const Req& request, bool snapshot);
  asio::awaitable<Result<InstallOutcome>> install_unary(uint64_t target, const SnapshotHeader& header,
                                                        const std::string& data, bool state_verified,
                                                        const std::string& verified_digest);
  asio::awaitable<Result<v1::ShardStateDigestResponse>> digest(uint64_t target, uint64_t term, uint64_t leader_id,
                                                               std::string start_key, std::string end_key,
                                                               bool op_stream_only);

  const node::RaftGroupConfig config;
  const TransportOptions options;
  Cache ordinary;
  Cache snapshots;
};

}  // namespace quorvane::raft::transport
