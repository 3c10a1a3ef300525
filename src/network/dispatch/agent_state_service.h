// "quorvane.v1.AgentStateService" of the gateway (45 methods): handler
// interface, method table and mounting. Client-facing: no token check.
#pragma once

#include <memory>
#include <string_view>

#include "network/dispatch/method_lists.h"
#include "network/dispatch/service_table.h"
#include "proto/quorvane.pb.h"

namespace quorvane::network::dispatch {

inline constexpr std::string_view kAgentStateServiceName = "quorvane.v1.AgentStateService";

class AgentStateHandler {
 public:
  virtual ~AgentStateHandler() = default;
  QV_AGENT_STATE_METHODS(QV_DISPATCH_DECLARE)
};

const ServiceTable<AgentStateHandler>& agent_state_table();

std::shared_ptr<grpc::Service> build_agent_state_service(std::shared_ptr<AgentStateHandler> handler);

}  // namespace quorvane::network::dispatch
