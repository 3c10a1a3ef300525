#include "raft/node/runner.h"

#include <chrono>
#include <deque>

#include <asio/post.hpp>

#include "raft/wal/raft_wal.h"
#include "util/log.h"

namespace quorvane::raft::node {

namespace {
constexpr const char* kTarget = "quorvane::raft::node";

void answer_closed(RaftInboxMsg& msg) {
  if (auto* p = std::get_if<ProposeMsg>(&msg)) {
    if (p->reply) p->reply(std::unexpected(std::string("raft node closed")));
  } else if (auto* t = std::get_if<TransferLeadershipMsg>(&msg)) {
    if (t->reply) t->reply(std::unexpected(std::string("raft node closed")));
  } else if (auto* p = std::get_if<PeerMsg>(&msg); p && p->reply) {
    p->reply(node_gone_reply(p->message.body));
  } else if (auto* r = std::get_if<ReadCommittedMsg>(&msg); r && r->reply) {
    r->reply(CommittedEntries{});
  } else if (auto* d = std::get_if<StateDigestMsg>(&msg); d && d->reply) {
    d->reply(std::nullopt);
  } else if (auto* d = std::get_if<OpStreamDigestMsg>(&msg); d && d->reply) {
    d->reply(std::nullopt);
  }
}

// The waiting side of one handoff: fulfilled by the first answer; when every
// copy of the reply function is dropped unanswered (the node discarded the
// message), the caller gets `gone` instead of a broken promise.
template <typename T>
class OneShot {
 public:
  explicit OneShot(T gone) : gone(std::move(gone)) {}
  ~OneShot() {
    if (!done) promise.set_value(std::move(gone));
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  std::future<T> future() { return promise.get_future(); }
  void set(T value) {
    if (done) return;
    done = true;
    promise.set_value(std::move(value));
  }

 private:
  std::promise<T> promise;
  T gone;
  bool done = false;
};

// A reply function and the future it fulfils.
template <typename T>
std::pair<std::function<void(T)>, std::future<T>> one_shot(T gone) {
  auto slot = std::make_shared<OneShot<T>>(std::move(gone));
  auto fut = slot->future();
  return {[slot](T value) { slot->set(std::move(value)); }, std::move(fut)};
}
}  // namespace

SystemEnvironment::SystemEnvironment(std::function<void(PeerMessage)> sender, std::string wal_dir,
                                     std::shared_ptr<util::BlockingPool> pool)
    : sender(std::move(sender)), wal_dir(std::move(wal_dir)), pool(std::move(pool)) {}

void SystemEnvironment::run_blocking(std::function<void()> job) {
  if (pool) {
    pool->spawn("raft-state-digest", std::move(job));
  } else {
    job();
  }
}

uint64_t SystemEnvironment::now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::optional<uint64_t> SystemEnvironment::disk_free_bytes() {
  if (wal_dir.empty()) return std::nullopt;
  return wal::cached_disk_free_bytes(wal_dir);
}

// Shared with the handlers queued on the strand, so that they never outlive
// what they touch.
struct RaftNodeRunner::Core : std::enable_shared_from_this<RaftNodeRunner::Core> {
  Core(asio::io_context& io, std::unique_ptr<RaftNode> n)
      : strand(asio::make_strand(io)), timer(strand), node(std::move(n)) {}

  // On the strand: runs iterations until the node has nothing ready, then
  // sleeps until its next deadline.
  // Moves every posted message into the node's inbox, so that an iteration
  // sees all of them (the one-member group commit drains up to 256 at once).
  void take_posted() {
    std::deque<RaftInboxMsg> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(posted);
      drain_scheduled = false;
    }
    for (auto& m : batch) node->enqueue(std::move(m));
  }

  void pump() {
    if (stopped) return;
    try {
      take_posted();
      while (node->run_once()) {
        if (node->closed()) return stop();
        take_posted();
      }
    } catch (const RaftFatal& e) {
      QV_LOG_ERROR(kTarget, "{}", e.what());
      {
        std::lock_guard lock(mu);
        fatal = e.what();
      }
      return stop();
    }
    uint64_t wake = node->next_wakeup_ms();
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(wake)));
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) self->pump();
    });
  }

  void stop() {
    if (stopped) return;
    std::deque<RaftInboxMsg> left;
    {
      std::lock_guard lock(mu);
      stopped = true;
      left.swap(posted);
    }
    timer.cancel();
    for (auto& m : left) node->enqueue(std::move(m));
    node->close();
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::unique_ptr<RaftNode> node;
  mutable std::mutex mu;
  bool stopped = false;  // written on the strand under mu
  std::deque<RaftInboxMsg> posted;  // under mu
  bool drain_scheduled = false;     // under mu
  std::optional<std::string> fatal;
};

