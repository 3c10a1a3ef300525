#include "network/raft_service/raft_service_table.h"

#include <array>
#include <chrono>

#include "auth/jwt.h"

namespace quorvane::network::raft_service {

using dispatch::not_implemented;

#define QV_RAFT_DEFAULT(index, Name, op, Req, Resp, kind) QV_DISPATCH_DEFINE_##kind(RaftServiceHandler, op, Req, Resp)
QV_RAFT_METHODS(QV_RAFT_DEFAULT)
#undef QV_RAFT_DEFAULT

namespace {

#define QV_RAFT_ROW(index, Name, op, Req, Resp, kind) \
  QV_DISPATCH_ROW(RaftServiceHandler, index, Name, op, Req, Resp, kind)
const std::array kRows = {QV_RAFT_METHODS(QV_RAFT_ROW)};
#undef QV_RAFT_ROW

const dispatch::ServiceTable<RaftServiceHandler> kTable{kRaftServiceName, dispatch::LimitsKind::Cluster, kRows};

bool verify_token(const grpc::InternalTokenKeys& keys, std::string_view token) {
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return auth::decode_internal_claims(keys, token, now).has_value();
}

}  // namespace

const dispatch::ServiceTable<RaftServiceHandler>& raft_service_table() { return kTable; }

std::optional<dispatch::InternalTokenCheck> raft_token_check(std::optional<grpc::InternalTokenKeys> keys) {
  return dispatch::make_token_check(keys, verify_token);
}

std::shared_ptr<grpc::Service> build_raft_service(std::shared_ptr<RaftServiceHandler> handler,
                                                  std::optional<grpc::InternalTokenKeys> keys) {
  return dispatch::build_service(kTable, std::move(handler),
                                 dispatch::ServiceOptions{{}, raft_token_check(std::move(keys))});
}

}  // namespace quorvane::network::raft_service
