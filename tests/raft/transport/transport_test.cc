// RaftTransport against a recording RaftService: addresses and client caches,
// the fields of every request, both snapshot forms with their limits and the
// unary fallback, the internal token, and the messenger's bound on in-flight
// appends to a peer that does not answer.
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "network/grpc/server.h"
#include "network/raft_service/raft_service_table.h"
#include "proto/raft.pb.h"
#include "auth/jwt.h"
#include "raft/transport/messenger.h"
#include "raft/transport/raft_transport.h"
#include "raft/transport/settings.h"
#include "util/runtime.h"

namespace quorvane::raft::transport {
namespace {

namespace rs = network::raft_service;
using network::grpc::CallContext;
using network::grpc::CallResult;
using ::grpc::Status;
using ::grpc::StatusCode;
using namespace std::chrono_literals;

// Records every request and its token; answers with fixed replies or holds
// appends until released.
class Recorder final : public rs::RaftServiceHandler {
 public:
  std::mutex mutex;
  std::vector<v1::AppendEntriesRequest> appends;
  std::vector<v1::RequestVoteRequest> votes;
  std::vector<v1::InstallSnapshotRequest> installs;
  std::vector<std::vector<v1::InstallSnapshotChunk>> streams;
  std::vector<v1::ShardStateDigestRequest> digests;
  std::vector<std::string> tokens;
  std::optional<Status> stream_status;
  bool hold_appends = false;
  bool stall_stream = false;
  std::atomic<int> held{0};

  void note(CallContext& call) {
    auto t = call.metadata_value(network::grpc::kInternalTokenHeader);
    tokens.push_back(t ? std::string(*t) : std::string());
  }
  asio::awaitable<CallResult<v1::AppendEntriesResponse>> append_entries(CallContext& call,
                                                                        v1::AppendEntriesRequest r) override {
    {
      std::lock_guard lock(mutex);
      note(call);
      appends.push_back(r);
    }
    if (hold_appends) {
      ++held;
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const std::exception&) {
      }
    }
    v1::AppendEntriesResponse out;
    out.set_term(r.term());
    out.set_success(true);
    out.set_conflict_index(3);
    co_return out;
  }
  asio::awaitable<CallResult<v1::RequestVoteResponse>> request_vote(CallContext& call, v1::RequestVoteRequest r) override {
    std::lock_guard lock(mutex);
    note(call);
    votes.push_back(r);
    v1::RequestVoteResponse out;
    out.set_term(r.term() + 1);
    out.set_vote_granted(true);
    co_return out;
  }
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot(CallContext& call,
                                                                            v1::InstallSnapshotRequest r) override {
    std::lock_guard lock(mutex);
    note(call);
    installs.push_back(r);
    v1::InstallSnapshotResponse out;
    out.set_term(r.term());
    out.set_installed(true);
    co_return out;
  }
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot_stream(
      CallContext& call, network::grpc::RequestStream<v1::InstallSnapshotChunk>& chunks) override {
    {
      std::lock_guard lock(mutex);
      note(call);
      if (stream_status) co_return std::unexpected(*stream_status);
    }
    if (stall_stream) {
      // Reads nothing: flow control stops the sender.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const std::exception&) {
      }
      co_return std::unexpected(Status(StatusCode::CANCELLED, "gone"));
    }
    std::vector<v1::InstallSnapshotChunk> got;
    for (;;) {
      auto next = co_await chunks.read();
      if (!next) co_return std::unexpected(next.error());
      if (!*next) break;
      got.push_back(**next);
    }
    std::lock_guard lock(mutex);
    streams.push_back(got);
    v1::InstallSnapshotResponse out;
    out.set_term(got.empty() ? 0 : got[0].term());
    out.set_installed(true);
    co_return out;
  }
  asio::awaitable<CallResult<v1::TimeoutNowResponse>> timeout_now(CallContext&, v1::TimeoutNowRequest r) override {
    v1::TimeoutNowResponse out;
    out.set_term(r.term());
    out.set_accepted(true);
    co_return out;
  }
  asio::awaitable<CallResult<v1::ShardStateDigestResponse>> shard_state_digest(CallContext& call,
                                                                              v1::ShardStateDigestRequest r) override {
    std::lock_guard lock(mutex);
    note(call);
    digests.push_back(r);
    v1::ShardStateDigestResponse out;
    out.set_comparable(true);
    out.set_entry_count(5);
    co_return out;
  }
};

