// The dispatch tables against the service descriptors, and the five services
// served through them on a real listener: routes, handler slots, refusals,
// the internal-token check, limits and the streaming kinds.
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "network/dispatch/agent_state_service.h"
#include "network/dispatch/error_to_status.h"
#include "network/dispatch/metadata_services.h"
#include "network/dispatch/quorvane_service.h"
#include "network/grpc/server.h"
#include "network/raft_service/raft_service_table.h"

namespace quorvane::network::dispatch {

using RaftHandler = raft_service::RaftServiceHandler;

namespace {

// The shard Raft listener's own table.
const ServiceTable<RaftHandler>& kRaftTable = raft_service::raft_service_table();

using ::grpc::StatusCode;

::grpc::ByteBuffer buffer_of(const std::string& bytes) {
  ::grpc::Slice slice(bytes);
  return ::grpc::ByteBuffer(&slice, 1);
}

std::string bytes_of(const ::grpc::ByteBuffer& buffer) {
  if (buffer.Length() == 0) return {};
  ::grpc::Slice slice;
  EXPECT_TRUE(buffer.DumpToSingleSlice(&slice).ok());
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

// "AgentStateBeliefDivergence" -> "agent_state_belief_divergence".
std::string snake_of(const std::string& method) {
  std::string out;
  for (char c : method) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (!out.empty()) out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A message of exactly `size` bytes that every request type decodes: one
// length-delimited field under a number no message uses.
std::string padded_message(size_t size) {
  const std::string tag = "\xC2\x3E";  // field 1000, wire type 2
  for (size_t payload = size - tag.size() - 1; payload > 0; --payload) {
    std::string length;
    for (uint64_t v = payload;; v >>= 7) {
      if (v < 0x80) {
        length.push_back(static_cast<char>(v));
        break;
      }
      length.push_back(static_cast<char>((v & 0x7F) | 0x80));
    }
    if (tag.size() + length.size() + payload == size) return tag + length + std::string(payload, 'p');
  }
  return {};
}

struct StreamResult {
  std::vector<std::string> items;
  ::grpc::Status status;
};

struct CallOptions {
  std::vector<std::pair<std::string, std::string>> metadata;
  // Cancel after writing the requests instead of closing the sending side.
  bool cancel_after_writes = false;
  // Cancel after reading this many answers.
  int cancel_after_items = -1;
  // Leave the sending side open (nothing more is written).
  bool keep_open = false;
  std::chrono::seconds deadline{60};
};

template <class Handler>
void check_table(const ServiceTable<Handler>& table, const grpc::Service& built, grpc::MessageLimits limits) {
  SCOPED_TRACE(std::string(table.service_name));
  const auto* service = service_descriptor(table.service_name);
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(static_cast<size_t>(service->method_count()), table.methods.size());
  EXPECT_EQ(built.method_list().size(), table.methods.size());
  EXPECT_EQ(built.route_limits().decode_limit, limits.decode_limit);
  EXPECT_EQ(built.route_limits().encode_limit, limits.encode_limit);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    const auto& row = table.methods[i];
    SCOPED_TRACE(method->name());
    EXPECT_EQ(row.index, static_cast<uint32_t>(i));
    EXPECT_EQ(row.name, method->name());
    EXPECT_EQ(table.path(row), "/" + service->full_name() + "/" + method->name());
    EXPECT_EQ(row.request_type, method->input_type()->full_name());
    EXPECT_EQ(row.response_type, method->output_type()->full_name());
    MethodKind kind = method->client_streaming() ? MethodKind::ClientStream
                      : method->server_streaming() ? MethodKind::ServerStream
                                                   : MethodKind::Unary;
    EXPECT_FALSE(method->client_streaming() && method->server_streaming());
    EXPECT_EQ(row.kind, kind);
    const grpc::Method* route = built.find(method->name());
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->kind, kind);
  }
}

class DispatchTest : public ::testing::Test {
 public:
  asio::thread_pool pool{2};
  std::unique_ptr<grpc::GrpcServer> server;

  void TearDown() override {
    if (server) server->shutdown();
    pool.join();
  }

  void start(grpc::Router router) {
    auto started = grpc::GrpcServer::start("127.0.0.1:0", std::move(router), pool.get_executor());
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
  }

