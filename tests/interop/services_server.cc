// A gRPC server for the interoperability tests of the five services: one test
// handler per service, mounted on GrpcServer through a Router with the
// cluster's limits, answering from what it decoded so that a client sees
// whether its request arrived intact. Prints "PORT <n>" on standard output and
// stops when its standard input closes.
//
//   quorvane.v1.Quorvane/Get                     key "k" -> {found, "ab", seq 1};
//                                                any other key -> {} (not found)
//   quorvane.v1.AgentStateService/WatchPrefix    two items under the request's
//                                                prefix and cf: a put (seq 7),
//                                                then a delete (seq 8)
//   quorvane.v1.MetadataService/GetShardForKey   shard 3 of the request's cf,
//                                                ["user/", "user0"), leader 2,
//                                                replicas 1 2 3, epoch 5; not
//                                                found for keys outside it
//   quorvane.v1.RaftService/InstallSnapshotStream  {term of the last chunk,
//                                                installed when the last chunk
//                                                has eof and the chunks carried
//                                                the same term}
//   quorvane.v1.MetadataRaftService/RequestVote  {term, granted when the
//                                                candidate's last log term is 8
//                                                or more}
#include <cstdint>
#include <iostream>
#include <string>

#include <asio/thread_pool.hpp>

#include "network/grpc/server.h"
#include "network/grpc/settings.h"
#include "proto/agent_state.pb.h"
#include "proto/kv.pb.h"
#include "proto/metadata.pb.h"
#include "proto/raft.pb.h"

using namespace quorvane::network::grpc;
namespace v1 = quorvane::v1;

namespace {

Router build_router() {
  auto quorvane = std::make_shared<Service>("quorvane.v1.Quorvane", cluster_message_limits());
  quorvane->unary<v1::GetRequest, v1::GetResponse>(
      "Get", [](CallContext&, v1::GetRequest request) -> asio::awaitable<CallResult<v1::GetResponse>> {
        v1::GetResponse response;
        if (request.key() == "k") {
          response.set_found(true);
          response.set_value("ab");
          response.set_seq(1);
        }
        co_return response;
      });

  auto agent_state = std::make_shared<Service>("quorvane.v1.AgentStateService", cluster_message_limits());
  agent_state->server_stream<v1::AgentWatchPrefixRequest, v1::AgentWatchPrefixResponse>(
      "WatchPrefix",
      [](CallContext&, v1::AgentWatchPrefixRequest request,
         ResponseStream<v1::AgentWatchPrefixResponse>& out) -> asio::awaitable<::grpc::Status> {
        if (request.agent_id().empty()) co_return ::grpc::Status(::grpc::StatusCode::INVALID_ARGUMENT, "agent_id is required");
        v1::AgentWatchPrefixResponse put;
        put.set_op("put");
        put.set_cf(request.cf());
        put.set_key(request.prefix() + "1");
        put.set_value("v");
        put.set_seq(7);
        if (auto sent = co_await out.write(put); !sent) co_return sent.error();
        v1::AgentWatchPrefixResponse removed;
        removed.set_op("delete");
        removed.set_cf(request.cf());
        removed.set_key(request.prefix() + "2");
        removed.set_seq(8);
        if (auto sent = co_await out.write(removed); !sent) co_return sent.error();
        co_return ::grpc::Status::OK;
      });

  auto metadata = std::make_shared<Service>("quorvane.v1.MetadataService", default_message_limits());
  metadata->unary<v1::GetShardForKeyRequest, v1::GetShardForKeyResponse>(
      "GetShardForKey",
      [](CallContext&, v1::GetShardForKeyRequest request) -> asio::awaitable<CallResult<v1::GetShardForKeyResponse>> {
        v1::GetShardForKeyResponse response;
        if (request.key() < "user/" || request.key() >= "user0") co_return response;
        response.set_found(true);
        v1::ShardInfoProto* shard = response.mutable_shard();
        shard->set_shard_id(3);
        shard->set_cf(request.cf());
        shard->set_start_key("user/");
        shard->set_end_key("user0");
        shard->set_leader_node(2);
        for (uint64_t replica : {1, 2, 3}) shard->add_replicas(replica);
        shard->set_epoch(5);
        co_return response;
      });

  auto raft = std::make_shared<Service>("quorvane.v1.RaftService", cluster_message_limits());
  raft->client_stream<v1::InstallSnapshotChunk, v1::InstallSnapshotResponse>(
      "InstallSnapshotStream",
      [](CallContext&, RequestStream<v1::InstallSnapshotChunk>& in) -> asio::awaitable<CallResult<v1::InstallSnapshotResponse>> {
        v1::InstallSnapshotResponse response;
        bool one_term = true;
        bool eof = false;
        for (bool first = true;; first = false) {
          auto chunk = co_await in.read();
          if (!chunk) co_return std::unexpected(chunk.error());
          if (!*chunk) break;
          if (!first && (*chunk)->term() != response.term()) one_term = false;
          response.set_term((*chunk)->term());
          eof = (*chunk)->eof();
        }
        response.set_installed(eof && one_term);
        co_return response;
      });

  auto metadata_raft = std::make_shared<Service>("quorvane.v1.MetadataRaftService", cluster_message_limits());
  metadata_raft->unary<v1::RequestVoteRequest, v1::RequestVoteResponse>(
      "RequestVote", [](CallContext&, v1::RequestVoteRequest request) -> asio::awaitable<CallResult<v1::RequestVoteResponse>> {
        v1::RequestVoteResponse response;
        response.set_term(request.term());
        response.set_vote_granted(request.last_log_term() >= 8);
        co_return response;
      });

  Router router;
  router.mount(quorvane).mount(agent_state).mount(metadata).mount(raft).mount(metadata_raft);
  return router;
}

}  // namespace

int main() {
  asio::thread_pool pool(2);
  auto server = GrpcServer::start("127.0.0.1:0", build_router(), pool.get_executor());
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  std::cout << "PORT " << (*server)->port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->shutdown();
  pool.join();
  return 0;
}
