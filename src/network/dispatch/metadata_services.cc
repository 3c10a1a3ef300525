#include "network/dispatch/metadata_services.h"

#include <array>

namespace quorvane::network::dispatch {

#define QV_METADATA_DEFAULT(index, Name, op, Req, Resp, kind) QV_DISPATCH_DEFINE_##kind(MetadataHandler, op, Req, Resp)
QV_METADATA_METHODS(QV_METADATA_DEFAULT)
#undef QV_METADATA_DEFAULT
#define QV_METADATA_RAFT_DEFAULT(index, Name, op, Req, Resp, kind) \
  QV_DISPATCH_DEFINE_##kind(MetadataRaftHandler, op, Req, Resp)
QV_METADATA_RAFT_METHODS(QV_METADATA_RAFT_DEFAULT)
#undef QV_METADATA_RAFT_DEFAULT

namespace {
#define QV_METADATA_ROW(index, Name, op, Req, Resp, kind) \
  QV_DISPATCH_ROW(MetadataHandler, index, Name, op, Req, Resp, kind)
const std::array kRows = {QV_METADATA_METHODS(QV_METADATA_ROW)};
#undef QV_METADATA_ROW
#define QV_METADATA_RAFT_ROW(index, Name, op, Req, Resp, kind) \
  QV_DISPATCH_ROW(MetadataRaftHandler, index, Name, op, Req, Resp, kind)
const std::array kRaftRows = {QV_METADATA_RAFT_METHODS(QV_METADATA_RAFT_ROW)};
#undef QV_METADATA_RAFT_ROW

const ServiceTable<MetadataHandler> kTable{kMetadataServiceName, LimitsKind::GrpcDefault, kRows};
const ServiceTable<MetadataRaftHandler> kRaftTable{kMetadataRaftServiceName, LimitsKind::Cluster, kRaftRows};
}  // namespace

const ServiceTable<MetadataHandler>& metadata_table() { return kTable; }
const ServiceTable<MetadataRaftHandler>& metadata_raft_table() { return kRaftTable; }

std::shared_ptr<grpc::Service> build_metadata_service(std::shared_ptr<MetadataHandler> handler,
                                                      InternalTokenVerifier verify,
                                                      const std::optional<grpc::InternalTokenKeys>& keys) {
  return build_service(kTable, std::move(handler), ServiceOptions{{}, make_token_check(keys, std::move(verify))});
}

std::shared_ptr<grpc::Service> build_metadata_raft_service(std::shared_ptr<MetadataRaftHandler> handler,
                                                           InternalTokenVerifier verify,
                                                           const std::optional<grpc::InternalTokenKeys>& keys) {
  return build_service(kRaftTable, std::move(handler),
                       ServiceOptions{{}, make_token_check(keys, std::move(verify))});
}

}  // namespace quorvane::network::dispatch