  // A call of any shape through gRPC's generic stub.
  StreamResult call(const std::string& path, const std::vector<std::string>& requests, CallOptions options = {}) {
    ::grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    auto channel = ::grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", server->port()),
                                               ::grpc::InsecureChannelCredentials(), args);
    ::grpc::ClientContext context;
    for (const auto& [key, value] : options.metadata) context.AddMetadata(key, value);
    context.set_deadline(std::chrono::system_clock::now() + options.deadline);
    ::grpc::GenericStub stub(channel);
    ::grpc::CompletionQueue queue;
    auto next = [&queue] {
      void* tag = nullptr;
      bool ok = false;
      EXPECT_TRUE(queue.Next(&tag, &ok));
      return ok;
    };
    auto stream = stub.PrepareCall(&context, path, &queue);
    stream->StartCall(reinterpret_cast<void*>(1));
    next();
    for (const auto& request : requests) {
      stream->Write(buffer_of(request), reinterpret_cast<void*>(2));
      if (!next()) break;
    }
    if (options.cancel_after_writes) {
      context.TryCancel();
    } else if (!options.keep_open) {
      stream->WritesDone(reinterpret_cast<void*>(3));
      next();
    }
    StreamResult result;
    for (;;) {
      if (static_cast<int>(result.items.size()) == options.cancel_after_items) context.TryCancel();
      ::grpc::ByteBuffer item;
      stream->Read(&item, reinterpret_cast<void*>(4));
      if (!next()) break;
      result.items.push_back(bytes_of(item));
    }
    stream->Finish(&result.status, reinterpret_cast<void*>(5));
    next();
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
    return result;
  }

