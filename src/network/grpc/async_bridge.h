// Awaiting a callback-style completion from an Asio coroutine.
//
// await_callback<T>(start) suspends the coroutine, calls start(done) and
// resumes the coroutine on its own executor once done(value) has been called,
// from any thread (typically a gRPC callback thread, which is never blocked).
// The resumption is dispatched: it runs in place only where the coroutine's
// executor allows it (a server call's executor inside that call's reaction,
// see CallExecutor), and is posted everywhere else. `done` must be called
// exactly once. The wait is not cancellable: it is used for gRPC operations,
// which always complete.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/dispatch.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvane::network::grpc {

template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        std::function<void(T)> done = [shared](T value) {
          auto executor = asio::get_associated_executor(*shared);
          asio::dispatch(executor,
                         [shared, value = std::move(value)]() mutable { std::move(*shared)(std::move(value)); });
        };
        start(std::move(done));
      },
      asio::use_awaitable);
}

}  // namespace quorvane::network::grpc
