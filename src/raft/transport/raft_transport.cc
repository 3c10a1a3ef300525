#include "raft/transport/raft_transport.h"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "network/grpc/settings.h"
#include "proto/raft.pb.h"
#include "auth/jwt.h"
#include "raft/transport/settings.h"
#include "util/log.h"

namespace quorvane::raft::transport {

namespace {

const char* code_name(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "Ok";
    case ::grpc::StatusCode::CANCELLED: return "Cancelled";
    case ::grpc::StatusCode::UNKNOWN: return "Unknown";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case ::grpc::StatusCode::NOT_FOUND: return "NotFound";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case ::grpc::StatusCode::ABORTED: return "Aborted";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case ::grpc::StatusCode::INTERNAL: return "Internal";
    case ::grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case ::grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

// What gRPC would refuse as a target: no host:port form, or blanks and
// control characters anywhere.
std::optional<std::string> invalid_address(const std::string& address) {
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7f) return fmt::format("invalid URI \"http://{}\": invalid uri character", address);
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return fmt::format("invalid URI \"http://{}\": missing host or port", address);
  }
  return std::nullopt;
}

}  // namespace

std::string status_text(const ::grpc::Status& status) {
  return fmt::format("{}: {}", code_name(status.error_code()), status.error_message());
}

TransportOptions TransportOptions::from_env() {
  TransportOptions o;
  o.keys = network::grpc::internal_token_keys();
  return o;
}

RaftTransport::RaftTransport(node::RaftGroupConfig config, TransportOptions options)
    : config(std::move(config)), options(std::move(options)) {}

uint64_t RaftTransport::chunk_bytes() const { return options.chunk_bytes.value_or(snapshot_chunk_bytes()); }

std::optional<std::string> RaftTransport::peer_address(uint64_t id) const {
  if (config.resolver) {
    if (auto answer = config.resolver(id); answer && !answer->empty()) return answer;
  }
  for (const auto& peer : config.peers) {
    if (peer.id != id) continue;
    if (peer.address.empty()) return std::nullopt;
    return peer.address;
  }
  return std::nullopt;
}

RaftTransport::Result<RaftTransport::Client> RaftTransport::client_from(Cache& cache, uint64_t id) {
  auto address = peer_address(id);
  if (!address) return std::unexpected(fmt::format("unknown peer {} (not registered)", id));
  auto key = std::make_pair(id, *address);
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.clients.find(key); it != cache.clients.end()) return it->second;
  }
  if (auto bad = invalid_address(*address)) return std::unexpected(*bad);
  // gRPC channels connect lazily: building one never waits for the network.
  auto client = std::make_shared<network::grpc::GrpcClient>(*address, network::grpc::cluster_message_limits());
  std::lock_guard lock(cache.mutex);
  cache.clients[key] = client;
  return client;
}

RaftTransport::Result<RaftTransport::Client> RaftTransport::peer_client(uint64_t id) { return client_from(ordinary, id); }

RaftTransport::Result<RaftTransport::Client> RaftTransport::snapshot_peer_client(uint64_t id) {
  return client_from(snapshots, id);
}

std::pair<size_t, size_t> RaftTransport::cached_clients() const {
  size_t a, b;
  {
    std::lock_guard lock(ordinary.mutex);
    a = ordinary.clients.size();
  }
  {
    std::lock_guard lock(snapshots.mutex);
    b = snapshots.clients.size();
  }
  return {a, b};
}

std::expected<std::unique_ptr<::grpc::ClientContext>, std::string> RaftTransport::context_for(bool snapshot) const {
  auto context = std::make_unique<::grpc::ClientContext>();
  std::chrono::milliseconds timeout =
      options.call_timeout ? *options.call_timeout
      : snapshot           ? std::chrono::milliseconds(std::chrono::seconds(snapshot_rpc_timeout_secs()))
                           : std::chrono::milliseconds(rpc_timeout_ms());
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  auto attached = network::grpc::attach_internal_token(*context, options.keys, "raft",
                                                       auth::system_internal_token_minter(auth::Permission::Put));
  if (!attached) return std::unexpected(status_text(attached.error()));
  return context;
}

template <class Req, class Resp>
asio::awaitable<RaftTransport::Result<Resp>> RaftTransport::unary(uint64_t target, const char* method,
                                                                  const Req& request, bool snapshot) {
  auto client = snapshot ? snapshot_peer_client(target) : peer_client(target);
  if (!client) co_return std::unexpected(client.error());
  auto context = context_for(snapshot);
  if (!context) co_return std::unexpected(context.error());
  const std::string path = std::string(kServicePrefix) + method;
  auto reply = co_await (*client)->template unary<Req, Resp>(path, request, **context);
  if (!reply) co_return std::unexpected(status_text(reply.error()));
  co_return std::move(*reply);
}

