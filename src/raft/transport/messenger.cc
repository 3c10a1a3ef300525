#include "raft/transport/messenger.h"

#include <chrono>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/raft.pb.h"
#include "util/log.h"

namespace quorvane::raft::transport {

namespace {
uint64_t steady_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
}  // namespace

std::shared_ptr<RaftMessenger> RaftMessenger::create(std::shared_ptr<RaftTransport> transport,
                                                     asio::any_io_executor executor, MessengerOptions options) {
  return std::shared_ptr<RaftMessenger>(new RaftMessenger(std::move(transport), std::move(executor), std::move(options)));
}

RaftMessenger::RaftMessenger(std::shared_ptr<RaftTransport> transport, asio::any_io_executor executor,
                             MessengerOptions options)
    : transport(std::move(transport)), executor(std::move(executor)), options(std::move(options)) {}

void RaftMessenger::attach(Inbox target) {
  std::lock_guard lock(mutex);
  inbox = std::move(target);
}

void RaftMessenger::detach() {
  std::lock_guard lock(mutex);
  inbox = nullptr;
}

void RaftMessenger::set_snapshot_source(std::shared_ptr<SnapshotSource> source) {
  std::lock_guard lock(mutex);
  snapshots = std::move(source);
}

void RaftMessenger::set_link_filter(LinkFilter f) {
  std::lock_guard lock(mutex);
  filter = std::move(f);
}

uint64_t RaftMessenger::now() { return options.now_ms ? options.now_ms() : steady_ms(); }

bool RaftMessenger::link_up(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mutex);
  return !filter || filter(from, to);
}

PeerTraffic RaftMessenger::traffic(uint64_t peer) const {
  std::lock_guard lock(mutex);
  auto it = peers.find(peer);
  return it == peers.end() ? PeerTraffic{} : it->second.traffic;
}

void RaftMessenger::deliver(node::RaftInboxMsg msg) {
  Inbox target;
  {
    std::lock_guard lock(mutex);
    target = inbox;
  }
  if (target) target(std::move(msg));
}

void RaftMessenger::call_failed(uint64_t peer, const std::string& error) {
  std::lock_guard lock(mutex);
  Peer& p = peers[peer];
  ++p.traffic.failed_calls;
  p.traffic.last_error = error;
  p.backoff_ms = p.backoff_ms == 0 ? options.backoff_min_ms : std::min(p.backoff_ms * 2, options.backoff_max_ms);
  p.backoff_until = now() + p.backoff_ms;
}

void RaftMessenger::call_succeeded(uint64_t peer) {
  std::lock_guard lock(mutex);
  Peer& p = peers[peer];
  p.backoff_ms = 0;
  p.backoff_until = 0;
}

void RaftMessenger::send(node::PeerMessage message) {
  const uint64_t self = message.from;
  const uint64_t peer = message.to;
  if (!link_up(self, peer)) return;
  auto me = shared_from_this();
  if (auto* append = std::get_if<node::AppendEntriesRequest>(&message.body)) {
    std::shared_ptr<SnapshotSource> source;
    {
      std::lock_guard lock(mutex);
      source = snapshots;
    }
    if (source && append->prev_log_index < source->floor()) {
      start_snapshot(peer, append->term);
      return;
    }
    send_append(peer, std::move(*append));
    return;
  }
  if (auto* vote = std::get_if<node::RequestVoteRequest>(&message.body)) {
    asio::co_spawn(
        executor,
        [me, self, peer, request = *vote]() -> asio::awaitable<void> {
          auto reply = co_await me->transport->request_vote(peer, request);
          if (!reply) {
            me->call_failed(peer, reply.error());
            co_return;
          }
          me->call_succeeded(peer);
          if (me->link_up(peer, self)) me->deliver(node::PeerMsg{{peer, self, *reply}, nullptr});
        },
        asio::detached);
    return;
  }
  if (auto* timeout = std::get_if<node::TimeoutNowRequest>(&message.body)) {
    asio::co_spawn(
        executor,
        [me, peer, request = *timeout]() -> asio::awaitable<void> {
          auto reply = co_await me->transport->timeout_now(peer, request);
          if (!reply) {
            QV_LOG_WARN(kLogTarget, "[raft {}] TimeoutNow to peer {} failed: {}", me->transport->shard_id(), peer,
                        reply.error());
            me->call_failed(peer, reply.error());
          } else if (!reply->accepted) {
            QV_LOG_INFO(kLogTarget, "[raft {}] peer {} refused TimeoutNow (term {})", me->transport->shard_id(), peer,
                        reply->term);
          }
        },
        asio::detached);
    return;
  }
  // Answers to inbound calls travel back on the calls themselves.
}

