// ShardRaftService: the data node's RaftService. It keeps the hosted groups
// by shard id and hands each inbound call to the right group's node.
//
// Refusals before the node sees a call: NotFound "shard {} not hosted on this
// node" for a shard that is not registered; PermissionDenied "node {} is not a
// member of shard {}" for a sender (leader_id / candidate_id) that is not a
// member of the group it addresses. The internal-token check runs earlier,
// in the service table's interceptor. Raft refusals (stale term, log
// mismatch, a refused vote) travel inside successful responses.
//
// InstallSnapshotStream: admission by the process-wide inbound-snapshot
// limiter (QUORVANE_SNAPSHOT_RECV_CONCURRENCY) and the spool volume's free
// space (QUORVANE_SNAPSHOT_DISK_FLOOR_BYTES) before any chunk is read; the
// stream's total is capped by QUORVANE_SHARD_SNAPSHOT_MAX_BYTES. The image form
// is assembled in memory; the frame form is spooled to
// "<spool_dir>/shard{}-leader{}-{}.snapspool", must end with an eof chunk, is
// synced to disk before the hand-off and deleted after the install, whatever
// its outcome; a stream that is cut, cancelled or refused installs nothing and
// leaves no file. Stale spool files of an earlier run are purged when the
// service is created.
//
// Thread safety: every member may be called concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/raft_service/raft_group.h"
#include "network/raft_service/raft_service_table.h"
#include "util/blocking_pool.h"
#include "util/fs.h"
#include "util/semaphore.h"

namespace quorvane::network::raft_service {

inline constexpr const char* kLogTarget = "quorvane::network::shard_raft_service";

// The process-wide inbound-snapshot limiter: QUORVANE_SNAPSHOT_RECV_CONCURRENCY
// permits (unset, unparsable or 0: 2), created on first use.
std::shared_ptr<util::AsyncSemaphore> snapshot_recv_limiter();
// QUORVANE_SNAPSHOT_DISK_FLOOR_BYTES, read once: trimmed decimal with an
// optional "+"; unset or unparsable gives 4294967296; 0 turns the floor off.
uint64_t snapshot_disk_floor_bytes();
uint64_t parse_disk_floor(std::optional<std::string_view> text);

struct ShardRaftServiceOptions {
  // The data node's "snapshot-spool" directory.
  std::string spool_dir;
  std::shared_ptr<util::FileSystem> fs;  // the operating system's by default
  // Runs file work off the runtime's workers; required.
  util::BlockingPool* blocking = nullptr;
  // Defaults: the process-wide limiter and floor, the cached free-space probe
  // and QUORVANE_SHARD_SNAPSHOT_MAX_BYTES read per stream.
  std::shared_ptr<util::AsyncSemaphore> limiter;
  std::optional<uint64_t> disk_floor;
  std::function<std::optional<uint64_t>(const std::string&)> free_bytes;
  std::optional<uint64_t> max_snapshot_bytes;
  // Wall-clock milliseconds (the refusal-log window); the system clock by default.
  std::function<uint64_t()> wall_ms;
};

class ShardRaftService final : public RaftServiceHandler, public std::enable_shared_from_this<ShardRaftService> {
 public:
  static std::shared_ptr<ShardRaftService> create(ShardRaftServiceOptions options);

  void register_group(uint64_t shard_id, std::shared_ptr<RaftGroupHandle> group);
  void unregister_group(uint64_t shard_id);
  CallResult<std::shared_ptr<RaftGroupHandle>> node(uint64_t shard_id) const;

  // Deletes every "*.snapspool" file in the spool directory; the number removed.
  size_t purge_stale_spools();
  // The next spool sequence number (tests).
  uint64_t next_spool_seq() const { return spool_seq.load(); }
  const std::string& spool_dir() const { return options.spool_dir; }

  asio::awaitable<CallResult<v1::AppendEntriesResponse>> append_entries(CallContext& call,
                                                                        v1::AppendEntriesRequest request) override;
  asio::awaitable<CallResult<v1::RequestVoteResponse>> request_vote(CallContext& call,
                                                                    v1::RequestVoteRequest request) override;
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot(CallContext& call,
                                                                            v1::InstallSnapshotRequest request) override;
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> install_snapshot_stream(
      CallContext& call, grpc::RequestStream<v1::InstallSnapshotChunk>& chunks) override;
  asio::awaitable<CallResult<v1::TimeoutNowResponse>> timeout_now(CallContext& call,
                                                                  v1::TimeoutNowRequest request) override;
  asio::awaitable<CallResult<v1::ShardStateDigestResponse>> shard_state_digest(
      CallContext& call, v1::ShardStateDigestRequest request) override;

 private:
  explicit ShardRaftService(ShardRaftServiceOptions options);
  // The group of `shard_id`, refusing a sender that is not one of its members.
  CallResult<std::shared_ptr<RaftGroupHandle>> member_node(uint64_t shard_id, uint64_t sender) const;
  std::optional<::grpc::Status> disk_floor_refusal();
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> receive_image(v1::InstallSnapshotChunk first,
                                                                         grpc::RequestStream<v1::InstallSnapshotChunk>& chunks,
                                                                         uint64_t cap);
  asio::awaitable<CallResult<v1::InstallSnapshotResponse>> receive_frames(v1::InstallSnapshotChunk first,
                                                                          grpc::RequestStream<v1::InstallSnapshotChunk>& chunks,
                                                                          uint64_t cap);

  const ShardRaftServiceOptions options;
  mutable std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<RaftGroupHandle>> groups;
  std::atomic<uint64_t> spool_seq{0};
};

// The refusal-log window of disk-floor refusals is process-wide.
inline std::atomic<uint64_t> last_refusal_log_ms{0};

}  // namespace quorvane::network::raft_service