const network::grpc::InternalTokenKeys kKeys{"transport-test-secret", std::chrono::seconds(120)};

class TransportTest : public ::testing::Test {
 protected:
  util::Runtime rt{2, 2};
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<network::grpc::GrpcServer> server;
  std::string address;

  void serve(bool with_stream = true, std::optional<network::grpc::InternalTokenKeys> keys = std::nullopt) {
    auto service = std::make_shared<network::grpc::Service>(rs::kRaftServiceName,
                                                            network::grpc::cluster_message_limits());
    for (const auto& row : rs::raft_service_table().methods) {
      if (with_stream || row.kind != network::grpc::MethodKind::ClientStream) row.bind(*service, row.name, recorder);
    }
    if (auto check = network::dispatch::make_interceptor({}, rs::raft_token_check(keys))) {
      service->intercept(std::move(check));
    }
    network::grpc::Router router;
    router.mount(service);
    auto started = network::grpc::GrpcServer::start("127.0.0.1:0", std::move(router), rt.executor());
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    address = fmt::format("127.0.0.1:{}", server->port());
  }
  void TearDown() override {
    if (server) server->shutdown();
  }

  node::RaftGroupConfig config() {
    node::RaftGroupConfig c;
    c.peers = {{1, "127.0.0.1:1"}, {2, address}};
    c.node_id = 1;
    c.group_id = 42;
    return c;
  }
  RaftTransport transport(TransportOptions o = {}) { return RaftTransport(config(), std::move(o)); }
};

TEST(PeerAddress, ResolverFirstThenTheFirstConfiguredEntry) {
  node::RaftGroupConfig c;
  c.peers = {{1, "a:1"}, {2, ""}, {2, "b:2"}, {3, "c:3"}};
  std::map<uint64_t, std::string> answers{{1, ""}, {3, "moved:9"}};
  c.resolver = [&](uint64_t id) -> std::optional<std::string> {
    auto it = answers.find(id);
    if (it == answers.end()) return std::nullopt;
    return it->second;
  };
  RaftTransport t(c, TransportOptions{});
  EXPECT_EQ(t.peer_address(1), "a:1");       // empty resolver answer falls back
  EXPECT_EQ(t.peer_address(2), std::nullopt);  // the first entry decides, even when empty
  EXPECT_EQ(t.peer_address(3), "moved:9");   // the resolver wins
  EXPECT_EQ(t.peer_address(4), std::nullopt);
  auto unknown = t.peer_client(4);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "unknown peer 4 (not registered)");
  auto empty = t.snapshot_peer_client(2);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "unknown peer 2 (not registered)");
}

TEST(PeerClients, CachedPerPeerAndAddressAndNeverForABadAddress) {
  node::RaftGroupConfig c;
  c.peers = {{1, "127.0.0.1:1"}, {2, "127.0.0.1:2"}, {5, "bad host:1"}};
  std::string moved;
  c.resolver = [&](uint64_t id) -> std::optional<std::string> {
    if (id == 2 && !moved.empty()) return moved;
    return std::nullopt;
  };
  RaftTransport t(c, TransportOptions{});
  EXPECT_EQ(t.cached_clients(), (std::pair<size_t, size_t>{0, 0}));
  auto a = t.peer_client(2);
  auto b = t.peer_client(2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  moved = "127.0.0.1:3";
  auto c2 = t.peer_client(2);
  ASSERT_TRUE(c2.has_value());
  EXPECT_NE(c2->get(), a->get());
  EXPECT_EQ(t.cached_clients(), (std::pair<size_t, size_t>{2, 0})) << "the old address keeps its entry";
  ASSERT_TRUE(t.snapshot_peer_client(2).has_value());
  EXPECT_EQ(t.cached_clients(), (std::pair<size_t, size_t>{2, 1}));
  auto bad = t.peer_client(5);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("invalid uri character"), std::string::npos);
  EXPECT_EQ(t.cached_clients(), (std::pair<size_t, size_t>{2, 1}));
}

