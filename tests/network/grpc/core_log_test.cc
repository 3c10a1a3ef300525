#include "network/grpc/core_log.h"

#include <string>

#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

namespace quorvane::network::grpc {
namespace {

TEST(CoreLog, GrpcCoreLinesReachTheProcessLogger) {
  grpc_init();  // gRPC core logs once it is initialised, as in any server or client
  route_grpc_core_logs();
  route_grpc_core_logs();  // a second call changes nothing
  ::testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "probe %d", 7);
  std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out, ::testing::HasSubstr("[ERROR] quorvane::network::grpc::core: probe 7 ("));
  EXPECT_EQ(out.find("probe 7"), out.rfind("probe 7"));  // once, not twice
  grpc_shutdown();
}

}  // namespace
}  // namespace quorvane::network::grpc
