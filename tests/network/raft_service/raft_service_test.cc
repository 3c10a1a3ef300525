// The RaftService table and the ShardRaftService behind it: routing, the
// token check before the body, refusals, and the snapshot stream receiver
// (image and frame forms, spool files, limits, cut streams).
#include <filesystem>
#include <fstream>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "network/grpc/client.h"
#include "network/grpc/server.h"
#include "network/grpc/settings.h"
#include "network/raft_service/shard_raft_service.h"
#include "auth/jwt.h"
#include "util/fault_fs.h"
#include "util/runtime.h"
#include "util/text.h"

namespace quorvane::network::raft_service {
namespace {

namespace node = raft::node;
using ::grpc::StatusCode;

// A group whose node answers at once and records what reached it.
class FakeGroup final : public RaftGroupHandle {
 public:
  FakeGroup() {
    cfg.peers = {{1, ""}, {2, ""}, {3, ""}};
    cfg.node_id = 1;
    cfg.group_id = 7;
  }
  const node::RaftGroupConfig& config() const override { return cfg; }
  std::shared_ptr<node::RaftNodeCells> cells() const override { return shared; }
  void post(node::RaftInboxMsg msg) override {
    if (auto* d = std::get_if<node::StateDigestMsg>(&msg)) {
      // The state moves while it is digested when asked to.
      if (move_during_digest) shared->applied_index += 1;
      return d->reply(digest);
    }
    if (auto* d = std::get_if<node::OpStreamDigestMsg>(&msg)) return d->reply(op_digest);
    auto* peer = std::get_if<node::PeerMsg>(&msg);
    if (!peer) return;
    std::lock_guard lock(mutex);
    if (auto* a = std::get_if<node::AppendEntriesRequest>(&peer->message.body)) {
      appends.push_back(*a);
      peer->reply(node::AppendEntriesResponse{9, true, 0, 0, 0});
    } else if (std::get_if<node::RequestVoteRequest>(&peer->message.body)) {
      peer->reply(node::RequestVoteResponse{9, true, false});
    } else if (std::get_if<node::TimeoutNowRequest>(&peer->message.body)) {
      peer->reply(node::TimeoutNowResponse{9, true});
    }
  }
  asio::awaitable<InstallReply> install_snapshot(InstallSnapshotCall call) override {
    std::lock_guard lock(mutex);
    images.push_back(call);
    co_return InstallReply{call.term, true};
  }
  asio::awaitable<InstallReply> install_snapshot_spooled(InstallSnapshotCall header, std::string path) override {
    if (before_install) before_install();
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex);
    spooled.push_back({header, path, bytes, shared->installs_in_flight.load()});
    co_return InstallReply{header.term, true};
  }

  struct Spooled {
    InstallSnapshotCall header;
    std::string path;
    std::string bytes;
    uint64_t installs_in_flight;
  };
  std::optional<node::StateDigestReply> digest;
  std::optional<node::OpStreamDigestReply> op_digest;
  bool move_during_digest = false;
  std::function<void()> before_install;
  node::RaftGroupConfig cfg;
  std::shared_ptr<node::RaftNodeCells> shared = std::make_shared<node::RaftNodeCells>();
  std::mutex mutex;
  std::vector<node::AppendEntriesRequest> appends;
  std::vector<InstallSnapshotCall> images;
  std::vector<Spooled> spooled;
};

const grpc::InternalTokenKeys kKeys{"service-test-secret", std::chrono::seconds(120)};

class RaftServiceTest : public ::testing::Test {
 protected:
  util::Runtime rt{2, 2};
  std::filesystem::path root;
  std::shared_ptr<ShardRaftService> service;
  std::shared_ptr<FakeGroup> group = std::make_shared<FakeGroup>();
  std::shared_ptr<util::AsyncSemaphore> limiter = util::AsyncSemaphore::create(2);
  std::unique_ptr<grpc::GrpcServer> server;
  std::unique_ptr<grpc::GrpcClient> client;
  std::optional<uint64_t> free_bytes;
  uint64_t disk_floor = 0;
  std::shared_ptr<util::FileSystem> fs;

  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           fmt::format("qv-raft-service-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "snapshot-spool");
  }
  void TearDown() override {
    if (server) server->shutdown();
    std::filesystem::remove_all(root);
  }