RaftNodeRunner::RaftNodeRunner(asio::io_context& io, std::unique_ptr<RaftNode> node)
    : core(std::make_shared<Core>(io, std::move(node))), shared(core->node->cells()) {
  if (auto daemon = core->node->make_backpressure_daemon()) spawn_backpressure_daemon(io, std::move(daemon));
  asio::post(core->strand, [c = core] {
    c->node->start();
    c->pump();
  });
}

RaftNodeRunner::~RaftNodeRunner() { shutdown(); }

void RaftNodeRunner::post(RaftInboxMsg msg) {
  {
    std::lock_guard lock(core->mu);
    if (!core->stopped) {
      core->posted.push_back(std::move(msg));
      if (!core->drain_scheduled) {
        core->drain_scheduled = true;
        asio::post(core->strand, [c = core] { c->pump(); });
      }
      return;
    }
  }
  answer_closed(msg);
}

std::future<ProposalResult> RaftNodeRunner::propose(std::string data) {
  auto [reply, fut] = one_shot<ProposalResult>(std::unexpected(std::string("raft node closed")));
  post(ProposeMsg{std::move(data), std::move(reply)});
  return std::move(fut);
}

std::future<std::expected<void, std::string>> RaftNodeRunner::transfer_leadership(uint64_t target) {
  auto [reply, fut] = one_shot<std::expected<void, std::string>>(std::unexpected(std::string("raft node closed")));
  post(TransferLeadershipMsg{target, std::move(reply)});
  return std::move(fut);
}

std::future<CommittedEntries> RaftNodeRunner::read_committed(uint64_t from, uint64_t max) {
  auto [reply, fut] = one_shot<CommittedEntries>(CommittedEntries{});
  post(ReadCommittedMsg{from, max, std::move(reply)});
  return std::move(fut);
}

std::future<std::optional<StateDigestReply>> RaftNodeRunner::state_digest() {
  auto [reply, fut] = one_shot<std::optional<StateDigestReply>>(std::nullopt);
  post(StateDigestMsg{std::move(reply)});
  return std::move(fut);
}

std::future<std::optional<OpStreamDigestReply>> RaftNodeRunner::op_stream_digest() {
  auto [reply, fut] = one_shot<std::optional<OpStreamDigestReply>>(std::nullopt);
  post(OpStreamDigestMsg{std::move(reply)});
  return std::move(fut);
}

template <typename Response>
std::future<Response> RaftNodeRunner::call(uint64_t from, PeerBody request) {
  auto gone = node_gone_reply(request);
  auto [reply, fut] = one_shot<Response>(std::get<Response>(gone));
  uint64_t self = core->node->config().node_id;
  post(PeerMsg{{from, self, std::move(request)}, [reply = std::move(reply)](PeerBody body) {
                 if (auto* r = std::get_if<Response>(&body)) {
                   reply(std::move(*r));
                 } else {
                   reply(Response{});
                 }
               }});
  return std::move(fut);
}

std::future<AppendEntriesResponse> RaftNodeRunner::append_entries(uint64_t from, AppendEntriesRequest request) {
  return call<AppendEntriesResponse>(from, std::move(request));
}

std::future<RequestVoteResponse> RaftNodeRunner::request_vote(uint64_t from, RequestVoteRequest request) {
  return call<RequestVoteResponse>(from, std::move(request));
}

std::future<TimeoutNowResponse> RaftNodeRunner::timeout_now(uint64_t from, TimeoutNowRequest request) {
  return call<TimeoutNowResponse>(from, std::move(request));
}

// The feed's sender locks internally, and the node lives as long as the
// core, so subscribing need not go through the strand.
util::BroadcastReceiver<AppliedEntry> RaftNodeRunner::subscribe_committed() { return core->node->subscribe_committed(); }

void RaftNodeRunner::shutdown() {
  {
    std::lock_guard lock(core->mu);
    if (core->stopped) return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(core->strand, [c = core, &done] {
    c->stop();
    done.set_value();
  });
  fut.wait();
}

std::optional<std::string> RaftNodeRunner::fatal_error() const {
  std::lock_guard lock(core->mu);
  return core->fatal;
}

}  // namespace quorvane::raft::node
