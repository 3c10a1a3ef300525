// A pool of named threads for blocking work (file I/O, compression, waits on
// condition variables) that must not run on the asynchronous runtime's
// workers.
//
//   int n = co_await pool.run([&] { return count_lines(path); });
//   pool.spawn("flush", [&] { flush_memtable(); });
//
// run() resumes the calling coroutine on its own executor with the result,
// or rethrows what the function threw. spawn() is fire-and-forget: a job that
// throws (a broken invariant or any other exception) is logged with its job
// name and the pool carries on with the next job.
//
// Thread safety: run() and spawn() may be called from any thread. The
// destructor lets queued jobs finish, then joins the threads.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "util/async_wait.h"

namespace quorvane::util {

class BlockingPool {
 public:
  // Starts `threads` threads (at least one) named "{name}-{index}".
  BlockingPool(std::string name, size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  template <typename F>
  asio::awaitable<std::invoke_result_t<F>> run(F f);

  void spawn(std::string job_name, std::function<void()> job);

  // Lets queued jobs finish and joins the threads; later jobs are refused
  // (spawn drops them, run throws). Idempotent.
  void shutdown();

  size_t thread_count() const { return threads.size(); }

 private:
  template <typename R>
  struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr error;
  };

  std::string name;
  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

template <typename F>
asio::awaitable<std::invoke_result_t<F>> BlockingPool::run(F f) {
  using R = std::invoke_result_t<F>;
  if (!work) throw std::runtime_error(name + " blocking pool is shut down");
  auto outcome = co_await suspend_until<Outcome<R>>([this, &f](Resume<Outcome<R>> resume) {
    asio::post(context, [f = std::move(f), resume = std::move(resume)]() mutable {
      Outcome<R> out;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          out.value.emplace();
        } else {
          out.value.emplace(f());
        }
      } catch (...) {
        out.error = std::current_exception();
      }
      resume(std::move(out));
    });
  });
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

}  // namespace quorvane::util
