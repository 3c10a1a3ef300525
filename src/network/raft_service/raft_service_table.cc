#include "network/raft_service/raft_service_table.h"

#include <chrono>

#include <fmt/format.h>

#include "network/grpc/settings.h"
#include "auth/jwt.h"

namespace quorvane::network::raft_service {

namespace {

using grpc::MethodKind;
using Handler = std::shared_ptr<RaftServiceHandler>;

template <class Req, class Resp, auto Op>
void bind_unary(grpc::Service& service, const char* name, Handler handler) {
  service.unary<Req, Resp>(name, [handler](CallContext& call, Req request) -> asio::awaitable<CallResult<Resp>> {
    co_return co_await ((*handler).*Op)(call, std::move(request));
  });
}

const std::array<RaftMethodRow, 6> kMethods = {{
    {0, "AppendEntries", MethodKind::Unary,
     [](grpc::Service& s, Handler h) {
       bind_unary<v1::AppendEntriesRequest, v1::AppendEntriesResponse, &RaftServiceHandler::append_entries>(
           s, "AppendEntries", std::move(h));
     }},
    {1, "RequestVote", MethodKind::Unary,
     [](grpc::Service& s, Handler h) {
       bind_unary<v1::RequestVoteRequest, v1::RequestVoteResponse, &RaftServiceHandler::request_vote>(
           s, "RequestVote", std::move(h));
     }},
    {2, "InstallSnapshot", MethodKind::Unary,
     [](grpc::Service& s, Handler h) {
       bind_unary<v1::InstallSnapshotRequest, v1::InstallSnapshotResponse, &RaftServiceHandler::install_snapshot>(
           s, "InstallSnapshot", std::move(h));
     }},
    {3, "InstallSnapshotStream", MethodKind::ClientStream,
     [](grpc::Service& s, Handler h) {
       s.client_stream<v1::InstallSnapshotChunk, v1::InstallSnapshotResponse>(
           "InstallSnapshotStream",
           [h](CallContext& call, grpc::RequestStream<v1::InstallSnapshotChunk>& chunks)
               -> asio::awaitable<CallResult<v1::InstallSnapshotResponse>> {
             co_return co_await h->install_snapshot_stream(call, chunks);
           });
     }},
    {4, "TimeoutNow", MethodKind::Unary,
     [](grpc::Service& s, Handler h) {
       bind_unary<v1::TimeoutNowRequest, v1::TimeoutNowResponse, &RaftServiceHandler::timeout_now>(s, "TimeoutNow",
                                                                                                    std::move(h));
     }},
    {5, "ShardStateDigest", MethodKind::Unary,
     [](grpc::Service& s, Handler h) {
       bind_unary<v1::ShardStateDigestRequest, v1::ShardStateDigestResponse, &RaftServiceHandler::shard_state_digest>(
           s, "ShardStateDigest", std::move(h));
     }},
}};

}  // namespace

std::string RaftMethodRow::path() const { return fmt::format("/{}/{}", kRaftServiceName, name); }

grpc::MessageLimits RaftMethodRow::limits() const { return grpc::cluster_message_limits(); }

const std::array<RaftMethodRow, 6>& raft_service_methods() { return kMethods; }

grpc::Interceptor internal_token_check(std::optional<grpc::InternalTokenKeys> keys) {
  if (!keys) return nullptr;
  return [keys = std::move(*keys)](CallContext& call) -> asio::awaitable<CallResult<void>> {
    std::string_view method = call.method();
    if (auto slash = method.rfind('/'); slash != std::string_view::npos) method.remove_prefix(slash + 1);
    auto refuse = [&] {
      return std::unexpected(::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED,
                                            fmt::format("{}: valid x-quorvane-internal-token required", method)));
    };
    auto token = call.metadata_value(grpc::kInternalTokenHeader);
    if (!token) co_return refuse();
    uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    if (!auth::decode_internal_claims(keys, *token, now)) co_return refuse();
    co_return CallResult<void>();
  };
}

std::shared_ptr<grpc::Service> build_raft_service(std::shared_ptr<RaftServiceHandler> handler,
                                                  std::optional<grpc::InternalTokenKeys> keys) {
  auto service = std::make_shared<grpc::Service>(kRaftServiceName, grpc::cluster_message_limits());
  for (const auto& row : raft_service_methods()) row.bind(*service, handler);
  if (auto check = internal_token_check(std::move(keys))) service->intercept(std::move(check));
  return service;
}

}  // namespace quorvane::network::raft_service