  void start(std::optional<grpc::InternalTokenKeys> keys = std::nullopt, uint64_t cap = 1000) {
    ShardRaftServiceOptions o;
    o.spool_dir = (root / "snapshot-spool").string();
    o.blocking = &rt.blocking();
    o.limiter = limiter;
    o.disk_floor = disk_floor;
    o.free_bytes = [this](const std::string&) { return free_bytes; };
    o.max_snapshot_bytes = cap;
    o.fs = fs;
    service = ShardRaftService::create(o);
    service->register_group(7, group);
    grpc::Router router;
    router.mount(build_raft_service(service, keys));
    auto started = grpc::GrpcServer::start("127.0.0.1:0", std::move(router), rt.executor());
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
    client = std::make_unique<grpc::GrpcClient>(fmt::format("127.0.0.1:{}", server->port()),
                                                grpc::cluster_message_limits());
  }

  template <class Req, class Resp>
  grpc::CallResult<Resp> call(const char* method, const Req& req, std::optional<std::string> token = std::nullopt) {
    return rt.block_on([&]() -> asio::awaitable<grpc::CallResult<Resp>> {
      ::grpc::ClientContext ctx;
      if (token) ctx.AddMetadata(grpc::kInternalTokenHeader, *token);
      co_return co_await client->unary<Req, Resp>(fmt::format("/quorvane.v1.RaftService/{}", method), req, ctx);
    });
  }

  static v1::InstallSnapshotChunk chunk(std::string data, uint32_t format, bool eof = false, uint64_t shard = 7,
                                        uint64_t leader = 2) {
    v1::InstallSnapshotChunk c;
    c.set_term(4);
    c.set_leader_id(leader);
    c.set_last_included_index(100);
    c.set_last_included_term(3);
    c.set_shard_id(shard);
    c.set_data(std::move(data));
    c.set_payload_format(format);
    c.set_eof(eof);
    return c;
  }

  // Sends the chunks; with `cut` the call is cancelled after them instead of
  // being closed.
  grpc::CallResult<v1::InstallSnapshotResponse> stream(std::vector<v1::InstallSnapshotChunk> chunks, bool cut = false) {
    return rt.block_on([&]() -> asio::awaitable<grpc::CallResult<v1::InstallSnapshotResponse>> {
      auto ctx = std::make_unique<::grpc::ClientContext>();
      auto* raw = ctx.get();
      auto writer = client->client_stream<v1::InstallSnapshotChunk, v1::InstallSnapshotResponse>(
          "/quorvane.v1.RaftService/InstallSnapshotStream", std::move(ctx));
      for (const auto& c : chunks) {
        if (!co_await writer.write(c)) break;
      }
      if (cut) raw->TryCancel();
      co_return co_await writer.finish();
    });
  }

  size_t spool_files() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(root / "snapshot-spool")) n += e.is_regular_file();
    return n;
  }
};

TEST(RaftServiceTable, SixMethodsInDefinitionOrderWithPathKindAndLimits) {
  struct Want {
    const char* name;
    grpc::MethodKind kind;
  };
  const Want want[] = {{"AppendEntries", grpc::MethodKind::Unary},
                       {"RequestVote", grpc::MethodKind::Unary},
                       {"InstallSnapshot", grpc::MethodKind::Unary},
                       {"InstallSnapshotStream", grpc::MethodKind::ClientStream},
                       {"TimeoutNow", grpc::MethodKind::Unary},
                       {"ShardStateDigest", grpc::MethodKind::Unary}};
  const auto& table = raft_service_table();
  const auto& rows = table.methods;
  ASSERT_EQ(rows.size(), 6u);
  auto handler = std::shared_ptr<ShardRaftService>();
  grpc::Router router;
  router.mount(build_raft_service(handler, std::nullopt));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(rows[i].index, i);
    EXPECT_EQ(rows[i].name, want[i].name);
    EXPECT_EQ(rows[i].kind, want[i].kind);
    EXPECT_EQ(table.path(rows[i]), std::string("/quorvane.v1.RaftService/") + want[i].name);
    EXPECT_EQ(table.message_limits().decode_limit, grpc::grpc_message_cap());
    EXPECT_EQ(table.message_limits().encode_limit, grpc::grpc_message_cap());
    auto route = router.find(table.path(rows[i]));
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->method->kind, want[i].kind);
    EXPECT_EQ(route->service->route_limits().decode_limit, grpc::grpc_message_cap());
  }
  EXPECT_FALSE(router.find("/quorvane.v1.RaftService/appendentries").has_value());
  EXPECT_FALSE(router.find("/quorvane.v1.RaftService/AppendEntries/").has_value());
  EXPECT_FALSE(router.find("/quorvane.v1.Quorvane/Get").has_value());
}