  // A single-request call (unary or server stream).
  StreamResult call1(const std::string& path, const std::string& request = "", CallOptions options = {}) {
    return call(path, {request}, std::move(options));
  }
};

TEST(DispatchTables, EveryMethodMatchesItsDescriptorInOrder) {
  const grpc::MessageLimits cluster{grpc::grpc_message_cap(), grpc::grpc_message_cap()};
  const grpc::MessageLimits defaults{4194304, grpc::kNoEncodeLimit};
  check_table(quorvane_table(), *build_gateway_quorvane_service(std::make_shared<QuorvaneHandler>()), cluster);
  check_table(quorvane_table(),
              *build_data_node_quorvane_service(std::make_shared<QuorvaneHandler>(), nullptr, std::nullopt), cluster);
  check_table(agent_state_table(), *build_agent_state_service(std::make_shared<AgentStateHandler>()), cluster);
  check_table(metadata_table(), *build_metadata_service(std::make_shared<MetadataHandler>(), nullptr, std::nullopt),
              defaults);
  check_table(metadata_raft_table(),
              *build_metadata_raft_service(std::make_shared<MetadataRaftHandler>(), nullptr, std::nullopt), cluster);
  check_table(kRaftTable, *build_service(kRaftTable, std::make_shared<RaftHandler>()), cluster);
  EXPECT_EQ(quorvane_table().methods.size(), 135u);
}

// With no operation overridden, every method answers through its own route
// with the default of its own operation: a row bound to another operation's
// slot would name that operation.
TEST_F(DispatchTest, EveryMethodReachesItsOwnOperation) {
  grpc::Router router;
  router.mount(build_service(quorvane_table(), std::make_shared<QuorvaneHandler>()))
      .mount(build_agent_state_service(std::make_shared<AgentStateHandler>()))
      .mount(build_metadata_service(std::make_shared<MetadataHandler>(), nullptr, std::nullopt))
      .mount(build_metadata_raft_service(std::make_shared<MetadataRaftHandler>(), nullptr, std::nullopt))
      .mount(build_service(kRaftTable, std::make_shared<RaftHandler>()));
  start(std::move(router));
  size_t calls = 0;
  for (const char* name : {"quorvane.v1.Quorvane", "quorvane.v1.AgentStateService", "quorvane.v1.MetadataService",
                           "quorvane.v1.MetadataRaftService", "quorvane.v1.RaftService"}) {
    const auto* service = service_descriptor(name);
    ASSERT_NE(service, nullptr);
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      std::string path = "/" + service->full_name() + "/" + method->name();
      auto result = method->client_streaming() ? call(path, {}) : call1(path);
      EXPECT_EQ(result.status.error_code(), StatusCode::UNIMPLEMENTED) << path;
      EXPECT_EQ(result.status.error_message(), snake_of(method->name()) + " is not implemented") << path;
      EXPECT_TRUE(result.items.empty()) << path;
      ++calls;
    }
  }
  EXPECT_EQ(calls, 135u + 45u + 9u + 3u + 6u);
  // Paths near a method's are not routes: no text at all.
  for (const char* path : {"/quorvane.v1.Quorvane/ping", "/quorvane.v1.Quorvane/Ping/", "/quorvane.v1.Quorvane/",
                           "/quorvane.v1.MetadataRaftService/TimeoutNow", "/quorvane.v1.RaftService/Get"}) {
    auto result = call1(path);
    EXPECT_EQ(result.status.error_code(), StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(result.status.error_message(), "") << path;
  }
}

// Answers Ping and Put (with the caller's namespace header echoed nowhere).
class PingHandler : public QuorvaneHandler {
 public:
  explicit PingHandler(std::string pong) : pong(std::move(pong)) {}
  asio::awaitable<CallResult<v1::PingResponse>> ping(CallContext&, v1::PingRequest) override {
    v1::PingResponse response;
    response.set_message(pong);
    co_return response;
  }
  asio::awaitable<CallResult<v1::PutResponse>> put(CallContext&, v1::PutRequest) override {
    ++puts;
    co_return v1::PutResponse();
  }
  std::string pong;
  std::atomic<int> puts{0};
};

struct RefusalCase {
  const char* method;
  const char* text;
  bool before_body;
};

// The refusal texts as callers see them, written out.
const RefusalCase kDataNodeCases[] = {
    {"TextPut", "text_put is gateway-only", true},
    {"TextSearch", "text_search is gateway-only", true},
    {"TextGraphPut", "text_graph_put is gateway-only", true},
    {"TextGraphSearch", "text_graph_search is gateway-only", true},
    {"TextGraphQueryEdges", "text_graph_query_edges is gateway-only", true},
    {"TextGraphGetNode", "text_graph_get_node is gateway-only", true},
    {"Embed", "embed is gateway-only", true},
    {"TriplePut", "triple_put is gateway-only", true},
    {"TripleQuery", "triple_query is gateway-only", true},
    {"TripleBgp", "triple_bgp is gateway-only", true},
    {"TripleLink", "triple_link is gateway-only", true},
    {"ResolveConflict", "resolve_conflict is gateway-only", true},
    {"ResolveEntities", "resolve_entities is gateway-only", true},
    {"GraphRagSearch", "graph_rag_search is served by the gateway, not data nodes", false},
    {"GraphTemporalJoin", "graph: temporal_join \xE2\x80\x94 use gateway", false},
    {"GraphShortestPath", "graph: shortest_path \xE2\x80\x94 use gateway", false},
    {"GraphQuery", "graph: query (cypher) \xE2\x80\x94 use gateway", false},
};
const RefusalCase kGatewayCases[] = {
    {"GraphBatchWrite", "graph_batch_write is data-node internal only", false},
    {"GraphBatchRead", "graph_batch_read is data-node internal only", false},
    {"GraphVlogFetch", "vlog fetch is served by shard-engine data nodes", false},
    {"GraphTemporalJoin", "graph: temporal_join via gateway not yet wired", false},
    {"GraphAnalyticsEdges",
     "graph_analytics_edges is an internal data-node fan-out helper; call GraphAnalytics instead", false},
    {"GraphAnalyticsWriteScores",
     "graph_analytics_write_scores is an internal data-node fan-out helper; call GraphAnalytics with "
     "write_back=true instead",
     false},
};

// A body that no request message decodes from: a field with wire type 7.
const std::string kUndecodable = "\x0F";

void check_refusals(DispatchTest& test, std::span<const RefusalCase> cases, std::span<const Refusal> table) {
  ASSERT_EQ(cases.size(), table.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::string path = fmt::format("/quorvane.v1.Quorvane/{}", c.method);
    auto empty = test.call1(path);
    EXPECT_EQ(empty.status.error_code(), StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(empty.status.error_message(), c.text);
    auto broken = test.call1(path, kUndecodable);
    if (c.before_body) {
      EXPECT_EQ(broken.status.error_message(), c.text);
    } else {
      EXPECT_EQ(broken.status.error_code(), StatusCode::INTERNAL) << broken.status.error_message();
    }
  }
}

TEST_F(DispatchTest, DataNodeRefusalsAndServedMethods) {
  auto handler = std::make_shared<PingHandler>("PONG");
  grpc::Router router;
  router.mount(build_data_node_quorvane_service(handler, nullptr, std::nullopt));
  start(std::move(router));
  check_refusals(*this, kDataNodeCases, data_node_refusals());
  auto pong = call1("/quorvane.v1.Quorvane/Ping");
  ASSERT_TRUE(pong.status.ok()) << pong.status.error_message();
  v1::PingResponse response;
  ASSERT_EQ(pong.items.size(), 1u);
  ASSERT_TRUE(response.ParseFromString(pong.items[0]));
  EXPECT_EQ(response.message(), "PONG");
  // The gateway's own refusals are plain unserved methods here.
  auto batch_write = call1("/quorvane.v1.Quorvane/GraphBatchWrite");
  EXPECT_EQ(batch_write.status.error_message(), "graph_batch_write is not implemented");
}

TEST_F(DispatchTest, GatewayRefusalsAndServedMethods) {
  grpc::Router router;
  router.mount(build_gateway_quorvane_service(std::make_shared<PingHandler>("PONG (gateway)")));
  start(std::move(router));
  check_refusals(*this, kGatewayCases, gateway_refusals());
  auto text_put = call1("/quorvane.v1.Quorvane/TextPut", kUndecodable);
  EXPECT_EQ(text_put.status.error_code(), StatusCode::INTERNAL) << "the gateway decodes TextPut";
  auto delete_call = call1("/quorvane.v1.Quorvane/Delete");
  EXPECT_EQ(delete_call.status.error_message(), "delete is not implemented");
}

const grpc::InternalTokenKeys kKeys{"test-secret", std::chrono::seconds(120)};
bool accept_good(const grpc::InternalTokenKeys& keys, std::string_view token) {
  return keys.secret == "test-secret" && token == "good-token";
}

TEST_F(DispatchTest, InternalTokenIsCheckedBeforeTheBodyOnNodeToNodeServices) {
  auto handler = std::make_shared<PingHandler>("PONG");
  grpc::Router router;
  router.mount(build_data_node_quorvane_service(handler, accept_good, kKeys))
      .mount(build_metadata_service(std::make_shared<MetadataHandler>(), accept_good, kKeys))
      .mount(build_metadata_raft_service(std::make_shared<MetadataRaftHandler>(), accept_good, kKeys))
      .mount(build_agent_state_service(std::make_shared<AgentStateHandler>()));
  start(std::move(router));
  const CallOptions good{{{"x-quorvane-internal-token", "good-token"}}};
  const CallOptions bad{{{"x-quorvane-internal-token", "forged-token"}}};

  struct Case {
    const char* path;
    CallOptions options;
    StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {"/quorvane.v1.Quorvane/Ping", {}, StatusCode::OK, ""},
      {"/quorvane.v1.Quorvane/Put", {}, StatusCode::UNAUTHENTICATED, "Put: valid x-quorvane-internal-token required"},
      {"/quorvane.v1.Quorvane/Put", bad, StatusCode::UNAUTHENTICATED, "Put: valid x-quorvane-internal-token required"},
      {"/quorvane.v1.Quorvane/Put", good, StatusCode::OK, ""},
      // The token comes before a refusal.
      {"/quorvane.v1.Quorvane/Embed", {}, StatusCode::UNAUTHENTICATED,
       "Embed: valid x-quorvane-internal-token required"},
      {"/quorvane.v1.Quorvane/Embed", good, StatusCode::UNIMPLEMENTED, "embed is gateway-only"},
      {"/quorvane.v1.MetadataService/GetShards", {}, StatusCode::UNAUTHENTICATED,
       "GetShards: valid x-quorvane-internal-token required"},
      {"/quorvane.v1.MetadataService/SubscribeShardEvents", bad, StatusCode::UNAUTHENTICATED,
       "SubscribeShardEvents: valid x-quorvane-internal-token required"},
      {"/quorvane.v1.MetadataService/GetShards", good, StatusCode::UNIMPLEMENTED, "get_shards is not implemented"},
      {"/quorvane.v1.MetadataRaftService/RequestVote", {}, StatusCode::UNAUTHENTICATED,
       "RequestVote: valid x-quorvane-internal-token required"},
      {"/quorvane.v1.MetadataRaftService/RequestVote", good, StatusCode::UNIMPLEMENTED,
       "request_vote is not implemented"},
      // The gateway's agent state service is client-facing.
      {"/quorvane.v1.AgentStateService/Fork", {}, StatusCode::UNIMPLEMENTED, "fork is not implemented"},
  };
  for (const auto& c : cases) {
    auto result = call1(c.path, "", c.options);
    EXPECT_EQ(result.status.error_code(), c.code) << c.path << ": " << result.status.error_message();
    EXPECT_EQ(result.status.error_message(), c.text) << c.path;
    EXPECT_EQ(result.status.error_message().find("forged"), std::string::npos);
  }
  EXPECT_EQ(handler->puts, 1);
  // The body is not read before the check: a message over the 4 MiB limit of
  // MetadataService is refused for its token, not its size.
  std::string oversized = padded_message(4194305);
  EXPECT_EQ(call1("/quorvane.v1.MetadataService/ProposeOp", oversized).status.error_code(),
            StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(call1("/quorvane.v1.MetadataService/ProposeOp", oversized, good).status.error_code(),
            StatusCode::OUT_OF_RANGE);
}

// A streaming call without a token is refused before any of its body comes:
// a sender that has sent nothing yet, and keeps its side open, gets the
// refusal at once.
TEST_F(DispatchTest, StreamingCallsAreRefusedBeforeTheirFirstMessage) {
  grpc::Router router;
  router.mount(build_service(kRaftTable, std::make_shared<RaftHandler>(),
                             ServiceOptions{{}, make_token_check(kKeys, accept_good)}));
  start(std::move(router));
  CallOptions options;
  options.keep_open = true;
  options.deadline = std::chrono::seconds(20);
  auto result = call("/quorvane.v1.RaftService/InstallSnapshotStream", {}, options);
  EXPECT_EQ(result.status.error_code(), StatusCode::UNAUTHENTICATED) << result.status.error_message();
  EXPECT_EQ(result.status.error_message(), "InstallSnapshotStream: valid x-quorvane-internal-token required");
  // Admitted, the stream is read as usual.
  options = CallOptions{{{"x-quorvane-internal-token", "good-token"}}};
  auto admitted = call("/quorvane.v1.RaftService/InstallSnapshotStream", {"", ""}, options);
  EXPECT_EQ(admitted.status.error_message(), "install_snapshot_stream is not implemented");
}

// A secret without a verifier admits nobody (Ping aside).
TEST_F(DispatchTest, ASecretWithoutAVerifierRefusesEveryToken) {
  auto handler = std::make_shared<PingHandler>("PONG");
  grpc::Router router;
  router.mount(build_data_node_quorvane_service(handler, nullptr, kKeys));
  start(std::move(router));
  EXPECT_EQ(call1("/quorvane.v1.Quorvane/Put", "", CallOptions{{{"x-quorvane-internal-token", "good-token"}}})
                .status.error_code(),
            StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(call1("/quorvane.v1.Quorvane/Ping").status.ok());
  EXPECT_EQ(handler->puts, 0);
}

TEST_F(DispatchTest, WithoutASecretNodeToNodeCallsAreAdmitted) {
  auto handler = std::make_shared<PingHandler>("PONG");
  grpc::Router router;
  router.mount(build_data_node_quorvane_service(handler, accept_good, std::nullopt));
  start(std::move(router));
  EXPECT_TRUE(call1("/quorvane.v1.Quorvane/Put").status.ok());
  EXPECT_EQ(handler->puts, 1);
}

// The metadata listener carries two limits: 4 MiB for MetadataService, the
// size cap for MetadataRaftService.
TEST_F(DispatchTest, MetadataListenerLimitsArePerService) {
  grpc::Router router;
  router.mount(build_metadata_service(std::make_shared<MetadataHandler>(), nullptr, std::nullopt))
      .mount(build_metadata_raft_service(std::make_shared<MetadataRaftHandler>(), nullptr, std::nullopt));
  start(std::move(router));
  std::string at_limit = padded_message(4194304);
  std::string over_limit = padded_message(4194305);
  ASSERT_EQ(at_limit.size(), 4194304u);
  ASSERT_EQ(over_limit.size(), 4194305u);
  EXPECT_EQ(call1("/quorvane.v1.MetadataService/ProposeOp", at_limit).status.error_message(),
            "propose_op is not implemented");
  EXPECT_EQ(call1("/quorvane.v1.MetadataService/ProposeOp", over_limit).status.error_code(), StatusCode::OUT_OF_RANGE);
  ASSERT_GT(grpc::grpc_message_cap(), 4194305u);
  EXPECT_EQ(call1("/quorvane.v1.MetadataRaftService/InstallSnapshot", over_limit).status.error_message(),
            "install_snapshot is not implemented");
}

// Subscription stream: events in order, then the handler's status item.
class SubscribeHandler : public MetadataHandler {
 public:
  asio::awaitable<::grpc::Status> subscribe_shard_events(CallContext&, v1::SubscribeShardEventsRequest request,
                                                         ResponseStream<v1::ShardEventProto>& items) override {
    uint64_t count = request.node_id();
    for (uint64_t seq = 1; seq <= count; ++seq) {
      v1::ShardEventProto event;
      event.set_seq(seq);
      event.set_snapshot(seq == 1);
      // The second event is larger than any request MetadataService takes.
      if (seq == 2) event.set_op_json(std::string(5 * 1024 * 1024, 'j'));
      auto sent = co_await items.write(event);
      if (!sent) {
        write_failed = true;
        co_return sent.error();
      }
    }
    if (lag > 0) co_return ::grpc::Status(StatusCode::DATA_LOSS, fmt::format("lagged {} events, please reconnect", lag));
    co_return ::grpc::Status::OK;
  }
  uint64_t lag = 0;
  std::atomic<bool> write_failed{false};
};

TEST_F(DispatchTest, SubscriptionStreamsItemsThenItsStatus) {
  auto handler = std::make_shared<SubscribeHandler>();
  handler->lag = 7;
  grpc::Router router;
  router.mount(build_metadata_service(handler, nullptr, std::nullopt));
  start(std::move(router));
  v1::SubscribeShardEventsRequest request;
  request.set_node_id(3);
  auto result = call1("/quorvane.v1.MetadataService/SubscribeShardEvents", request.SerializeAsString());
  EXPECT_EQ(result.status.error_code(), StatusCode::DATA_LOSS);
  EXPECT_EQ(result.status.error_message(), "lagged 7 events, please reconnect");
  ASSERT_EQ(result.items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    v1::ShardEventProto event;
    ASSERT_TRUE(event.ParseFromString(result.items[i]));
    EXPECT_EQ(event.seq(), i + 1);
    EXPECT_EQ(event.snapshot(), i == 0);
  }
  EXPECT_EQ(result.items[1].size(), 5u * 1024 * 1024 + 7) << "no encoding limit on MetadataService";
}

TEST_F(DispatchTest, SubscriberThatDisconnectsEndsTheProducer) {
  auto handler = std::make_shared<SubscribeHandler>();
  grpc::Router router;
  router.mount(build_metadata_service(handler, nullptr, std::nullopt));
  start(std::move(router));
  v1::SubscribeShardEventsRequest request;
  request.set_node_id(100000);
  CallOptions options;
  options.cancel_after_items = 1;
  auto result = call1("/quorvane.v1.MetadataService/SubscribeShardEvents", request.SerializeAsString(), options);
  EXPECT_EQ(result.status.error_code(), StatusCode::CANCELLED);
  for (int i = 0; i < 2000 && !handler->write_failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(handler->write_failed);
}

// The snapshot stream: what the handler's pulls give.
class SnapshotHandler : public RaftHandler {
 public:
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot_stream(
      CallContext&, RequestStream<v1::InstallSnapshotChunk>& chunks) override {
    uint64_t received = 0;
    for (;;) {
      auto chunk = co_await chunks.read();
      if (!chunk) {
        pulled_error = chunk.error().error_code();
        chunks_seen = received;
        done = true;
        co_return std::unexpected(chunk.error());
      }
      if (!*chunk) break;
      ++received;
    }
    chunks_seen = received;
    saw_end = true;
    done = true;
    if (received == 0) co_return std::unexpected(::grpc::Status(StatusCode::INVALID_ARGUMENT, "empty InstallSnapshot stream"));
    v1::InstallSnapshotResponse response;
    response.set_term(received);
    response.set_installed(true);
    co_return response;
  }
  std::atomic<uint64_t> chunks_seen{0};
  std::atomic<bool> saw_end{false};
  std::atomic<bool> done{false};
  std::atomic<int> pulled_error{0};
};

std::string chunk_bytes(uint64_t index, size_t data_size = 16) {
  v1::InstallSnapshotChunk chunk;
  chunk.set_term(index);
  chunk.set_data(std::string(data_size, 'd'));
  return chunk.SerializeAsString();
}

class SnapshotStreamTest : public DispatchTest {
 protected:
  std::shared_ptr<SnapshotHandler> handler = std::make_shared<SnapshotHandler>();
  const std::string path = "/quorvane.v1.RaftService/InstallSnapshotStream";

  void SetUp() override {
    grpc::Router router;
    router.mount(build_service(kRaftTable, std::shared_ptr<RaftHandler>(handler)));
    start(std::move(router));
  }
  void wait_done() {
    for (int i = 0; i < 2000 && !handler->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(handler->done);
  }
};

TEST_F(SnapshotStreamTest, EveryChunkThenTheEnd) {
  auto result = call(path, {chunk_bytes(1), chunk_bytes(2), chunk_bytes(3)});
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  ASSERT_EQ(result.items.size(), 1u);
  v1::InstallSnapshotResponse response;
  ASSERT_TRUE(response.ParseFromString(result.items[0]));
  EXPECT_EQ(response.term(), 3u);
  EXPECT_TRUE(handler->saw_end);
}

TEST_F(SnapshotStreamTest, AnEmptyStreamReachesTheHandler) {
  auto result = call(path, {});
  EXPECT_EQ(result.status.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(result.status.error_message(), "empty InstallSnapshot stream");
  EXPECT_TRUE(handler->saw_end);
}

TEST_F(SnapshotStreamTest, AChunkOverTheCapFailsTheThirdPull) {
  std::string too_large = padded_message(grpc::grpc_message_cap() + 1);
  auto result = call(path, {chunk_bytes(1), chunk_bytes(2), too_large, chunk_bytes(4)});
  EXPECT_EQ(result.status.error_code(), StatusCode::OUT_OF_RANGE);
  wait_done();
  EXPECT_EQ(handler->chunks_seen, 2u);
  EXPECT_EQ(handler->pulled_error, static_cast<int>(StatusCode::OUT_OF_RANGE));
  EXPECT_FALSE(handler->saw_end);
}

// A cancelled image is never taken as a finished one.
TEST_F(SnapshotStreamTest, ACancelledStreamIsNeverFinished) {
  CallOptions options;
  options.cancel_after_writes = true;
  auto result = call(path, {chunk_bytes(1), chunk_bytes(2)}, options);
  EXPECT_EQ(result.status.error_code(), StatusCode::CANCELLED);
  wait_done();
  EXPECT_FALSE(handler->saw_end);
  EXPECT_NE(handler->pulled_error, 0);
}

TEST(ErrorToStatus, KindsAndWords) {
  struct Case {
    engine::DbError error;
    StatusCode code;
    std::string text;
  };
  const Case cases[] = {
      {engine::DbError::invalid_argument("bad cf"), StatusCode::INVALID_ARGUMENT, "bad cf"},
      {engine::DbError::not_found("no shard"), StatusCode::NOT_FOUND, "no shard"},
      {engine::DbError::unavailable("not ready"), StatusCode::UNAVAILABLE, "not ready"},
      {engine::DbError::other("BACKPRESSURE: memtables full"), StatusCode::RESOURCE_EXHAUSTED,
       "Other: BACKPRESSURE: memtables full"},
      {engine::DbError::other("not leader; leader hint 3"), StatusCode::UNAVAILABLE, "Other: not leader; leader hint 3"},
      {engine::DbError::other("raft node closed"), StatusCode::UNAVAILABLE, "Other: raft node closed"},
      {engine::DbError::other("coordination shard not yet available (route_coord unresolved); retry"),
       StatusCode::UNAVAILABLE, "Other: coordination shard not yet available (route_coord unresolved); retry"},
      {engine::DbError::corruption("bad block"), StatusCode::INTERNAL, "Corruption: bad block"},
      {engine::DbError::other("disk on fire"), StatusCode::INTERNAL, "Other: disk on fire"},
  };
  for (const auto& c : cases) {
    auto status = error_to_status(c.error);
    EXPECT_EQ(status.error_code(), c.code) << c.text;
    EXPECT_EQ(status.error_message(), c.text);
  }
}

}  // namespace
}  // namespace quorvane::network::dispatch