TEST(SnapshotSettings, ChunkBytesParse) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t want;
  };
  const Case cases[] = {{std::nullopt, 1048576}, {" 4096 ", 4096}, {"+4096", 4096}, {"0", 1048576},
                        {"-1", 1048576},         {"+", 1048576},   {"4096k", 1048576}, {"", 1048576},
                        {"18446744073709551616", 1048576}};
  for (const auto& c : cases) EXPECT_EQ(parse_chunk_bytes(c.text), c.want) << c.text.value_or("<unset>");
}

TEST_F(TransportTest, EveryRequestCarriesTheShardIdAndTheCallersFields) {
  serve();
  auto t = transport();
  node::AppendEntriesRequest append{5, 1, 10, 4, 9, {{11, 5, "a"}, {12, 5, "b"}}};
  auto a = rt.block_on(t.append_entries(2, append));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->conflict_index(), 3u);
  auto empty = rt.block_on(t.append_entries(2, node::AppendEntriesRequest{5, 1, 12, 5, 9, {}}));
  ASSERT_TRUE(empty.has_value());
  auto v = rt.block_on(t.request_vote(2, node::RequestVoteRequest{6, 1, 12, 5, true}));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->term, 7u);
  EXPECT_TRUE(v->vote_granted);
  EXPECT_TRUE(v->pre_vote);
  auto full = rt.block_on(t.shard_state_digest(2, 6, 2, "a", "z"));
  auto op = rt.block_on(t.request_state_digest(2, 6, 2, "", ""));
  ASSERT_TRUE(full && op);
  EXPECT_EQ(full->entry_count(), 5u);

  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->appends.size(), 2u);
  const auto& w = recorder->appends[0];
  EXPECT_EQ(w.shard_id(), 42u);
  EXPECT_EQ(w.term(), 5u);
  EXPECT_EQ(w.prev_log_index(), 10u);
  EXPECT_EQ(w.prev_log_term(), 4u);
  EXPECT_EQ(w.leader_commit(), 9u);
  ASSERT_EQ(w.entries_size(), 2);
  EXPECT_EQ(w.entries(0).index(), 11u);
  EXPECT_EQ(w.entries(1).data(), "b");
  EXPECT_EQ(w.entries(1).entry_type(), 0u);
  EXPECT_EQ(recorder->appends[1].entries_size(), 0);
  EXPECT_EQ(recorder->appends[1].shard_id(), 42u);
  ASSERT_EQ(recorder->votes.size(), 1u);
  EXPECT_EQ(recorder->votes[0].shard_id(), 42u);
  EXPECT_TRUE(recorder->votes[0].pre_vote());
  ASSERT_EQ(recorder->digests.size(), 2u);
  EXPECT_EQ(recorder->digests[0].algo(), 2u);
  EXPECT_FALSE(recorder->digests[0].op_stream_only());
  EXPECT_EQ(recorder->digests[0].start_key(), "a");
  EXPECT_TRUE(recorder->digests[1].op_stream_only());
  EXPECT_EQ(recorder->digests[1].shard_id(), 42u);
  for (const auto& token : recorder->tokens) EXPECT_TRUE(token.empty()) << "no secret: no token";
}