TEST_F(RaftServiceTest, AppendEntriesReachesTheNodeInWireOrderWithoutEntryType) {
  start();
  v1::AppendEntriesRequest req;
  req.set_term(4);
  req.set_leader_id(2);
  req.set_prev_log_index(10);
  req.set_prev_log_term(3);
  req.set_leader_commit(9);
  req.set_shard_id(7);
  for (uint64_t i = 11; i <= 13; ++i) {
    auto* e = req.add_entries();
    e->set_index(i);
    e->set_term(4);
    e->set_data(fmt::format("d{}", i));
    e->set_entry_type(5);
  }
  auto reply = call<v1::AppendEntriesRequest, v1::AppendEntriesResponse>("AppendEntries", req);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(reply->term(), 9u);
  EXPECT_TRUE(reply->success());
  ASSERT_EQ(group->appends.size(), 1u);
  const auto& got = group->appends[0];
  EXPECT_EQ(got.term, 4u);
  EXPECT_EQ(got.leader_id, 2u);
  EXPECT_EQ(got.prev_log_index, 10u);
  EXPECT_EQ(got.leader_commit, 9u);
  ASSERT_EQ(got.entries.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.entries[i].index, 11 + i);
    EXPECT_EQ(got.entries[i].data, fmt::format("d{}", 11 + i));
  }
}

TEST_F(RaftServiceTest, RefusesUnknownShardsAndSendersOutsideTheGroup) {
  start();
  struct Case {
    const char* name;
    uint64_t shard;
    uint64_t sender;
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"wrong group", 99, 2, StatusCode::NOT_FOUND, "shard 99 not hosted on this node"},
      {"non-member", 7, 42, StatusCode::PERMISSION_DENIED, "node 42 is not a member of shard 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::AppendEntriesRequest append;
    append.set_shard_id(c.shard);
    append.set_leader_id(c.sender);
    auto a = call<v1::AppendEntriesRequest, v1::AppendEntriesResponse>("AppendEntries", append);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().error_code(), c.code);
    EXPECT_EQ(a.error().error_message(), c.message);
    v1::RequestVoteRequest vote;
    vote.set_shard_id(c.shard);
    vote.set_candidate_id(c.sender);
    auto v = call<v1::RequestVoteRequest, v1::RequestVoteResponse>("RequestVote", vote);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().error_code(), c.code);
    v1::TimeoutNowRequest timeout;
    timeout.set_shard_id(c.shard);
    timeout.set_leader_id(c.sender);
    auto t = call<v1::TimeoutNowRequest, v1::TimeoutNowResponse>("TimeoutNow", timeout);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().error_code(), c.code);
    v1::InstallSnapshotRequest install;
    install.set_shard_id(c.shard);
    install.set_leader_id(c.sender);
    auto i = call<v1::InstallSnapshotRequest, v1::InstallSnapshotResponse>("InstallSnapshot", install);
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error().error_code(), c.code);
    auto s = stream({chunk("frame", 1, false, c.shard, c.sender), chunk("", 1, true, c.shard, c.sender)});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().error_code(), c.code);
  }
  EXPECT_TRUE(group->appends.empty());
  EXPECT_TRUE(group->spooled.empty());
  EXPECT_EQ(spool_files(), 0u) << "a refused frame stream creates no file";
}

