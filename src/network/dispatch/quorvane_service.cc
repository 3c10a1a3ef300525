#include "network/dispatch/quorvane_service.h"

namespace quorvane::network::dispatch {

#define QV_QUORVANE_DEFAULT(index, Name, op, Req, Resp, kind) QV_DISPATCH_DEFINE_##kind(QuorvaneHandler, op, Req, Resp)
QV_QUORVANE_METHODS(QV_QUORVANE_DEFAULT)
#undef QV_QUORVANE_DEFAULT

namespace {

#define QV_QUORVANE_ROW(index, Name, op, Req, Resp, kind) QV_DISPATCH_ROW(QuorvaneHandler, index, Name, op, Req, Resp, kind)
const std::array kRows = {QV_QUORVANE_METHODS(QV_QUORVANE_ROW)};
#undef QV_QUORVANE_ROW

const ServiceTable<QuorvaneHandler> kTable{kQuorvaneServiceName, LimitsKind::Cluster, kRows};

constexpr std::array<Refusal, 17> kDataNodeRefusals = {{
    {"TextPut", "text_put is gateway-only", RefusalPoint::BeforeBody},
    {"TextSearch", "text_search is gateway-only", RefusalPoint::BeforeBody},
    {"TextGraphPut", "text_graph_put is gateway-only", RefusalPoint::BeforeBody},
    {"TextGraphSearch", "text_graph_search is gateway-only", RefusalPoint::BeforeBody},
    {"TextGraphQueryEdges", "text_graph_query_edges is gateway-only", RefusalPoint::BeforeBody},
    {"TextGraphGetNode", "text_graph_get_node is gateway-only", RefusalPoint::BeforeBody},
    {"Embed", "embed is gateway-only", RefusalPoint::BeforeBody},
    {"TriplePut", "triple_put is gateway-only", RefusalPoint::BeforeBody},
    {"TripleQuery", "triple_query is gateway-only", RefusalPoint::BeforeBody},
    {"TripleBgp", "triple_bgp is gateway-only", RefusalPoint::BeforeBody},
    {"TripleLink", "triple_link is gateway-only", RefusalPoint::BeforeBody},
    {"ResolveConflict", "resolve_conflict is gateway-only", RefusalPoint::BeforeBody},
    {"ResolveEntities", "resolve_entities is gateway-only", RefusalPoint::BeforeBody},
    {"GraphRagSearch", "graph_rag_search is served by the gateway, not data nodes", RefusalPoint::AfterDecode},
    {"GraphTemporalJoin", "graph: temporal_join \u2014 use gateway", RefusalPoint::AfterDecode},
    {"GraphShortestPath", "graph: shortest_path \u2014 use gateway", RefusalPoint::AfterDecode},
    {"GraphQuery", "graph: query (cypher) \u2014 use gateway", RefusalPoint::AfterDecode},
}};

constexpr std::array<Refusal, 6> kGatewayRefusals = {{
    {"GraphBatchWrite", "graph_batch_write is data-node internal only", RefusalPoint::AfterDecode},
    {"GraphBatchRead", "graph_batch_read is data-node internal only", RefusalPoint::AfterDecode},
    {"GraphVlogFetch", "vlog fetch is served by shard-engine data nodes", RefusalPoint::AfterDecode},
    {"GraphTemporalJoin", "graph: temporal_join via gateway not yet wired", RefusalPoint::AfterDecode},
    {"GraphAnalyticsEdges",
     "graph_analytics_edges is an internal data-node fan-out helper; call GraphAnalytics instead",
     RefusalPoint::AfterDecode},
    {"GraphAnalyticsWriteScores",
     "graph_analytics_write_scores is an internal data-node fan-out helper; call GraphAnalytics with "
     "write_back=true instead",
     RefusalPoint::AfterDecode},
}};

constexpr std::array<std::string_view, 1> kDataNodeTokenExempt = {"Ping"};

}  // namespace

const ServiceTable<QuorvaneHandler>& quorvane_table() { return kTable; }
std::span<const Refusal> data_node_refusals() { return kDataNodeRefusals; }
std::span<const Refusal> gateway_refusals() { return kGatewayRefusals; }
std::span<const std::string_view> data_node_token_exempt() { return kDataNodeTokenExempt; }

std::shared_ptr<grpc::Service> build_data_node_quorvane_service(std::shared_ptr<QuorvaneHandler> handler,
                                                                InternalTokenVerifier verify,
                                                                const std::optional<grpc::InternalTokenKeys>& keys) {
  return build_service(kTable, std::move(handler),
                       ServiceOptions{kDataNodeRefusals, make_token_check(keys, std::move(verify), kDataNodeTokenExempt)});
}

std::shared_ptr<grpc::Service> build_gateway_quorvane_service(std::shared_ptr<QuorvaneHandler> handler) {
  return build_service(kTable, std::move(handler), ServiceOptions{kGatewayRefusals, std::nullopt});
}

}  // namespace quorvane::network::dispatch
