#include "network/raft_service/shard_raft_service.h"

#include "network/raft_service/snapshot_target.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "raft/wal/raft_wal.h"
#include "util/env.h"
#include "util/log.h"
#include "util/oneshot.h"
#include "util/text.h"

namespace quorvane::network::raft_service {

namespace {

namespace node = raft::node;
using ::grpc::Status;
using ::grpc::StatusCode;

constexpr size_t kSpoolWriteBuffer = 8192;
constexpr const char* kLimitText =
    "concurrent inbound snapshot limit reached (QUORVANE_SNAPSHOT_RECV_CONCURRENCY); retry after cooldown";

uint64_t system_wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Hands a peer call to the node and waits for its answer; a node that is
// gone, or drops the call unanswered, gives the node-gone reply.
template <class Resp>
asio::awaitable<Resp> handoff(RaftGroupHandle& group, uint64_t from, node::PeerBody request) {
  Resp gone = std::get<Resp>(node::node_gone_reply(request));
  auto [tx, rx] = util::make_oneshot<node::PeerBody>();
  auto sender = std::make_shared<util::OneshotSender<node::PeerBody>>(std::move(tx));
  group.post(node::PeerMsg{{from, group.config().node_id, std::move(request)},
                           [sender](node::PeerBody body) { sender->send(std::move(body)); }});
  sender.reset();
  auto got = co_await rx.receive();
  if (!got) co_return gone;
  if (auto* r = std::get_if<Resp>(&*got)) co_return *r;
  co_return gone;
}

template <class T, class Msg>
asio::awaitable<std::optional<T>> ask(RaftGroupHandle& group) {
  auto [tx, rx] = util::make_oneshot<std::optional<T>>();
  auto sender = std::make_shared<util::OneshotSender<std::optional<T>>>(std::move(tx));
  group.post(Msg{[sender](std::optional<T> value) { sender->send(std::move(value)); }});
  sender.reset();
  auto got = co_await rx.receive();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Raises installs_in_flight for as long as it lives.
struct InstallsInFlight {
  explicit InstallsInFlight(std::shared_ptr<node::RaftNodeCells> c) : cells(std::move(c)) { ++cells->installs_in_flight; }
  ~InstallsInFlight() { --cells->installs_in_flight; }
  std::shared_ptr<node::RaftNodeCells> cells;
};

std::string digest_bytes(const std::array<uint8_t, 16>& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }

struct SpoolRemover {
  std::shared_ptr<util::FileSystem> fs;
  std::string path;
  ~SpoolRemover() { (void)fs->remove_file(path); }
};

InstallSnapshotCall header_of(const v1::InstallSnapshotChunk& c) {
  return InstallSnapshotCall{c.term(), c.leader_id(), c.last_included_index(), c.last_included_term(), {}, false, {}};
}

// Writes every frame chunk of the stream to the spool file, through a write
// buffer of kSpoolWriteBuffer bytes; succeeds once the stream ended after its
// eof chunk.
asio::awaitable<CallResult<void>> spool_frames(v1::InstallSnapshotChunk first,
                                               grpc::RequestStream<v1::InstallSnapshotChunk>& chunks, uint64_t cap,
                                               util::BlockingPool& pool, std::shared_ptr<util::WritableFile> file) {
  std::string buffer;
  auto fail_write = [](const std::error_code& ec) {
    return std::unexpected(Status(StatusCode::INTERNAL, fmt::format("snapshot spool write failed: {}", ec.message())));
  };

  bool eof_seen = false;
  uint64_t total = 0;
  std::optional<v1::InstallSnapshotChunk> current(std::move(first));
  for (;;) {
    if (!current) {
      auto next = co_await chunks.read();
      if (!next) co_return std::unexpected(next.error());
      if (!*next) break;
      current = std::move(**next);
    }
    v1::InstallSnapshotChunk chunk = std::move(*current);
    current.reset();
    if (chunk.eof()) {
      eof_seen = true;
      continue;
    }
    if (eof_seen) {
      co_return std::unexpected(Status(StatusCode::INVALID_ARGUMENT, "snapshot stream has frames after the eof marker"));
    }
    total += chunk.data().size();
    if (total > cap) {
      co_return std::unexpected(Status(StatusCode::RESOURCE_EXHAUSTED,
                                       fmt::format("streamed snapshot exceeds QUORVANE_SHARD_SNAPSHOT_MAX_BYTES ({})", cap)));
    }
    if (chunk.data().size() >= (uint64_t{1} << 32)) {
      co_return std::unexpected(Status(StatusCode::INVALID_ARGUMENT, "snapshot frame exceeds u32 length"));
    }
    buffer += spool_record(chunk.data());
    if (buffer.size() >= kSpoolWriteBuffer) {
      auto append = [file, out = std::exchange(buffer, {})] { return file->append(out); };
      auto written = co_await pool.run(std::move(append));
      if (!written) co_return fail_write(written.error());
    }
  }
  if (!eof_seen) {
    co_return std::unexpected(
        Status(StatusCode::ABORTED, "snapshot stream ended without the eof marker (sender aborted its export)"));
  }
  if (!buffer.empty()) {
    auto append = [file, out = std::exchange(buffer, {})] { return file->append(out); };
    auto written = co_await pool.run(std::move(append));
    if (!written) co_return fail_write(written.error());
  }
  co_return CallResult<void>();
}

}  // namespace

std::shared_ptr<util::AsyncSemaphore> snapshot_recv_limiter() {
  static const std::shared_ptr<util::AsyncSemaphore> limiter = [] {
    uint64_t permits = util::env_u64("QUORVANE_SNAPSHOT_RECV_CONCURRENCY", 2);
    // The semaphore's own bound; larger settings are clamped to it.
    permits = std::min<uint64_t>(std::max<uint64_t>(permits, 1), (uint64_t{1} << 61) - 1);
    return util::AsyncSemaphore::create(static_cast<size_t>(permits));
  }();
  return limiter;
}

uint64_t parse_disk_floor(std::optional<std::string_view> text) {
  constexpr uint64_t kDefault = 4294967296;
  if (!text) return kDefault;
  auto value = util::parse_unsigned_decimal(util::trim_unicode_whitespace(*text), std::numeric_limits<uint64_t>::max());
  return value ? *value : kDefault;
}

uint64_t snapshot_disk_floor_bytes() {
  static const uint64_t floor = [] {
    auto text = util::env_text("QUORVANE_SNAPSHOT_DISK_FLOOR_BYTES");
    return text ? parse_disk_floor(std::string_view(*text)) : parse_disk_floor(std::nullopt);
  }();
  return floor;
}

std::shared_ptr<ShardRaftService> ShardRaftService::create(ShardRaftServiceOptions options) {
  if (!options.fs) options.fs = util::default_file_system();
  if (!options.limiter) options.limiter = snapshot_recv_limiter();
  if (!options.free_bytes) options.free_bytes = [](const std::string& p) { return raft::wal::cached_disk_free_bytes(p); };
  if (!options.wall_ms) options.wall_ms = system_wall_ms;
  auto service = std::shared_ptr<ShardRaftService>(new ShardRaftService(std::move(options)));
  service->purge_stale_spools();
  return service;
}

ShardRaftService::ShardRaftService(ShardRaftServiceOptions options) : options(std::move(options)) {}

void ShardRaftService::register_group(uint64_t shard_id, std::shared_ptr<RaftGroupHandle> group) {
  std::shared_ptr<RaftGroupHandle> replaced;
  std::lock_guard lock(mutex);
  replaced = std::exchange(groups[shard_id], std::move(group));
}

void ShardRaftService::unregister_group(uint64_t shard_id) {
  std::shared_ptr<RaftGroupHandle> removed;
  std::lock_guard lock(mutex);
  if (auto it = groups.find(shard_id); it != groups.end()) {
    removed = std::move(it->second);
    groups.erase(it);
  }
}

CallResult<std::shared_ptr<RaftGroupHandle>> ShardRaftService::node(uint64_t shard_id) const {
  std::lock_guard lock(mutex);
  auto it = groups.find(shard_id);
  if (it == groups.end()) {
    return std::unexpected(Status(StatusCode::NOT_FOUND, fmt::format("shard {} not hosted on this node", shard_id)));
  }
  return it->second;
}

CallResult<std::shared_ptr<RaftGroupHandle>> ShardRaftService::member_node(uint64_t shard_id, uint64_t sender) const {
  auto group = node(shard_id);
  if (!group) return group;
  if (!(*group)->is_member(sender)) {
    return std::unexpected(
        Status(StatusCode::PERMISSION_DENIED, fmt::format("node {} is not a member of shard {}", sender, shard_id)));
  }
  return group;
}

size_t ShardRaftService::purge_stale_spools() {
  if (options.spool_dir.empty()) return 0;
  auto names = options.fs->list_dir(options.spool_dir);
  if (!names) return 0;
  size_t removed = 0;
  for (const auto& name : *names) {
    if (!name.ends_with(".snapspool")) continue;
    if (options.fs->remove_file(options.spool_dir + "/" + name)) ++removed;
  }
  if (removed > 0) {
    QV_LOG_INFO(kLogTarget, "[ShardRaftService] removed {} stale snapshot spool file(s) from {}", removed,
                options.spool_dir);
  }
  return removed;
}

asio::awaitable<CallResult<v1::AppendEntriesResponse>> ShardRaftService::append_entries(CallContext&,
                                                                                        v1::AppendEntriesRequest request) {
  auto group = member_node(request.shard_id(), request.leader_id());
  if (!group) co_return std::unexpected(group.error());
  node::AppendEntriesRequest req{request.term(), request.leader_id(), request.prev_log_index(),
                                 request.prev_log_term(), request.leader_commit(), {}};
  req.entries.reserve(static_cast<size_t>(request.entries_size()));
  for (auto& e : *request.mutable_entries()) {
    req.entries.push_back(node::LogEntry{e.index(), e.term(), std::move(*e.mutable_data())});
  }
  auto reply = co_await handoff<node::AppendEntriesResponse>(**group, request.leader_id(), std::move(req));
  v1::AppendEntriesResponse out;
  out.set_term(reply.term);
  out.set_success(reply.success);
  out.set_conflict_term(reply.conflict_term);
  out.set_conflict_index(reply.conflict_index);
  co_return out;
}

asio::awaitable<CallResult<v1::RequestVoteResponse>> ShardRaftService::request_vote(CallContext&,
                                                                                    v1::RequestVoteRequest request) {
  auto group = member_node(request.shard_id(), request.candidate_id());
  if (!group) co_return std::unexpected(group.error());
  node::RequestVoteRequest req{request.term(), request.candidate_id(), request.last_log_index(),
                               request.last_log_term(), request.pre_vote()};
  auto reply = co_await handoff<node::RequestVoteResponse>(**group, request.candidate_id(), req);
  v1::RequestVoteResponse out;
  out.set_term(reply.term);
  out.set_vote_granted(reply.vote_granted);
  co_return out;
}

asio::awaitable<CallResult<v1::TimeoutNowResponse>> ShardRaftService::timeout_now(CallContext&,
                                                                                  v1::TimeoutNowRequest request) {
  auto group = member_node(request.shard_id(), request.leader_id());
  if (!group) co_return std::unexpected(group.error());
  node::TimeoutNowRequest req{request.term(), request.leader_id()};
  auto reply = co_await handoff<node::TimeoutNowResponse>(**group, request.leader_id(), req);
  v1::TimeoutNowResponse out;
  out.set_term(reply.term);
  out.set_accepted(reply.accepted);
  co_return out;
}

asio::awaitable<CallResult<v1::InstallSnapshotResponse>> ShardRaftService::install_snapshot(
    CallContext&, v1::InstallSnapshotRequest request) {
  auto group = member_node(request.shard_id(), request.leader_id());
  if (!group) co_return std::unexpected(group.error());
  InstallsInFlight raised((*group)->cells());
  InstallSnapshotCall call{request.term(),
                           request.leader_id(),
                           request.last_included_index(),
                           request.last_included_term(),
                           std::move(*request.mutable_data()),
                           request.state_verified(),
                           std::move(*request.mutable_verified_digest())};
  auto reply = co_await (*group)->install_snapshot(std::move(call));
  v1::InstallSnapshotResponse out;
  out.set_term(reply.term);
  out.set_installed(reply.installed);
  co_return out;
}

asio::awaitable<CallResult<v1::ShardStateDigestResponse>> ShardRaftService::shard_state_digest(
    CallContext&, v1::ShardStateDigestRequest request) {
  v1::ShardStateDigestResponse incomparable;
  if (request.algo() != 2) co_return incomparable;
  if (request.op_stream_only()) {
    auto group = member_node(request.shard_id(), request.leader_id());
    if (!group) co_return std::unexpected(group.error());
    auto digest = co_await ask<node::OpStreamDigestReply, node::OpStreamDigestMsg>(**group);
    if (!digest) co_return incomparable;
    v1::ShardStateDigestResponse out;
    out.set_comparable(true);
    out.set_op_available(true);
    out.set_last_applied(digest->applied_index);
    out.set_op_anchor(digest->anchor_index);
    out.set_op_digest(digest_bytes(digest->op_digest));
    out.set_op_covers(digest->covered_index);
    co_return out;
  }
  auto permit = options.limiter->try_acquire();
  if (!permit) co_return std::unexpected(Status(StatusCode::RESOURCE_EXHAUSTED, kLimitText));
  auto group = member_node(request.shard_id(), request.leader_id());
  if (!group) co_return std::unexpected(group.error());
  auto cells = (*group)->cells();
  uint64_t before = cells->applied_index.load();
  auto digest = co_await ask<node::StateDigestReply, node::StateDigestMsg>(**group);
  if (!digest) co_return incomparable;
  uint64_t after = cells->applied_index.load();
  v1::ShardStateDigestResponse out;
  out.set_start_key(digest->start_key);
  out.set_end_key(digest->end_key);
  if (digest->start_key != request.start_key() || digest->end_key != request.end_key()) {
    QV_LOG_WARN(kLogTarget,
                "[ShardRaftService] shard {} digest request scope mismatch: requester=[{}..{}] ours=[{}..{}] — replying "
                "incomparable; one side's scope is stale (missed split/merge event), the periodic scope reconciler "
                "should converge both within a minute",
                request.shard_id(), util::utf8_lossy(request.start_key()), util::utf8_lossy(request.end_key()),
                util::utf8_lossy(digest->start_key), util::utf8_lossy(digest->end_key));
    co_return out;
  }
  out.set_comparable(true);
  out.set_digest(digest_bytes(digest->digest));
  out.set_entry_count(digest->entry_count);
  out.set_last_applied(after == before ? after : std::numeric_limits<uint64_t>::max());
  co_return out;
}

std::optional<Status> ShardRaftService::disk_floor_refusal() {
  uint64_t floor = options.disk_floor.value_or(snapshot_disk_floor_bytes());
  if (floor == 0) return std::nullopt;
  auto free = options.free_bytes(options.spool_dir);
  if (!free || *free >= floor) return std::nullopt;
  std::string message = fmt::format(
      "inbound snapshot refused: {} bytes free on the spool volume is under the QUORVANE_SNAPSHOT_DISK_FLOOR_BYTES "
      "floor ({}); an install costs ~2x its payload before compaction reclaims the replaced range — free disk or "
      "lower the floor, sender retries after its resend cooldown",
      *free, floor);
  uint64_t now = options.wall_ms();
  uint64_t last = last_refusal_log_ms.load();
  uint64_t since = now > last ? now - last : 0;
  if (since > 29999 && last_refusal_log_ms.compare_exchange_strong(last, now)) {
    QV_LOG_WARN(kLogTarget, "[ShardRaftService] {}", message);
  }
  return Status(StatusCode::RESOURCE_EXHAUSTED, message);
}

asio::awaitable<CallResult<v1::InstallSnapshotResponse>> ShardRaftService::install_snapshot_stream(
    CallContext&, grpc::RequestStream<v1::InstallSnapshotChunk>& chunks) {
  auto permit = options.limiter->try_acquire();
  if (!permit) co_return std::unexpected(Status(StatusCode::RESOURCE_EXHAUSTED, kLimitText));
  if (auto refusal = disk_floor_refusal()) co_return std::unexpected(*refusal);
  const uint64_t cap = options.max_snapshot_bytes.value_or(util::env_u64("QUORVANE_SHARD_SNAPSHOT_MAX_BYTES", 2147483648));
  auto first = co_await chunks.read();
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return std::unexpected(Status(StatusCode::INVALID_ARGUMENT, "empty InstallSnapshot stream"));
  if ((*first)->payload_format() == 0) co_return co_await receive_image(std::move(**first), chunks, cap);
  co_return co_await receive_frames(std::move(**first), chunks, cap);
}

asio::awaitable<CallResult<v1::InstallSnapshotResponse>> ShardRaftService::receive_image(
    v1::InstallSnapshotChunk first, grpc::RequestStream<v1::InstallSnapshotChunk>& chunks, uint64_t cap) {
  InstallSnapshotCall call = header_of(first);
  call.data = std::move(*first.mutable_data());
  for (;;) {
    auto next = co_await chunks.read();
    if (!next) co_return std::unexpected(next.error());
    if (!*next) break;
    const std::string& data = (*next)->data();
    if (call.data.size() + data.size() > cap) {
      co_return std::unexpected(Status(StatusCode::RESOURCE_EXHAUSTED,
                                       fmt::format("streamed snapshot exceeds QUORVANE_SHARD_SNAPSHOT_MAX_BYTES ({})", cap)));
    }
    call.data.append(data);
  }
  auto group = member_node(first.shard_id(), first.leader_id());
  if (!group) co_return std::unexpected(group.error());
  auto reply = co_await (*group)->install_snapshot(std::move(call));
  v1::InstallSnapshotResponse out;
  out.set_term(reply.term);
  out.set_installed(reply.installed);
  co_return out;
}

// GCC 12 reports this coroutine's frame as freed with a mismatched operator
// delete; Asio allocates and frees frames with one matched pair (see
// ASIO_DISABLE_STD_ALIGNED_ALLOC), so the report is a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<CallResult<v1::InstallSnapshotResponse>> ShardRaftService::receive_frames(
    v1::InstallSnapshotChunk first, grpc::RequestStream<v1::InstallSnapshotChunk>& chunks, uint64_t cap) {
  auto group = member_node(first.shard_id(), first.leader_id());
  if (!group) co_return std::unexpected(group.error());
  InstallsInFlight raised((*group)->cells());
  const InstallSnapshotCall header = header_of(first);
  const uint64_t seq = spool_seq.fetch_add(1);
  const std::string path =
      fmt::format("{}/shard{}-leader{}-{}.snapspool", options.spool_dir, first.shard_id(), first.leader_id(), seq);
  auto fs = options.fs;
  auto& pool = *options.blocking;

  // Lambdas with captures are named before they are awaited: GCC 12 destroys
  // the captures of a temporary lambda inside a co_await expression twice.
  auto create = [fs, dir = options.spool_dir, path]() -> util::IoResult<std::unique_ptr<util::WritableFile>> {
    (void)fs->create_dirs(dir);  // a failure shows in the create below
    return fs->new_writable_file(path);
  };
  auto created = co_await pool.run(std::move(create));
  if (!created) {
    co_return std::unexpected(
        Status(StatusCode::INTERNAL, fmt::format("snapshot spool create failed: {}", created.error().message())));
  }
  std::shared_ptr<util::WritableFile> file = std::move(*created);
  // Removes the spool file on every path: a failed stream leaves nothing, and
  // after the hand-off the install has consumed it.
  SpoolRemover remover{fs, path};

  if (auto spooled = co_await spool_frames(std::move(first), chunks, cap, pool, file); !spooled) {
    co_return std::unexpected(spooled.error());
  }
  // Durable before the install takes it: the install may replace the shard's
  // state from this file.
  auto sync = [file]() -> util::IoStatus {
    if (auto f = file->flush(); !f) return f;
    if (auto s = file->sync(); !s) return s;
    return file->close();
  };
  auto synced = co_await pool.run(std::move(sync));
  if (!synced) {
    co_return std::unexpected(
        Status(StatusCode::INTERNAL, fmt::format("snapshot spool flush failed: {}", synced.error().message())));
  }
  auto reply = co_await (*group)->install_snapshot_spooled(header, path);
  v1::InstallSnapshotResponse out;
  out.set_term(reply.term);
  out.set_installed(reply.installed);
  co_return out;
}

#pragma GCC diagnostic pop

}  // namespace quorvane::network::raft_service