void RaftMessenger::send_append(uint64_t peer, node::AppendEntriesRequest request) {
  {
    std::lock_guard lock(mutex);
    Peer& p = peers[peer];
    if (p.traffic.inflight_appends >= options.max_inflight_appends || now() < p.backoff_until) {
      ++p.traffic.dropped_appends;
      return;
    }
    ++p.traffic.inflight_appends;
    p.traffic.max_inflight_seen = std::max(p.traffic.max_inflight_seen, p.traffic.inflight_appends);
  }
  const uint64_t self = request.leader_id;
  const uint64_t last = request.entries.empty() ? request.prev_log_index : request.entries.back().index;
  // The request's seq stays on this side of the wire; the answer carries it
  // back so the leader resends only after its newest request's answer.
  const uint64_t seq = request.seq;
  asio::co_spawn(
      executor,
      [me = shared_from_this(), self, peer, last, seq, request = std::move(request)]() -> asio::awaitable<void> {
        auto reply = co_await me->transport->append_entries(peer, request);
        {
          std::lock_guard lock(me->mutex);
          --me->peers[peer].traffic.inflight_appends;
        }
        if (!reply) {
          me->call_failed(peer, reply.error());
          co_return;
        }
        me->call_succeeded(peer);
        if (!me->link_up(peer, self)) co_return;
        node::AppendEntriesResponse answer{reply->term(), reply->success(), reply->conflict_term(),
                                           reply->conflict_index(), last, seq};
        me->deliver(node::PeerMsg{{peer, self, answer}, nullptr});
      },
      asio::detached);
}

void RaftMessenger::start_snapshot(uint64_t peer, uint64_t term) {
  std::shared_ptr<SnapshotSource> source;
  {
    std::lock_guard lock(mutex);
    Peer& p = peers[peer];
    if (p.snapshot_running || now() < p.backoff_until) return;
    p.snapshot_running = true;
    ++p.traffic.snapshots_started;
    source = snapshots;
  }
  asio::co_spawn(
      executor,
      [me = shared_from_this(), source, peer, term]() -> asio::awaitable<void> {
        std::optional<OutboundSnapshot> snap = source->snapshot();
        bool success = false;
        uint64_t reply_term = term;
        uint64_t index = snap ? snap->index : 0;
        std::string error = "no snapshot available";
        if (snap) {
          SnapshotHeader header{term, me->transport->node_id(), snap->index, snap->term};
          RaftTransport::Result<InstallOutcome> outcome = std::unexpected(std::string());
          if (snap->export_frames) {
            auto channel = FrameChannel::create(me->options.frame_channel_items);
            std::thread([channel, exporter = snap->export_frames] { exporter(channel); }).detach();
            outcome = co_await me->transport->install_snapshot_frames(peer, header, channel);
          } else {
            std::string no_digest;
            outcome = co_await me->transport->install_snapshot(peer, header, snap->image, false, no_digest);
          }
          if (outcome) {
            success = outcome->installed;
            reply_term = std::max(term, outcome->term);
            error = success ? "" : "peer declined the snapshot";
          } else {
            error = outcome.error();
          }
        }
        {
          std::lock_guard lock(me->mutex);
          Peer& p = me->peers[peer];
          p.snapshot_running = false;
          if (success) ++p.traffic.snapshots_succeeded;
        }
        if (success) {
          me->call_succeeded(peer);
        } else {
          QV_LOG_WARN(kLogTarget, "[raft {}] snapshot to peer {} failed: {}", me->transport->shard_id(), peer, error);
          me->call_failed(peer, error);
        }
        me->deliver(node::SnapshotResultMsg{peer, reply_term, success, index});
      },
      asio::detached);
}

}  // namespace quorvane::raft::transport
