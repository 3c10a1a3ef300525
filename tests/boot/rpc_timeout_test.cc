#include <gtest/gtest.h>

#include "boot/metadata_channel.h"

namespace quorvane::boot {
namespace {

// rpc_timeout is read once per process, so each case runs in a fresh child.
TEST(RpcTimeout, ReadOnceWithDefault) {
  // "threadsafe" re-executes the binary, so an earlier test in this process
  // that already read the setting does not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;  // nullptr: unset
    long long ms;
  };
  const Case cases[] = {{nullptr, 120000}, {"", 120000}, {"0", 120000}, {"abc", 120000}, {"1500", 1500}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          if (c.value) setenv("QUORVANE_RPC_TIMEOUT_MS", c.value, 1);
          else unsetenv("QUORVANE_RPC_TIMEOUT_MS");
          long long first = rpc_timeout().count();
          setenv("QUORVANE_RPC_TIMEOUT_MS", "7", 1);  // later changes have no effect
          std::exit(first == c.ms && rpc_timeout().count() == c.ms ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace quorvane::boot
