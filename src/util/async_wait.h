// The suspension point shared by the concurrency kit (semaphore, broadcast,
// watch, one-shot): a coroutine parks itself by handing a copyable Resume
// callback to a registry, and whoever completes the wait calls it once with
// the result. The coroutine then continues on its own executor (never inside
// the caller of Resume), and its executor counts as busy while it waits.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane::util {

// Completes one parked wait with a value. Call at most once; calling it from
// any thread, also while holding the lock of the structure that stored it, is
// safe because the continuation is posted.
template <typename T>
using Resume = std::function<void(T)>;

// Parks the calling coroutine: register_wait(resume) must store resume (or
// call it at once) and is run while the coroutine is suspended.
template <typename T, typename Register>
asio::awaitable<T> suspend_until(Register register_wait) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, Register reg) {
        using Handler = std::decay_t<decltype(handler)>;
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<Handler>(std::move(handler));
        reg(Resume<T>([shared, executor](T value) mutable {
          asio::post(executor, [shared, value = std::move(value)]() mutable {
            (*shared)(std::move(value));
          });
        }));
      },
      asio::use_awaitable, std::move(register_wait));
}

}  // namespace quorvane::util