TEST_F(TransportTest, WithASecretEveryCallCarriesAFreshValidToken) {
  serve(true, kKeys);
  TransportOptions o;
  o.keys = kKeys;
  o.chunk_bytes = 4;
  auto t = transport(o);
  ASSERT_TRUE(rt.block_on(t.append_entries(2, node::AppendEntriesRequest{1, 1, 0, 0, 0, {}})).has_value());
  ASSERT_TRUE(rt.block_on(t.append_entries(2, node::AppendEntriesRequest{1, 1, 0, 0, 0, {}})).has_value());
  auto image = std::make_shared<const std::string>("0123456789");
  ASSERT_TRUE(rt.block_on(t.install_snapshot(2, SnapshotHeader{1, 1, 5, 1}, image, false, "")).has_value());
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->tokens.size(), 3u);
  auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (const auto& token : recorder->tokens) {
    auto claims = auth::decode_internal_claims(kKeys, token, now);
    ASSERT_TRUE(claims.has_value()) << claims.error().display();
    EXPECT_EQ(claims->iss, "quorvane-gateway");
    EXPECT_TRUE(claims->adm);
    EXPECT_EQ(claims->exp, claims->iat + 120);
  }
  EXPECT_NE(recorder->tokens[0], recorder->tokens[1]) << "each call mints its own token";
  // Without the secret the same server refuses.
  auto plain = transport();
  auto refused = rt.block_on(plain.append_entries(2, node::AppendEntriesRequest{1, 1, 0, 0, 0, {}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Unauthenticated: AppendEntries: valid x-quorvane-internal-token required");
}

TEST_F(TransportTest, ImageSnapshotsAreUnaryUpToOneChunkAndStreamedAbove) {
  serve();
  TransportOptions o;
  o.chunk_bytes = 4;
  auto t = transport(o);
  SnapshotHeader h{3, 1, 100, 2};
  struct Case {
    std::string image;
    size_t unary;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {{"", 1, {}}, {"abcd", 1, {}}, {"abcde", 0, {"abcd", "e"}}, {"abcdefghij", 0, {"abcd", "efgh", "ij"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    {
      std::lock_guard lock(recorder->mutex);
      recorder->installs.clear();
      recorder->streams.clear();
    }
    auto r = rt.block_on(t.install_snapshot(2, h, std::make_shared<const std::string>(c.image), c.image.empty(),
                                            c.image.empty() ? std::string(16, 'd') : std::string()));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(r->installed);
    EXPECT_EQ(r->term, 3u);
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->installs.size(), c.unary);
    if (c.unary) {
      const auto& u = recorder->installs[0];
      EXPECT_EQ(u.data(), c.image);
      EXPECT_EQ(u.shard_id(), 42u);
      EXPECT_EQ(u.last_included_index(), 100u);
      EXPECT_EQ(u.state_verified(), c.image.empty());
      EXPECT_EQ(u.verified_digest().size(), c.image.empty() ? 16u : 0u);
      continue;
    }
    ASSERT_EQ(recorder->streams.size(), 1u);
    const auto& s = recorder->streams[0];
    ASSERT_EQ(s.size(), c.chunks.size());
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].data(), c.chunks[i]);
      EXPECT_EQ(s[i].payload_format(), 0u);
      EXPECT_FALSE(s[i].eof());
      EXPECT_EQ(s[i].term(), 3u);
      EXPECT_EQ(s[i].leader_id(), 1u);
      EXPECT_EQ(s[i].last_included_index(), 100u);
      EXPECT_EQ(s[i].last_included_term(), 2u);
      EXPECT_EQ(s[i].shard_id(), 42u);
    }
  }
}

TEST_F(TransportTest, ImageStreamFallsBackToUnaryOnlyWhenThePeerLacksTheMethod) {
  serve(/*with_stream=*/false);
  TransportOptions o;
  o.chunk_bytes = 4;
  auto t = transport(o);
  auto r = rt.block_on(t.install_snapshot(2, SnapshotHeader{3, 1, 100, 2},
                                          std::make_shared<const std::string>("abcdefghij"), false, ""));
  ASSERT_TRUE(r.has_value()) << r.error();
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->installs.size(), 1u);
    EXPECT_EQ(recorder->installs[0].data(), "abcdefghij");
  }
  server->shutdown();
  recorder = std::make_shared<Recorder>();
  recorder->stream_status = Status(StatusCode::RESOURCE_EXHAUSTED, "busy");
  serve(true);
  auto t2 = RaftTransport(config(), o);
  auto busy = rt.block_on(t2.install_snapshot(2, SnapshotHeader{3, 1, 100, 2},
                                              std::make_shared<const std::string>("abcdefghij"), false, ""));
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), "ResourceExhausted: busy");
  std::lock_guard lock(recorder->mutex);
  EXPECT_TRUE(recorder->installs.empty()) << "no unary retry after another refusal";
}