asio::awaitable<RaftTransport::Result<v1::AppendEntriesResponse>> RaftTransport::append_entries(
    uint64_t target, const node::AppendEntriesRequest& request) {
  v1::AppendEntriesRequest wire;
  wire.set_term(request.term);
  wire.set_leader_id(request.leader_id);
  wire.set_prev_log_index(request.prev_log_index);
  wire.set_prev_log_term(request.prev_log_term);
  wire.set_leader_commit(request.leader_commit);
  wire.set_shard_id(shard_id());
  for (const auto& e : request.entries) {
    auto* entry = wire.add_entries();
    entry->set_term(e.term);
    entry->set_index(e.index);
    entry->set_data(e.data);
    entry->set_entry_type(0);
  }
  co_return co_await unary<v1::AppendEntriesRequest, v1::AppendEntriesResponse>(target, "AppendEntries", wire, false);
}

asio::awaitable<RaftTransport::Result<node::RequestVoteResponse>> RaftTransport::request_vote(
    uint64_t target, const node::RequestVoteRequest& request) {
  v1::RequestVoteRequest wire;
  wire.set_term(request.term);
  wire.set_candidate_id(request.candidate_id);
  wire.set_last_log_index(request.last_log_index);
  wire.set_last_log_term(request.last_log_term);
  wire.set_pre_vote(request.pre_vote);
  wire.set_shard_id(shard_id());
  auto reply = co_await unary<v1::RequestVoteRequest, v1::RequestVoteResponse>(target, "RequestVote", wire, false);
  if (!reply) co_return std::unexpected(reply.error());
  co_return node::RequestVoteResponse{reply->term(), reply->vote_granted(), request.pre_vote};
}

asio::awaitable<RaftTransport::Result<node::TimeoutNowResponse>> RaftTransport::timeout_now(
    uint64_t target, const node::TimeoutNowRequest& request) {
  v1::TimeoutNowRequest wire;
  wire.set_term(request.term);
  wire.set_leader_id(request.leader_id);
  wire.set_shard_id(shard_id());
  auto reply = co_await unary<v1::TimeoutNowRequest, v1::TimeoutNowResponse>(target, "TimeoutNow", wire, false);
  if (!reply) co_return std::unexpected(reply.error());
  co_return node::TimeoutNowResponse{reply->term(), reply->accepted()};
}

asio::awaitable<RaftTransport::Result<v1::ShardStateDigestResponse>> RaftTransport::digest(
    uint64_t target, uint64_t term, uint64_t leader_id, std::string start_key, std::string end_key,
    bool op_stream_only) {
  v1::ShardStateDigestRequest wire;
  wire.set_shard_id(shard_id());
  wire.set_term(term);
  wire.set_leader_id(leader_id);
  wire.set_start_key(std::move(start_key));
  wire.set_end_key(std::move(end_key));
  wire.set_algo(2);
  wire.set_op_stream_only(op_stream_only);
  co_return co_await unary<v1::ShardStateDigestRequest, v1::ShardStateDigestResponse>(target, "ShardStateDigest", wire,
                                                                                      false);
}

asio::awaitable<RaftTransport::Result<v1::ShardStateDigestResponse>> RaftTransport::shard_state_digest(
    uint64_t target, uint64_t term, uint64_t leader_id, std::string start_key, std::string end_key) {
  co_return co_await digest(target, term, leader_id, std::move(start_key), std::move(end_key), false);
}

asio::awaitable<RaftTransport::Result<v1::ShardStateDigestResponse>> RaftTransport::request_state_digest(
    uint64_t target, uint64_t term, uint64_t leader_id, std::string start_key, std::string end_key) {
  co_return co_await digest(target, term, leader_id, std::move(start_key), std::move(end_key), true);
}

asio::awaitable<RaftTransport::Result<InstallOutcome>> RaftTransport::install_unary(
    uint64_t target, const SnapshotHeader& header, const std::string& data, bool state_verified,
    const std::string& verified_digest) {
  v1::InstallSnapshotRequest wire;
  wire.set_term(header.term);
  wire.set_leader_id(header.leader_id);
  wire.set_last_included_index(header.last_included_index);
  wire.set_last_included_term(header.last_included_term);
  wire.set_data(data);
  wire.set_shard_id(shard_id());
  wire.set_state_verified(state_verified);
  wire.set_verified_digest(verified_digest);
  auto reply =
      co_await unary<v1::InstallSnapshotRequest, v1::InstallSnapshotResponse>(target, "InstallSnapshot", wire, true);
  if (!reply) co_return std::unexpected(reply.error());
  co_return InstallOutcome{reply->term(), reply->installed()};
}

namespace {
v1::InstallSnapshotChunk chunk_header(const SnapshotHeader& header, uint64_t shard, uint32_t format) {
  v1::InstallSnapshotChunk chunk;
  chunk.set_term(header.term);
  chunk.set_leader_id(header.leader_id);
  chunk.set_last_included_index(header.last_included_index);
  chunk.set_last_included_term(header.last_included_term);
  chunk.set_shard_id(shard);
  chunk.set_payload_format(format);
  return chunk;
}
}  // namespace

