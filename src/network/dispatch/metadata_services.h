// The metadata node's two services on its one listener:
// "quorvane.v1.MetadataService" (9 methods, the gRPC default limits: 4 MiB
// requests, no response limit) and "quorvane.v1.MetadataRaftService" (3
// methods, grpc_message_cap both ways). Both are node-to-node: with a
// secret, every call carries a valid internal token, checked before the body
// is read.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "network/dispatch/method_lists.h"
#include "network/dispatch/service_table.h"
#include "proto/quorvane.pb.h"

namespace quorvane::network::dispatch {

inline constexpr std::string_view kMetadataServiceName = "quorvane.v1.MetadataService";
inline constexpr std::string_view kMetadataRaftServiceName = "quorvane.v1.MetadataRaftService";

class MetadataHandler {
 public:
  virtual ~MetadataHandler() = default;
  QV_METADATA_METHODS(QV_DISPATCH_DECLARE)
};

class MetadataRaftHandler {
 public:
  virtual ~MetadataRaftHandler() = default;
  QV_METADATA_RAFT_METHODS(QV_DISPATCH_DECLARE)
};

const ServiceTable<MetadataHandler>& metadata_table();
const ServiceTable<MetadataRaftHandler>& metadata_raft_table();

std::shared_ptr<grpc::Service> build_metadata_service(
    std::shared_ptr<MetadataHandler> handler, InternalTokenVerifier verify,
    const std::optional<grpc::InternalTokenKeys>& keys = grpc::internal_token_keys());
std::shared_ptr<grpc::Service> build_metadata_raft_service(
    std::shared_ptr<MetadataRaftHandler> handler, InternalTokenVerifier verify,
    const std::optional<grpc::InternalTokenKeys>& keys = grpc::internal_token_keys());

}  // namespace quorvane::network::dispatch