TEST_F(TransportTest, FramedExportEndsWithAnEofChunkAndAStalledExporterFails) {
  serve();
  TransportOptions o;
  o.stream_idle = 100ms;
  auto t = transport(o);
  auto frames = FrameChannel::create(4);
  std::thread exporter([frames] {
    for (int i = 0; i < 3; ++i) frames->send(fmt::format("frame{}", i));
    frames->send_end();
    frames->finish();
  });
  auto r = rt.block_on(t.install_snapshot_frames(2, SnapshotHeader{3, 1, 100, 2}, frames));
  exporter.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  {
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->streams.size(), 1u);
    const auto& s = recorder->streams[0];
    ASSERT_EQ(s.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(s[i].data(), fmt::format("frame{}", i));
      EXPECT_EQ(s[i].payload_format(), 1u);
      EXPECT_FALSE(s[i].eof());
    }
    EXPECT_TRUE(s[3].eof());
    EXPECT_TRUE(s[3].data().empty());
  }
  // An exporter that never produces: the idle limit ends the transfer, and
  // the exporter finds its channel closed.
  auto silent = FrameChannel::create(4);
  auto stalled = rt.block_on(t.install_snapshot_frames(2, SnapshotHeader{3, 1, 100, 2}, silent));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(),
            "snapshot frame stream stalled (exporter produced no frame within QUORVANE_SNAPSHOT_STREAM_IDLE_SECS=0s) — "
            "aborted to free the transfer permit");
  EXPECT_FALSE(silent->send("late"));
}

TEST_F(TransportTest, APeerThatStopsReadingEndsAFramedTransferAtTheIdleLimit) {
  serve();
  recorder->stall_stream = true;
  TransportOptions o;
  o.stream_idle = 200ms;
  auto t = transport(o);
  auto frames = FrameChannel::create(4);
  std::atomic<int> produced{0};
  std::thread exporter([frames, &produced] {
    const std::string frame(1 << 20, 'f');
    for (int i = 0; i < 256; ++i) {
      if (!frames->send(frame)) break;
      ++produced;
    }
    frames->finish();
  });
  auto r = rt.block_on(t.install_snapshot_frames(2, SnapshotHeader{3, 1, 100, 2}, frames));
  exporter.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "snapshot frame stream stalled (peer accepted no frame within QUORVANE_SNAPSHOT_STREAM_IDLE_SECS=0s) — "
            "aborted to free the transfer permit");
  EXPECT_LT(produced.load(), 256) << "the exporter was stopped, not run to its end";
}

