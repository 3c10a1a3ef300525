#include <string>

#include <gtest/gtest.h>

#include "util/host_port.h"

namespace quorvane::util {
namespace {

TEST(HostPort, Splitting) {
  struct Case {
    std::string addr;
    std::string host;
    int port;  // -1: error
  };
  const Case cases[] = {
      {"127.0.0.1:19091", "127.0.0.1", 19091}, {"[::1]:80", "::1", 80}, {"localhost:0", "localhost", 0},
      {":9", "", 9},  {"host:", "", -1}, {"host:+1", "host", 1}, {"host:65536", "", -1},
  };
  for (const auto& c : cases) {
    auto hp = split_host_port(c.addr);
    if (c.port < 0) {
      EXPECT_FALSE(hp) << c.addr;
      continue;
    }
    ASSERT_TRUE(hp) << c.addr;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
}

}  // namespace
}  // namespace quorvane::util
