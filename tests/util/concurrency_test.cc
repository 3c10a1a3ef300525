// The concurrency kit: semaphore, broadcast, watch, one-shot, blocking pool,
// runtime and thread names. Each test drives coroutines on an io_context run
// by the test thread (or the Runtime's workers), so the interleavings are the
// ones written out in the test.
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include "util/blocking_pool.h"
#include "util/broadcast.h"
#include "util/error.h"
#include "util/oneshot.h"
#include "util/runtime.h"
#include "util/semaphore.h"
#include "util/thread_name.h"
#include "util/watch.h"

namespace quorvane::util {
namespace {

using asio::awaitable;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

void spawn(asio::io_context& io, awaitable<void> task) { asio::co_spawn(io, std::move(task), rethrow); }

// Spawns a coroutine lambda; co_spawn keeps the lambda (and its captures)
// alive until the coroutine ends.
template <typename F>
  requires std::is_invocable_r_v<awaitable<void>, F&>
void spawn(asio::io_context& io, F f) {
  asio::co_spawn(io, std::move(f), rethrow);
}

// Runs handlers until none is ready (without blocking on timers).
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(AsyncSemaphore, WaitersAreServedInOrderAndPermitsReturnOnDestruction) {
  asio::io_context io;
  auto sem = AsyncSemaphore::create(2);
  std::vector<std::string> log;
  std::optional<SemaphorePermit> big;
  spawn(io, [&]() -> awaitable<void> {
    auto p = co_await sem->acquire(2);
    log.push_back("first:2");
    big = std::move(p);
  });
  spawn(io, [&]() -> awaitable<void> {
    auto p = co_await sem->acquire(2);  // must wait for the first to give back
    log.push_back("second:2");
  });
  spawn(io, [&]() -> awaitable<void> {
    auto p = co_await sem->acquire(1);  // queued behind "second", not let past it
    log.push_back("third:1");
  });
  drain(io);
  ASSERT_EQ(log, (std::vector<std::string>{"first:2"}));
  EXPECT_EQ(sem->available(), 0u);
  EXPECT_FALSE(sem->try_acquire(1)) << "try_acquire must not overtake queued waiters";
  big.reset();  // returns 2 permits: "second" takes them, then gives them back
  drain(io);
  EXPECT_EQ(log, (std::vector<std::string>{"first:2", "second:2", "third:1"}));
  EXPECT_EQ(sem->available(), 2u);
}

TEST(AsyncSemaphore, CloseWakesWaitersWithoutPermit) {
  asio::io_context io;
  auto sem = AsyncSemaphore::create(0);
  std::optional<bool> got;
  spawn(io, [&]() -> awaitable<void> { got = (co_await sem->acquire(1)).has_value(); });
  drain(io);
  EXPECT_FALSE(got.has_value());
  sem->close();
  drain(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  EXPECT_TRUE(sem->is_closed());
  EXPECT_FALSE(sem->try_acquire(1));
}

TEST(AsyncSemaphore, PermitMoveAndExplicitRelease) {
  auto sem = AsyncSemaphore::create(3);
  auto a = sem->try_acquire(2);
  ASSERT_TRUE(a);
  EXPECT_EQ(sem->available(), 1u);
  SemaphorePermit moved = std::move(*a);
  a.reset();  // the moved-from permit holds nothing
  EXPECT_EQ(sem->available(), 1u);
  EXPECT_EQ(moved.count(), 2u);
  moved.release();
  EXPECT_EQ(sem->available(), 3u);
  moved.release();  // twice is harmless
  EXPECT_EQ(sem->available(), 3u);
  sem->add_permits(2);
  EXPECT_EQ(sem->available(), 5u);
}

TEST(AsyncSemaphore, PermitOutlivesOtherHandles) {
  auto sem = AsyncSemaphore::create(1);
  auto permit = sem->try_acquire(1);
  std::weak_ptr<AsyncSemaphore> weak = sem;
  sem.reset();
  EXPECT_FALSE(weak.expired()) << "the permit keeps its semaphore alive";
  permit.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(AsyncSemaphore, BoundsConcurrencyAcrossThreads) {
  Runtime rt(8, 1);
  auto sem = AsyncSemaphore::create(3);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(rt.executor(), [&]() -> awaitable<void> {
      auto p = co_await sem->acquire(1);
      int now = ++inside;
      int prev = peak.load();
      while (now > prev && !peak.compare_exchange_weak(prev, now)) {}
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
      co_await t.async_wait(asio::use_awaitable);
      --inside;
      ++done;
    }, asio::detached);
  }
  while (done.load() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem->available(), 3u);
}

TEST(Broadcast, EveryReceiverGetsEveryValueInOrder) {
  asio::io_context io;
  BroadcastSender<int> tx(8);
  auto r1 = tx.subscribe();
  auto r2 = tx.subscribe();
  std::vector<int> got1, got2;
  auto reader = [](BroadcastReceiver<int>& rx, std::vector<int>& out) -> awaitable<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) co_return;
      out.push_back(*v);
    }
  };
  spawn(io, reader(r1, got1));
  spawn(io, reader(r2, got2));
  drain(io);
  EXPECT_EQ(tx.send(1), 2u);
  EXPECT_EQ(tx.send(2), 2u);
  drain(io);
  EXPECT_EQ(tx.send(3), 2u);
  tx.close();
  drain(io);
  EXPECT_EQ(got1, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(got2, (std::vector<int>{1, 2, 3}));
}

TEST(Broadcast, SlowReceiverLearnsHowManyItLost) {
  BroadcastSender<int> tx(3);
  auto rx = tx.subscribe();
  for (int i = 1; i <= 7; ++i) tx.send(i);  // keeps 5, 6, 7
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), BroadcastError::lagged(4));
  std::vector<int> rest;
  for (auto v = rx.try_recv(); v; v = rx.try_recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{5, 6, 7}));
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterValuesAndClosedAfterDrain) {
  asio::io_context io;
  std::optional<BroadcastSender<std::string>> tx(std::in_place, 4);
  auto early = tx->subscribe();
  EXPECT_EQ(tx->send("a"), 1u);
  auto late = tx->subscribe();
  EXPECT_EQ(tx->send("b"), 2u);
  tx.reset();  // last sender gone: closed
  std::vector<std::string> got;
  std::optional<BroadcastError> end;
  spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto v = co_await late.recv();
      if (!v) {
        end = v.error();
        co_return;
      }
      got.push_back(*v);
    }
  });
  drain(io);
  EXPECT_EQ(got, (std::vector<std::string>{"b"}));
  EXPECT_EQ(end, BroadcastError::closed());
  EXPECT_EQ(*early.try_recv(), "a");
}

