// The asynchronous runtime of the process: one io_context run by a set of
// named worker threads, plus a pool for blocking work. There is one runtime
// per process, created by the entry point and passed by reference; it is not
// a global.
//
// Tasks are C++20 coroutines (asio::awaitable) spawned on executor().
// block_on() runs one coroutine to completion while the calling thread waits.
// shutdown() stops the workers and destroys every task still suspended
// (their coroutine frames unwind), then lets queued blocking jobs finish.
//
// Thread safety: every member may be called from any thread except
// shutdown(), which must not be called from a worker thread.
#pragma once

#include <future>
#include <memory>
#include <type_traits>
#include <optional>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "util/blocking_pool.h"

namespace quorvane::util {

class Runtime {
 public:
  // worker_threads 0 means one per logical processor.
  explicit Runtime(size_t worker_threads = 0, size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io; }
  asio::io_context::executor_type executor() { return io.get_executor(); }
  BlockingPool& blocking() { return blocking_pool; }
  size_t worker_count() const { return workers.size(); }

  // Runs the coroutine on the runtime and waits for it; returns its result or
  // rethrows its exception.
  template <typename T>
  T block_on(asio::awaitable<T> task) {
    return block_on([task = std::move(task)]() mutable { return std::move(task); });
  }
  // The same for a function returning the coroutine: the function object
  // (a lambda and its captures) is kept alive until the coroutine ends.
  template <typename F>
    requires std::is_invocable_v<F&>
  auto block_on(F f) {
    using T = typename std::invoke_result_t<F&>::value_type;
    // A plain completion handler (not asio::use_future, whose handler runs on
    // asio's hidden system thread pool) completes on a worker of this runtime.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(io, std::move(f), [promise](std::exception_ptr e) {
        if (e) promise->set_exception(e);
        else promise->set_value();
      });
    } else {
      asio::co_spawn(io, std::move(f), [promise](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(value));
      });
    }
    return future.get();
  }

  void shutdown();

 private:
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  BlockingPool blocking_pool;
  bool stopped = false;
};

}  // namespace quorvane::util