asio::awaitable<RaftTransport::Result<InstallOutcome>> RaftTransport::install_snapshot(
    uint64_t target, SnapshotHeader header, std::shared_ptr<const std::string> data, bool state_verified,
    std::string verified_digest) {
  static const std::string kEmpty;
  const std::string& image = data ? *data : kEmpty;
  const uint64_t c = chunk_bytes();
  if (image.size() <= c) co_return co_await install_unary(target, header, image, state_verified, verified_digest);

  std::string failure;
  if (auto client = snapshot_peer_client(target); !client) {
    failure = client.error();
  } else if (auto context = context_for(true); !context) {
    failure = context.error();
  } else {
    auto writer = (*client)->client_stream<v1::InstallSnapshotChunk, v1::InstallSnapshotResponse>(
        std::string(kServicePrefix) + "InstallSnapshotStream", std::move(*context));
    v1::InstallSnapshotChunk chunk = chunk_header(header, shard_id(), 0);
    for (uint64_t at = 0; at < image.size(); at += c) {
      chunk.set_data(image.substr(at, std::min<uint64_t>(c, image.size() - at)));
      if (!co_await writer.write(chunk)) break;
    }
    auto reply = co_await writer.finish();
    if (reply) co_return InstallOutcome{reply->term(), reply->installed()};
    failure = status_text(reply.error());
  }
  if (failure.find("Unimplemented") == std::string::npos && failure.find("unimplemented") == std::string::npos) {
    co_return std::unexpected(failure);
  }
  QV_LOG_INFO(kLogTarget, "[raft {}] peer {} lacks InstallSnapshotStream, falling back to unary", shard_id(), target);
  co_return co_await install_unary(target, header, image, state_verified, verified_digest);
}

namespace {
// Cancels a call whose write has not been taken within the idle limit. The
// context belongs to the call, which outlives every armed watch.
struct WriteWatch {
  std::mutex mutex;
  ::grpc::ClientContext* context = nullptr;
  bool armed = false;
  bool fired = false;
};
}  // namespace

asio::awaitable<RaftTransport::Result<InstallOutcome>> RaftTransport::install_snapshot_frames(
    uint64_t target, SnapshotHeader header, std::shared_ptr<FrameChannel> frames) {
  auto client = snapshot_peer_client(target);
  if (!client) {
    frames->close();
    co_return std::unexpected(client.error());
  }
  auto context = context_for(true);
  if (!context) {
    frames->close();
    co_return std::unexpected(context.error());
  }
  const std::chrono::milliseconds idle =
      options.stream_idle ? *options.stream_idle
                          : std::chrono::milliseconds(std::chrono::seconds(snapshot_stream_idle_secs()));
  auto watch = std::make_shared<WriteWatch>();
  watch->context = context->get();
  auto writer = (*client)->client_stream<v1::InstallSnapshotChunk, v1::InstallSnapshotResponse>(
      std::string(kServicePrefix) + "InstallSnapshotStream", std::move(*context));
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);

  std::optional<std::string> stall;
  v1::InstallSnapshotChunk chunk = chunk_header(header, shard_id(), 1);
  for (;;) {
    auto next = co_await frames->receive(idle);
    if (next.outcome == FrameChannel::Wait::Idle) {
      stall = "exporter produced no frame";
      break;
    }
    if (next.outcome == FrameChannel::Wait::Closed) break;  // exporter gave up: no eof chunk
    chunk.set_data(std::move(next.item.frame));
    chunk.set_eof(next.item.end_of_export);
    {
      std::lock_guard lock(watch->mutex);
      watch->armed = true;
    }
    timer.expires_after(idle);
    timer.async_wait([watch](const std::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(watch->mutex);
      if (!watch->armed) return;
      watch->fired = true;
      watch->context->TryCancel();
    });
    bool taken = co_await writer.write(chunk);
    bool fired;
    {
      std::lock_guard lock(watch->mutex);
      watch->armed = false;
      fired = watch->fired;
    }
    timer.cancel();
    if (fired) {
      stall = "peer accepted no frame";
      break;
    }
    if (!taken || next.item.end_of_export) break;
  }
  frames->close();
  auto reply = co_await writer.finish();
  const uint64_t idle_secs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count());
  if (stall) {
    co_return std::unexpected(fmt::format(
        "snapshot frame stream stalled ({} within QUORVANE_SNAPSHOT_STREAM_IDLE_SECS={}s) — aborted to free the "
        "transfer permit",
        *stall, idle_secs));
  }
  if (!reply) co_return std::unexpected(status_text(reply.error()));
  co_return InstallOutcome{reply->term(), reply->installed()};
}

}  // namespace quorvane::raft::transport