TEST(Broadcast, SendWithoutReceiversKeepsNothing) {
  BroadcastSender<int> tx(2);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.try_recv());
  EXPECT_FALSE(rx.is_closed());
  {
    auto other = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Watch, ChangedSeesNewestVersionAndEndsWhenSenderGoes) {
  asio::io_context io;
  std::optional<WatchSender<int>> tx(std::in_place, 10);
  auto rx = tx->subscribe();
  EXPECT_EQ(rx.borrow(), 10);
  EXPECT_FALSE(rx.has_changed());
  std::vector<int> seen;
  bool ended = false;
  spawn(io, [&]() -> awaitable<void> {
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    ended = true;
  });
  drain(io);
  EXPECT_TRUE(seen.empty());
  tx->send(11);
  tx->send(12);  // both before the receiver runs: only the newest is seen
  drain(io);
  EXPECT_EQ(seen, (std::vector<int>{12}));
  tx->send(13);
  drain(io);
  EXPECT_EQ(seen, (std::vector<int>{12, 13}));
  EXPECT_FALSE(ended);
  tx.reset();
  drain(io);
  EXPECT_TRUE(ended);
  EXPECT_EQ(rx.borrow(), 13) << "the last value stays readable";
}

TEST(Watch, VersionAndBorrowAndUpdate) {
  WatchSender<std::string> tx("a");
  auto rx = tx.subscribe();
  tx.send("b");
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.version(), 1u);
  EXPECT_EQ(rx.borrow_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
  auto copy = rx;  // copies share the value but keep their own "seen"
  tx.send("c");
  EXPECT_TRUE(copy.has_changed());
  EXPECT_EQ(copy.borrow_and_update(), "c");
  EXPECT_TRUE(rx.has_changed());
}

