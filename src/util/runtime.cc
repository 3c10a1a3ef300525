#include "util/runtime.h"

#include <fmt/format.h>

#include "util/thread_name.h"

namespace quorvane::util {

Runtime::Runtime(size_t worker_threads, size_t blocking_threads)
    : blocking_pool("qv-blocking", blocking_threads) {
  if (worker_threads == 0) worker_threads = std::max(1u, std::thread::hardware_concurrency());
  work.emplace(io.get_executor());
  workers.reserve(worker_threads);
  for (size_t i = 0; i < worker_threads; ++i) {
    workers.emplace_back([this, i] {
      set_current_thread_name(fmt::format("qv-worker-{}", i));
      io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (stopped) return;
  stopped = true;
  work.reset();
  io.stop();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  blocking_pool.shutdown();
}

}  // namespace quorvane::util