TEST_F(TransportTest, ADeadPeerCannotGrowTheLeadersInFlightAppends) {
  serve();
  recorder->hold_appends = true;
  TransportOptions o;
  o.call_timeout = 1s;
  auto t = std::make_shared<RaftTransport>(config(), o);
  MessengerOptions mo;
  mo.max_inflight_appends = 4;
  auto messenger = RaftMessenger::create(t, rt.executor(), mo);
  std::atomic<int> answers{0};
  messenger->attach([&](node::RaftInboxMsg) { ++answers; });
  std::vector<node::LogEntry> batch;
  for (uint64_t i = 1; i <= 128; ++i) batch.push_back({i, 1, std::string(1024, 'x')});
  for (int i = 0; i < 1000; ++i) {
    messenger->send(node::PeerMessage{1, 2, node::AppendEntriesRequest{1, 1, 0, 0, 0, batch}});
  }
  auto traffic = messenger->traffic(2);
  // Every append either became one of at most 4 outstanding calls or was
  // dropped; none waits in a queue.
  const uint64_t started = 1000 - traffic.dropped_appends;
  EXPECT_GE(started, 4u);
  EXPECT_LE(traffic.max_inflight_seen, 4u);
  for (int i = 0; i < 400 && recorder->held.load() < static_cast<int>(started); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(recorder->held.load(), static_cast<int>(started));
  EXPECT_EQ(answers.load(), 0);
  // Votes still go out while appends are saturated.
  messenger->send(node::PeerMessage{1, 2, node::RequestVoteRequest{2, 1, 0, 0, false}});
  for (int i = 0; i < 400 && answers.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(answers.load(), 1);
  // The held calls time out and free their slots; the peer is backed off.
  for (int i = 0; i < 600 && messenger->traffic(2).inflight_appends != 0; ++i) std::this_thread::sleep_for(5ms);
  traffic = messenger->traffic(2);
  EXPECT_EQ(traffic.inflight_appends, 0u);
  EXPECT_EQ(traffic.failed_calls, started);
  EXPECT_LE(traffic.max_inflight_seen, 4u);
  EXPECT_NE(traffic.last_error.find("DeadlineExceeded"), std::string::npos);
  messenger->detach();
}

TEST_F(TransportTest, AnAppendsAnswerCarriesItsRequestsSeqBack) {
  serve();
  auto t = std::make_shared<RaftTransport>(config(), TransportOptions{});
  auto messenger = RaftMessenger::create(t, rt.executor(), MessengerOptions{});
  std::mutex mutex;
  std::vector<node::AppendEntriesResponse> answers;
  messenger->attach([&](node::RaftInboxMsg msg) {
    auto* peer = std::get_if<node::PeerMsg>(&msg);
    if (peer == nullptr) return;
    auto* answer = std::get_if<node::AppendEntriesResponse>(&peer->message.body);
    if (answer == nullptr) return;
    std::lock_guard lock(mutex);
    answers.push_back(*answer);
  });
  node::AppendEntriesRequest request{1, 1, 0, 0, 0, {{1, 1, "a"}}};
  request.seq = 77;
  messenger->send(node::PeerMessage{1, 2, request});
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!answers.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].seq, 77u) << "without it every late answer counts as the newest and starts a resend";
  EXPECT_EQ(answers[0].last_index, 1u);
  messenger->detach();
}

TEST_F(TransportTest, FailedCallsBackThePeerOffOnTheInjectedClock) {
  // Nothing listens on the peer's address: every call fails at once.
  address = "127.0.0.1:1";
  auto t = std::make_shared<RaftTransport>(config(), TransportOptions{});
  std::atomic<uint64_t> now{1000};
  MessengerOptions mo;
  mo.backoff_min_ms = 100;
  mo.backoff_max_ms = 400;
  mo.now_ms = [&] { return now.load(); };
  auto messenger = RaftMessenger::create(t, rt.executor(), mo);
  auto send = [&] { messenger->send(node::PeerMessage{1, 2, node::AppendEntriesRequest{1, 1, 0, 0, 0, {}}}); };
  auto wait_failures = [&](uint64_t n) {
    for (int i = 0; i < 1000 && messenger->traffic(2).failed_calls < n; ++i) std::this_thread::sleep_for(5ms);
    return messenger->traffic(2).failed_calls;
  };
  send();
  ASSERT_EQ(wait_failures(1), 1u);
  send();  // within the back-off: dropped
  EXPECT_EQ(messenger->traffic(2).dropped_appends, 1u);
  now += 100;
  send();
  ASSERT_EQ(wait_failures(2), 2u);
  now += 150;  // the back-off doubled to 200 ms
  send();
  EXPECT_EQ(messenger->traffic(2).dropped_appends, 2u);
  now += 50;
  send();
  ASSERT_EQ(wait_failures(3), 3u);
  EXPECT_NE(messenger->traffic(2).last_error.find("Unavailable"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::raft::transport
