#include "network/grpc/core_log.h"

#include <mutex>

#include <grpc/support/log.h>

#include "util/log.h"

namespace quorvane::network::grpc {

namespace {
void forward_core_log(gpr_log_func_args* args) {
  util::LogLevel level = util::LogLevel::Info;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      level = util::LogLevel::Debug;
      break;
    case GPR_LOG_SEVERITY_INFO:
      level = util::LogLevel::Info;
      break;
    case GPR_LOG_SEVERITY_ERROR:
      level = util::LogLevel::Error;
      break;
  }
  if (!util::log_enabled(level, kCoreLogTarget)) return;
  util::log_write(level, kCoreLogTarget,
                  fmt::format("{} ({}:{})", args->message != nullptr ? args->message : "",
                              args->file != nullptr ? args->file : "?", args->line));
}
}  // namespace

void route_grpc_core_logs() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&forward_core_log); });
}

}  // namespace quorvane::network::grpc