TEST(Oneshot, DeliversTheValueOnce) {
  asio::io_context io;
  auto [tx, rx] = make_oneshot<std::string>();
  std::optional<std::optional<std::string>> got;
  spawn(io, [&, r = std::move(rx)]() mutable -> awaitable<void> { got = co_await r.receive(); });
  drain(io);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(tx.send("reply"));
  EXPECT_FALSE(tx.send("again"));
  drain(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::optional<std::string>("reply"));
}

TEST(Oneshot, DroppedSenderCompletesReceiverEmpty) {
  asio::io_context io;
  std::optional<std::optional<int>> got;
  {
    auto [tx, rx] = make_oneshot<int>();
    spawn(io, [&, r = std::move(rx)]() mutable -> awaitable<void> { got = co_await r.receive(); });
    drain(io);
  }  // tx dropped unsent
  drain(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
}

TEST(Oneshot, SendAfterReceiverGoneFails) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(BlockingPool, RunReturnsResultOnCallerAndRethrows) {
  asio::io_context io;
  BlockingPool pool("qv-test-pool", 2);
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
  std::string error;
  spawn(io, [&]() -> awaitable<void> {
    value = co_await pool.run([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    resumed = std::this_thread::get_id();
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    co_await pool.run([] {});  // void jobs too
  });
  io.run();  // returns once the coroutine finished: the waits keep io busy
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, caller);
  EXPECT_EQ(resumed, caller);
  EXPECT_EQ(error, "disk gone");
}

TEST(BlockingPool, SpawnedJobFailuresAreContained) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool("qv-test-spawn", 1);
    pool.spawn("invariant", [] { QV_FATAL("broken on purpose"); });
    pool.spawn("exception", [] { throw std::runtime_error("boom"); });
    pool.spawn("fine", [&] { ++ran; });
  }  // destructor lets queued jobs finish
  EXPECT_EQ(ran.load(), 1);
}

TEST(BlockingPool, ThreadsCarryTheirNames) {
  asio::io_context io;
  BlockingPool pool("qv-names-pool-long", 1);
  std::string full;
  std::string os;
  spawn(io, [&]() -> awaitable<void> {
    co_await pool.run([&] {
      full = current_thread_name();
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      os = buf;
    });
  });
  io.run();
  EXPECT_EQ(full, "qv-names-pool-long-0");
  EXPECT_EQ(os, "qv-names-pool-l");
}

TEST(ThreadName, OsPrefixKeepsFifteenBytesWithoutSplittingCharacters) {
  struct Case {
    std::string name;
    std::string prefix;
  };
  const Case cases[] = {
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      // "é" is two bytes starting at byte 14: it must not be cut in half.
      {"abcdefghijklmn\xC3\xA9xyz", "abcdefghijklmn"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name_prefix(c.name), c.prefix) << c.name;
}

TEST(Runtime, BlockOnRunsOnWorkersAndPropagatesExceptions) {
  Runtime rt(2, 1);
  EXPECT_EQ(rt.worker_count(), 2u);
  std::string name = rt.block_on([]() -> awaitable<std::string> { co_return current_thread_name(); });
  EXPECT_TRUE(name == "qv-worker-0" || name == "qv-worker-1") << name;
  EXPECT_THROW(rt.block_on([]() -> awaitable<int> {
    throw std::logic_error("bad");
    co_return 0;
  }),
               std::logic_error);
  rt.shutdown();
  rt.shutdown();
}

}  // namespace
}  // namespace quorvane::util