TEST_F(RaftServiceTest, WithASecretEveryMethodNeedsAValidTokenBeforeItsBodyIsRead) {
  start(kKeys);
  v1::AppendEntriesRequest append;
  append.set_shard_id(7);
  append.set_leader_id(2);
  auto now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  auto good = auth::mint_system_internal_token(kKeys, auth::Permission::Put, now);
  auto foreign = auth::mint_system_internal_token({"another-secret", std::chrono::seconds(120)}, auth::Permission::Put, now);
  auto expired = auth::mint_system_internal_token(kKeys, auth::Permission::Put, now - 1000);
  ASSERT_TRUE(good && foreign && expired);
  struct Case {
    const char* name;
    std::optional<std::string> token;
  };
  const Case refused[] = {{"missing", std::nullopt},
                          {"other secret", *foreign},
                          {"expired", *expired},
                          {"garbage", std::string("not.a.token")}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = call<v1::AppendEntriesRequest, v1::AppendEntriesResponse>("AppendEntries", append, c.token);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().error_code(), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(a.error().error_message(), "AppendEntries: valid x-quorvane-internal-token required");
    EXPECT_EQ(a.error().error_message().find(c.token.value_or("\x01")), std::string::npos);
  }
  EXPECT_TRUE(group->appends.empty());
  // The stream is refused before any chunk is read.
  auto s = stream({chunk("frame", 1), chunk("", 1, true)});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(spool_files(), 0u);
  auto a = call<v1::AppendEntriesRequest, v1::AppendEntriesResponse>("AppendEntries", append, *good);
  ASSERT_TRUE(a.has_value()) << a.error().error_message();
  EXPECT_EQ(group->appends.size(), 1u);
}

TEST_F(RaftServiceTest, FrameStreamIsSpooledSyncedHandedOverAndDeleted) {
  start();
  service->register_group(7, group);
  auto reply = stream({chunk("alpha", 1), chunk("", 1), chunk("frame-three", 1), chunk("ignored", 1, true),
                       chunk("", 1, true)});
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_TRUE(reply->installed());
  EXPECT_EQ(reply->term(), 4u);
  ASSERT_EQ(group->spooled.size(), 1u);
  const auto& s = group->spooled[0];
  EXPECT_EQ(std::filesystem::path(s.path).filename(), "shard7-leader2-0.snapspool");
  // Three records, each a 4-byte little-endian length and the frame; the eof
  // chunks write nothing.
  const std::string want = std::string("\x05\x00\x00\x00", 4) + "alpha" + std::string("\x00\x00\x00\x00", 4) +
                           std::string("\x0b\x00\x00\x00", 4) + "frame-three";
  EXPECT_EQ(s.bytes, want);
  EXPECT_EQ(s.header.last_included_index, 100u);
  EXPECT_EQ(s.header.last_included_term, 3u);
  EXPECT_EQ(s.header.leader_id, 2u);
  EXPECT_EQ(s.installs_in_flight, 1u);
  EXPECT_EQ(group->shared->installs_in_flight.load(), 0u);
  EXPECT_FALSE(std::filesystem::exists(s.path)) << "deleted after the install";
  EXPECT_EQ(service->next_spool_seq(), 1u);
}

TEST_F(RaftServiceTest, SpoolIsDurableWhenHandedOverAndItsWriteFailuresInstallNothing) {
  auto fault = std::make_shared<util::FaultFileSystem>(util::default_file_system());
  fs = fault;
  start();
  // A crash at the moment of the hand-off keeps every spooled byte.
  group->before_install = [&] { fault->crash(); };
  auto ok = stream({chunk("alpha", 1), chunk("beta", 1), chunk("", 1, true)});
  ASSERT_TRUE(ok.has_value()) << ok.error().error_message();
  ASSERT_EQ(group->spooled.size(), 1u);
  EXPECT_EQ(group->spooled[0].bytes, std::string("\x05\x00\x00\x00", 4) + "alpha" +
                                         std::string("\x04\x00\x00\x00", 4) + "beta");
  group->before_install = nullptr;
  struct Case {
    const char* name;
    util::FaultOp op;
    const char* prefix;
  };
  const Case cases[] = {{"create", util::FaultOp::Open, "snapshot spool create failed: "},
                        {"write", util::FaultOp::Append, "snapshot spool write failed: "},
                        {"sync", util::FaultOp::Sync, "snapshot spool flush failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault->inject({.op = c.op, .path_contains = ".snapspool"});
    auto reply = stream({chunk("alpha", 1), chunk("", 1, true)});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::INTERNAL);
    EXPECT_TRUE(reply.error().error_message().starts_with(c.prefix)) << reply.error().error_message();
    EXPECT_EQ(spool_files(), 0u);
  }
  EXPECT_EQ(group->spooled.size(), 1u);
}

