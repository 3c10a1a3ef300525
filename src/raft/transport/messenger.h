// RaftMessenger: the node's outbound messages (RaftEnvironment::send) carried
// by a RaftTransport, with the replies handed back to the node's inbox.
//
// send() is called on the node's loop and never blocks: each request becomes
// a call on the runtime, and its answer (or nothing, when the call failed)
// comes back as a PeerMsg from the peer. AppendEntries answers carry the last
// index the request covered, so the leader can advance the peer's match index.
//
// A dead or slow peer cannot grow memory without bound: at most
// `max_inflight_appends` AppendEntries calls (each holding at most one batch
// of entries) are outstanding per peer, and after a failed call the peer is
// backed off (doubling from `backoff_min_ms` to `backoff_max_ms`, reset by the
// next success); appends for a peer that is full or backed off are dropped and
// counted. Dropping is safe: the leader re-sends from the peer's next index on
// its next heartbeat tick. Votes and TimeoutNow are never dropped this way.
//
// Snapshot catch-up: with a SnapshotSource, an append for a peer whose next
// index lies at or below the source's floor (entries the leader no longer
// ships from its log) starts one snapshot transfer to that peer instead, in
// the source's form (an image, or frames streamed from its exporter); its
// end reaches the node as a SnapshotResultMsg.
//
// A link filter (fault layer) may drop messages between two nodes, in both
// directions, to partition a cluster in tests.
//
// Thread safety: send() from any thread; the state is under one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>

#include "raft/node/messages.h"
#include "raft/transport/frame_channel.h"
#include "raft/transport/raft_transport.h"

namespace quorvane::raft::transport {

// What a leader sends a peer that needs entries it no longer ships.
struct OutboundSnapshot {
  uint64_t index = 0;
  uint64_t term = 0;
  // The image form: the snapshot as one byte image.
  std::shared_ptr<const std::string> image;
  // The frame form (used when set): writes the snapshot's frames into the
  // channel and then the end-of-export marker (or gives up without it), then
  // calls finish(). Runs on a thread of its own.
  std::function<void(std::shared_ptr<FrameChannel>)> export_frames;
};

// The leader's snapshots, as its state machine provides them.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Entries at or below this index are not shipped from the log.
  virtual uint64_t floor() const = 0;
  // The snapshot to send now; nullopt when there is none. Called on the
  // runtime's workers, so it must not block: it hands out an image already
  // held in memory, or an exporter that does the heavy work on its own thread.
  virtual std::optional<OutboundSnapshot> snapshot() = 0;
};

struct MessengerOptions {
  size_t max_inflight_appends = 8;
  uint64_t backoff_min_ms = 10;
  uint64_t backoff_max_ms = 1000;
  // Room of the exporter's frame channel.
  size_t frame_channel_items = 4;
  // Monotonic milliseconds; the steady clock by default.
  std::function<uint64_t()> now_ms;
};

struct PeerTraffic {
  uint64_t inflight_appends = 0;
  uint64_t max_inflight_seen = 0;
  uint64_t dropped_appends = 0;
  uint64_t failed_calls = 0;
  uint64_t snapshots_started = 0;
  uint64_t snapshots_succeeded = 0;
  std::string last_error;
};

class RaftMessenger : public std::enable_shared_from_this<RaftMessenger> {
 public:
  using Inbox = std::function<void(node::RaftInboxMsg)>;
  // (from, to) -> false to drop the message.
  using LinkFilter = std::function<bool(uint64_t from, uint64_t to)>;

  static std::shared_ptr<RaftMessenger> create(std::shared_ptr<RaftTransport> transport,
                                               asio::any_io_executor executor, MessengerOptions options = {});

  // Where answers go (the node's runner); set before the node starts.
  void attach(Inbox inbox);
  // Stops handing answers to the inbox (the node is going away).
  void detach();
  void set_snapshot_source(std::shared_ptr<SnapshotSource> source);
  void set_link_filter(LinkFilter filter);

  // RaftEnvironment::send.
  void send(node::PeerMessage message);

  PeerTraffic traffic(uint64_t peer) const;
  const std::shared_ptr<RaftTransport>& raft_transport() const { return transport; }

 private:
  RaftMessenger(std::shared_ptr<RaftTransport> transport, asio::any_io_executor executor, MessengerOptions options);

  struct Peer {
    PeerTraffic traffic;
    uint64_t backoff_ms = 0;
    uint64_t backoff_until = 0;
    bool snapshot_running = false;
  };
  uint64_t now();
  bool link_up(uint64_t from, uint64_t to) const;
  void deliver(node::RaftInboxMsg msg);
  void call_failed(uint64_t peer, const std::string& error);
  void call_succeeded(uint64_t peer);
  void send_append(uint64_t peer, node::AppendEntriesRequest request);
  void start_snapshot(uint64_t peer, uint64_t term);

  const std::shared_ptr<RaftTransport> transport;
  const asio::any_io_executor executor;
  const MessengerOptions options;
  mutable std::mutex mutex;
  Inbox inbox;
  std::shared_ptr<SnapshotSource> snapshots;
  LinkFilter filter;
  std::map<uint64_t, Peer> peers;
};

}  // namespace quorvane::raft::transport
