#include "util/blocking_pool.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/error.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace quorvane::util {

namespace {
constexpr const char* kTarget = "quorvane::util::blocking_pool";
}

BlockingPool::BlockingPool(std::string name, size_t count) : name(std::move(name)) {
  work.emplace(context.get_executor());
  count = std::max<size_t>(count, 1);
  threads.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([this, i] {
      set_current_thread_name(fmt::format("{}-{}", this->name, i));
      context.run();
    });
  }
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
  if (!work) return;
  work.reset();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::spawn(std::string job_name, std::function<void()> job) {
  if (!work) {
    QV_LOG_WARN(kTarget, "[{}] job {} refused: the pool is shut down", name, job_name);
    return;
  }
  asio::post(context, [this, job_name = std::move(job_name), job = std::move(job)] {
    try {
      job();
    } catch (const InvariantViolation& e) {
      QV_LOG_ERROR(kTarget, "[{}] job {} failed on a broken invariant: {}", name, job_name, e.what());
    } catch (const std::exception& e) {
      QV_LOG_ERROR(kTarget, "[{}] job {} failed: {}", name, job_name, e.what());
    }
  });
}

}  // namespace quorvane::util
