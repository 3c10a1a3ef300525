#include "network/dispatch/agent_state_service.h"

#include <array>

namespace quorvane::network::dispatch {

#define QV_AGENT_STATE_DEFAULT(index, Name, op, Req, Resp, kind) \
  QV_DISPATCH_DEFINE_##kind(AgentStateHandler, op, Req, Resp)
QV_AGENT_STATE_METHODS(QV_AGENT_STATE_DEFAULT)
#undef QV_AGENT_STATE_DEFAULT

namespace {
#define QV_AGENT_STATE_ROW(index, Name, op, Req, Resp, kind) \
  QV_DISPATCH_ROW(AgentStateHandler, index, Name, op, Req, Resp, kind)
const std::array kRows = {QV_AGENT_STATE_METHODS(QV_AGENT_STATE_ROW)};
#undef QV_AGENT_STATE_ROW

const ServiceTable<AgentStateHandler> kTable{kAgentStateServiceName, LimitsKind::Cluster, kRows};
}  // namespace

const ServiceTable<AgentStateHandler>& agent_state_table() { return kTable; }

std::shared_ptr<grpc::Service> build_agent_state_service(std::shared_ptr<AgentStateHandler> handler) {
  return build_service(kTable, std::move(handler));
}

}  // namespace quorvane::network::dispatch