TEST_F(RaftServiceTest, BrokenFrameStreamsInstallNothingAndLeaveNoFile) {
  start(std::nullopt, /*cap=*/10);
  struct Case {
    const char* name;
    std::vector<v1::InstallSnapshotChunk> chunks;
    bool cut;
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no eof", {chunk("a", 1), chunk("b", 1)}, false, StatusCode::ABORTED,
       "snapshot stream ended without the eof marker (sender aborted its export)"},
      {"frame after eof", {chunk("a", 1), chunk("", 1, true), chunk("b", 1)}, false, StatusCode::INVALID_ARGUMENT,
       "snapshot stream has frames after the eof marker"},
      {"over the cap", {chunk("12345", 1), chunk("678901", 1), chunk("", 1, true)}, false,
       StatusCode::RESOURCE_EXHAUSTED, "streamed snapshot exceeds QUORVANE_SHARD_SNAPSHOT_MAX_BYTES (10)"},
      {"cut after two frames", {chunk("a", 1), chunk("b", 1)}, true, StatusCode::CANCELLED, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = stream(c.chunks, c.cut);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), c.code);
    if (c.message) {
      EXPECT_EQ(reply.error().error_message(), c.message);
    }
    // The handler may still be finishing after a cut: wait for its clean-up.
    for (int i = 0; i < 200 && (spool_files() != 0 || group->shared->installs_in_flight.load() != 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(spool_files(), 0u);
    EXPECT_EQ(group->shared->installs_in_flight.load(), 0u);
  }
  EXPECT_TRUE(group->spooled.empty());
}

TEST_F(RaftServiceTest, ImageStreamIsAssembledUpToTheCap) {
  start(std::nullopt, /*cap=*/10);
  auto ok = stream({chunk("abcd", 0), chunk("efg", 0, true), chunk("hij", 0)});
  ASSERT_TRUE(ok.has_value()) << ok.error().error_message();
  ASSERT_EQ(group->images.size(), 1u);
  EXPECT_EQ(group->images[0].data, "abcdefghij");
  EXPECT_FALSE(group->images[0].state_verified);
  auto over = stream({chunk("abcd", 0), chunk("efghijk", 0)});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.error().error_message(), "streamed snapshot exceeds QUORVANE_SHARD_SNAPSHOT_MAX_BYTES (10)");
  // A single chunk is accepted whatever the cap.
  auto single = stream({chunk(std::string(50, 'x'), 0)});
  ASSERT_TRUE(single.has_value());
  auto cut = stream({chunk("abcd", 0), chunk("efg", 0)}, /*cut=*/true);
  EXPECT_FALSE(cut.has_value());
  for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(group->images.size(), 2u) << "a cut image stream installs nothing";
  auto empty = stream({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(empty.error().error_message(), "empty InstallSnapshot stream");
}

TEST_F(RaftServiceTest, AdmissionRefusesWithoutReadingWhenNoPermitOrDiskIsLeft) {
  disk_floor = 1000;
  free_bytes = 999;
  start();
  auto low = stream({chunk("a", 1), chunk("", 1, true)});
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(low.error().error_message().find("999 bytes free on the spool volume"), std::string::npos);
  free_bytes = std::nullopt;  // no measurement yet: admitted
  ASSERT_TRUE(stream({chunk("a", 1), chunk("", 1, true)}).has_value());

  auto held = limiter->try_acquire(2);
  ASSERT_TRUE(held.has_value());
  auto busy = stream({chunk("a", 1), chunk("", 1, true)});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(busy.error().error_message(),
            "concurrent inbound snapshot limit reached (QUORVANE_SNAPSHOT_RECV_CONCURRENCY); retry after cooldown");
  v1::ShardStateDigestRequest digest;
  digest.set_shard_id(7);
  digest.set_leader_id(2);
  digest.set_algo(2);
  auto full = call<v1::ShardStateDigestRequest, v1::ShardStateDigestResponse>("ShardStateDigest", digest);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().error_code(), StatusCode::RESOURCE_EXHAUSTED);
  digest.set_algo(1);
  auto other = call<v1::ShardStateDigestRequest, v1::ShardStateDigestResponse>("ShardStateDigest", digest);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->comparable());
}

