// The main service "quorvane.v1.Quorvane" (135 methods) on the data node and
// on the gateway: its handler interface, its method table, the refusals of
// each role and the mounting of the role's service.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "network/dispatch/method_lists.h"
#include "network/dispatch/service_table.h"
#include "proto/quorvane.pb.h"

namespace quorvane::network::dispatch {

inline constexpr std::string_view kQuorvaneServiceName = "quorvane.v1.Quorvane";

// One operation per method, named after it in lower snake case; each
// default answers Unimplemented "<operation> is not implemented". A handler
// must accept any number of concurrent calls.
class QuorvaneHandler {
 public:
  virtual ~QuorvaneHandler() = default;
  QV_QUORVANE_METHODS(QV_DISPATCH_DECLARE)
};

const ServiceTable<QuorvaneHandler>& quorvane_table();

// The data node refuses the gateway's methods: before reading the request for
// the text and triple family ("<operation> is gateway-only"), after decoding
// it for the graph methods.
std::span<const Refusal> data_node_refusals();
// The gateway refuses the node-to-node helpers, after decoding the request.
std::span<const Refusal> gateway_refusals();
// The methods of the data node's main service that take no internal token.
std::span<const std::string_view> data_node_token_exempt();

// The data node's service: its refusals and, with `keys`, the internal-token
// check of every method but Ping before its body is read.
std::shared_ptr<grpc::Service> build_data_node_quorvane_service(
    std::shared_ptr<QuorvaneHandler> handler, InternalTokenVerifier verify,
    const std::optional<grpc::InternalTokenKeys>& keys = grpc::internal_token_keys());

// The gateway's client-facing service: its refusals, no token check.
std::shared_ptr<grpc::Service> build_gateway_quorvane_service(std::shared_ptr<QuorvaneHandler> handler);

}  // namespace quorvane::network::dispatch
