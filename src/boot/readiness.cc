#include "boot/readiness.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "util/host_port.h"
#include "util/log.h"

namespace quorvane::boot {
namespace {
constexpr const char* kTarget = "quorvane::boot::readiness";
}  // namespace

asio::awaitable<std::expected<void, BootError>> wait_for_port(std::string addr, std::string role,
                                                              ProbePolicy policy) {
  auto executor = co_await asio::this_coro::executor;
  auto hp = util::split_host_port(addr);
  for (int n = 1; n <= policy.attempts; ++n) {
    if (hp) {
      std::error_code ec;
      asio::ip::tcp::resolver resolver(executor);
      auto endpoints = co_await resolver.async_resolve(hp->host, std::to_string(hp->port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        asio::ip::tcp::socket socket(executor);
        co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) {
          QV_LOG_DEBUG(kTarget, "{} ready on {} after {} attempt(s)", role, addr, n);
          co_return std::expected<void, BootError>{};
        }
      }
    }
    asio::steady_timer pause(executor, policy.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return std::unexpected(BootError(fmt::format("{} did not become ready on {} within 60s", role, addr)));
}

}  // namespace quorvane::boot
