#include "raft/transport/frame_channel.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

namespace quorvane::raft::transport {

std::shared_ptr<FrameChannel> FrameChannel::create(size_t capacity) {
  return std::shared_ptr<FrameChannel>(new FrameChannel(capacity));
}

bool FrameChannel::push(Item item) {
  std::unique_lock lock(mutex);
  room.wait(lock, [this] { return receiver_closed || items.size() < cap; });
  if (receiver_closed) return false;
  items.push_back(std::move(item));
  if (waiting && *waiting) {
    auto resume = std::move(**waiting);
    waiting->reset();
    waiting.reset();
    resume(Wait::Item);
  }
  return true;
}

bool FrameChannel::send(std::string frame) { return push(Item{std::move(frame), false}); }

bool FrameChannel::send_end() { return push(Item{{}, true}); }

void FrameChannel::finish() {
  std::lock_guard lock(mutex);
  exporter_done = true;
  if (waiting && *waiting) {
    auto resume = std::move(**waiting);
    waiting->reset();
    waiting.reset();
    resume(Wait::Closed);
  }
}

void FrameChannel::close() {
  {
    std::lock_guard lock(mutex);
    receiver_closed = true;
    items.clear();
  }
  room.notify_all();
}

asio::awaitable<FrameChannel::Received> FrameChannel::receive(std::chrono::milliseconds idle) {
  auto take = [this]() -> std::optional<Received> {
    if (!items.empty()) {
      Received r{Wait::Item, std::move(items.front())};
      items.pop_front();
      room.notify_all();
      return r;
    }
    if (exporter_done) return Received{Wait::Closed, {}};
    return std::nullopt;
  };
  {
    std::lock_guard lock(mutex);
    if (auto r = take()) co_return std::move(*r);
  }
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, idle);
  auto slot = std::make_shared<std::optional<util::Resume<Wait>>>();
  // Named before it is awaited: GCC 12 destroys the captures of a temporary
  // lambda inside a co_await expression twice.
  auto park = [this, timer, slot](util::Resume<Wait> resume) {
    {
      std::lock_guard lock(mutex);
      if (!items.empty()) return resume(Wait::Item);
      if (exporter_done) return resume(Wait::Closed);
      *slot = std::move(resume);
      waiting = slot;
    }
    timer->async_wait([this, slot, self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      std::lock_guard lock(mutex);
      if (!*slot) return;
      auto resume = std::move(**slot);
      slot->reset();
      if (waiting == slot) waiting.reset();
      resume(Wait::Idle);
    });
  };
  Wait woke = co_await util::suspend_until<Wait>(std::move(park));
  timer->cancel();
  if (woke == Wait::Idle) co_return Received{Wait::Idle, {}};
  std::lock_guard lock(mutex);
  if (auto r = take()) co_return std::move(*r);
  co_return Received{Wait::Closed, {}};
}

}  // namespace quorvane::raft::transport