TEST_F(RaftServiceTest, StateDigestsAnswerComparableOnlyForTheSameScopeAndAStillState) {
  start();
  std::array<uint8_t, 16> d{};
  for (uint8_t i = 0; i < 16; ++i) d[i] = i;
  group->digest = node::StateDigestReply{"a", "m", d, 12};
  group->op_digest = node::OpStreamDigestReply{40, d, 30, 39};
  group->shared->applied_index = 40;
  auto ask = [&](std::string start_key, std::string end_key, bool op_only) {
    v1::ShardStateDigestRequest r;
    r.set_shard_id(7);
    r.set_leader_id(2);
    r.set_algo(2);
    r.set_start_key(std::move(start_key));
    r.set_end_key(std::move(end_key));
    r.set_op_stream_only(op_only);
    return call<v1::ShardStateDigestRequest, v1::ShardStateDigestResponse>("ShardStateDigest", r);
  };
  const std::string bytes(reinterpret_cast<const char*>(d.data()), 16);
  auto same = ask("a", "m", false);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(same->comparable());
  EXPECT_EQ(same->digest(), bytes);
  EXPECT_EQ(same->entry_count(), 12u);
  EXPECT_EQ(same->last_applied(), 40u);
  EXPECT_FALSE(same->op_available());
  auto other = ask("a", "z", false);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->comparable());
  EXPECT_EQ(other->start_key(), "a");
  EXPECT_EQ(other->end_key(), "m");
  EXPECT_TRUE(other->digest().empty());
  group->move_during_digest = true;
  auto moving = ask("a", "m", false);
  ASSERT_TRUE(moving.has_value());
  EXPECT_TRUE(moving->comparable());
  EXPECT_EQ(moving->last_applied(), UINT64_MAX);
  auto op = ask("", "", true);
  ASSERT_TRUE(op.has_value());
  EXPECT_TRUE(op->comparable());
  EXPECT_TRUE(op->op_available());
  EXPECT_EQ(op->op_digest(), bytes);
  EXPECT_EQ(op->op_anchor(), 30u);
  EXPECT_EQ(op->op_covers(), 39u);
  EXPECT_EQ(op->last_applied(), 40u);
  group->digest.reset();
  group->op_digest.reset();
  auto none = ask("a", "m", false);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->comparable());
  auto none_op = ask("", "", true);
  ASSERT_TRUE(none_op.has_value());
  EXPECT_FALSE(none_op->comparable());
}

TEST(Utf8Lossy, MalformedBytesBecomeReplacementCharacters) {
  EXPECT_EQ(util::utf8_lossy("plain"), "plain");
  EXPECT_EQ(util::utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(util::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(util::utf8_lossy("\xC3"), "\xEF\xBF\xBD");                     // cut sequence
  EXPECT_EQ(util::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST_F(RaftServiceTest, StaleSpoolFilesArePurgedAtStartUp) {
  auto dir = root / "snapshot-spool";
  std::ofstream(dir / "shard1-leader2-0.snapspool") << "old";
  std::ofstream(dir / "shard3-leader1-9.snapspool") << "old";
  std::ofstream(dir / "keep.txt") << "other";
  start();
  EXPECT_FALSE(std::filesystem::exists(dir / "shard1-leader2-0.snapspool"));
  EXPECT_FALSE(std::filesystem::exists(dir / "shard3-leader1-9.snapspool"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
}

}  // namespace
}  // namespace quorvane::network::raft_service
