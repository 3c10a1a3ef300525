#include "util/semaphore.h"

#include <utility>

namespace quorvane::util {

SemaphorePermit::SemaphorePermit(std::shared_ptr<AsyncSemaphore> owner, size_t count)
    : owner(std::move(owner)), count_held(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept
    : owner(std::move(other.owner)), count_held(std::exchange(other.count_held, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    owner = std::move(other.owner);
    count_held = std::exchange(other.count_held, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  if (owner && count_held > 0) owner->give_back(count_held);
  owner.reset();
  count_held = 0;
}

std::shared_ptr<AsyncSemaphore> AsyncSemaphore::create(size_t permits) {
  return std::shared_ptr<AsyncSemaphore>(new AsyncSemaphore(permits));
}

AsyncSemaphore::AsyncSemaphore(size_t permits) : permits(permits) {}

AsyncSemaphore::~AsyncSemaphore() {
  // Only reachable with no permit outstanding; wake anyone still queued.
  for (auto& w : waiters) w.resume(false);
}

asio::awaitable<std::optional<SemaphorePermit>> AsyncSemaphore::acquire(size_t n) {
  if (n == 0) co_return SemaphorePermit(shared_from_this(), 0);
  if (auto permit = try_acquire(n)) co_return permit;
  // Only a weak handle is held while parked, so that a semaphore dropped by
  // everyone else is destroyed (waking its waiters) instead of kept alive by
  // its own queue.
  std::weak_ptr<AsyncSemaphore> weak = weak_from_this();
  bool granted = co_await suspend_until<bool>([this, n](Resume<bool> resume) {
    std::lock_guard lock(mutex);
    if (closed) {
      resume(false);
    } else if (waiters.empty() && permits >= n) {
      permits -= n;
      resume(true);
    } else {
      waiters.push_back(Waiter{n, std::move(resume)});
    }
  });
  auto self = weak.lock();
  if (!granted || !self) co_return std::nullopt;
  co_return SemaphorePermit(std::move(self), n);
}

std::optional<SemaphorePermit> AsyncSemaphore::try_acquire(size_t n) {
  std::lock_guard lock(mutex);
  if (closed || !waiters.empty() || permits < n) return std::nullopt;
  permits -= n;
  return SemaphorePermit(shared_from_this(), n);
}

void AsyncSemaphore::add_permits(size_t n) { give_back(n); }

void AsyncSemaphore::give_back(size_t n) {
  std::lock_guard lock(mutex);
  permits += n;
  grant_waiters_locked();
}

void AsyncSemaphore::grant_waiters_locked() {
  while (!waiters.empty() && waiters.front().wanted <= permits) {
    permits -= waiters.front().wanted;
    waiters.front().resume(true);
    waiters.pop_front();
  }
}

void AsyncSemaphore::close() {
  std::deque<Waiter> woken;
  {
    std::lock_guard lock(mutex);
    closed = true;
    woken.swap(waiters);
  }
  for (auto& w : woken) w.resume(false);
}

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(mutex);
  return permits;
}

bool AsyncSemaphore::is_closed() const {
  std::lock_guard lock(mutex);
  return closed;
}

}  // namespace quorvane::util
