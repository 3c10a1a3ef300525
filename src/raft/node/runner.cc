#include "raft/node/runner.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <asio/post.hpp>
#include <unistd.h>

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

namespace {
// The runner core whose loop this thread is running right now, if any.
thread_local const void* loop_of_this_thread = nullptr;
}  // namespace

std::shared_ptr<util::BlockingPool> raft_loop_pool() {
  // A process forked after the pool started has none of its threads, so it
  // makes a pool of its own. The parent's pool object is left alone (never
  // destroyed): joining threads that do not exist in this process would hang.
  static std::mutex mu;
  static std::shared_ptr<util::BlockingPool>* pool = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(mu);
  if (pool == nullptr || owner != ::getpid()) {
    pool = new std::shared_ptr<util::BlockingPool>(std::make_shared<util::BlockingPool>(
        "raft-loop", std::max<size_t>(16, 4 * static_cast<size_t>(std::thread::hardware_concurrency()))));
    owner = ::getpid();
  }
  return *pool;
}

// Shared with the pool jobs and the timer handlers, so that they never
// outlive what they touch.
//
// The loop runs as a serial job on the pool: schedule() starts one job
// unless one is running, in which case that job goes round once more. Every
// iteration holds run_mu, so a shutdown from another thread waits for at
// most the iteration under way.
struct RaftNodeRunner::Core : std::enable_shared_from_this<RaftNodeRunner::Core> {
  Core(asio::io_context& io, std::unique_ptr<RaftNode> n, std::shared_ptr<util::BlockingPool> p)
      : strand(asio::make_strand(io)), timer(strand), node(std::move(n)), pool(std::move(p)) {}

  // Any thread.
  void schedule() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      if (loop_running) {
        loop_again = true;
        return;
      }
      loop_running = true;
    }
    pool->spawn("raft-loop", [self = shared_from_this()] { self->loop(); });
  }

  void loop() {
    while (true) {
      {
        std::lock_guard run(run_mu);
        loop_of_this_thread = this;
        try {
          pump();
        } catch (const std::exception& e) {
          // Anything but RaftFatal is a broken invariant of the node: end it
          // like a fatal error rather than leave it scheduled forever.
          fail(e.what());
        } catch (...) {
          fail("unknown exception in the raft loop");
        }
        loop_of_this_thread = nullptr;
      }
      std::lock_guard lock(mu);
      if (!loop_again) {
        loop_running = false;
        return;
      }
      loop_again = false;
    }
  }

  // Moves every posted message into the node's inbox, so that an iteration
  // sees all of them (the one-member group commit drains up to 256 at once).
  void take_posted() {
    std::deque<RaftInboxMsg> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(posted);
    }
    for (auto& m : batch) node->enqueue(std::move(m));
  }

  // Under run_mu: runs iterations until the node has nothing ready, then
  // arms the timer at its next deadline.
  void pump() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
    }
    try {
      if (!started) {
        started = true;
        node->start();
      }
      take_posted();
      while (node->run_once()) {
        if (node->closed()) return stop();
        take_posted();
      }
    } catch (const RaftFatal& e) {
      return fail(e.what());
    }
    uint64_t wake = node->next_wakeup_ms();
    asio::post(strand, [self = shared_from_this(), wake] {
      if (self->is_stopped()) return;
      self->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::milliseconds(wake)));
      self->timer.async_wait([self](const std::error_code& ec) {
        if (!ec) self->schedule();
      });
    });
  }

  void fail(const std::string& what) {
    QV_LOG_ERROR(kTarget, "{}", what);
    {
      std::lock_guard lock(mu);
      fatal = what;
    }
    stop();
  }

  bool is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
  }

  // Under run_mu (or on the loop's own thread).
  void stop() {
    std::deque<RaftInboxMsg> left;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      left.swap(posted);
    }
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
    for (auto& m : left) node->enqueue(std::move(m));
    node->close();
  }

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // touched only on the strand
  std::unique_ptr<RaftNode> node;
  std::shared_ptr<util::BlockingPool> pool;
  std::mutex run_mu;  // held by every loop iteration and by an outside stop
  bool started = false;      // under run_mu
  mutable std::mutex mu;
  bool stopped = false;           // under mu
  bool loop_running = false;      // under mu
  bool loop_again = false;        // under mu
  std::deque<RaftInboxMsg> posted;  // under mu
  std::optional<std::string> fatal;
};

RaftNodeRunner::RaftNodeRunner(asio::io_context& io, std::unique_ptr<RaftNode> node,
                               std::shared_ptr<util::BlockingPool> loop_pool)
    : core(std::make_shared<Core>(io, std::move(node), loop_pool ? std::move(loop_pool) : raft_loop_pool())),
      shared(core->node->cells()) {
  if (auto daemon = core->node->make_backpressure_daemon()) spawn_backpressure_daemon(io, std::move(daemon));
  core->schedule();
}

RaftNodeRunner::~RaftNodeRunner() { shutdown(); }

void RaftNodeRunner::post(RaftInboxMsg msg) {
  bool queued = false;
  {
    std::lock_guard lock(core->mu);
    if (!core->stopped) {
      core->posted.push_back(std::move(msg));
      queued = true;
    }
  }
  if (queued) return core->schedule();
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
  if (core->is_stopped()) return;
  // A reply run by the loop that shuts the runner down: the loop is this
  // thread, stop right here.
  if (loop_of_this_thread == core.get()) return core->stop();
  // Otherwise wait for the iteration under way, if any, and stop inline: no
  // wait on the io_context, which may no longer run.
  std::lock_guard run(core->run_mu);
  core->stop();
}

std::optional<std::string> RaftNodeRunner::fatal_error() const {
  std::lock_guard lock(core->mu);
  return core->fatal;
}

}  // namespace quorvane::raft::node
