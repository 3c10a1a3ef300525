#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "boot/gateway_config.h"
#include "boot/metadata_channel.h"

namespace quorvane::boot {
namespace {

const char* const kVars[] = {"GATEWAY_NO_AUTH", "GATEWAY_JWT_SECRET", "GATEWAY_ADDR",    "GATEWAY_META",
                             "GATEWAY_MGMT_ADDR", "GATEWAY_USERS",    "GATEWAY_UI_DIR", "GATEWAY_REDIS_ADDR"};

// Runs from_env with exactly the given GATEWAY_ variables set.
GatewayConfig config_with(const std::map<std::string, std::string>& vars) {
  for (const char* v : kVars) unsetenv(v);
  for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  GatewayConfig c = GatewayConfig::from_env();
  for (const char* v : kVars) unsetenv(v);
  return c;
}

TEST(GatewayConfig, AuthDecidesDefaultBindHost) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> secret;
    std::string grpc, mgmt, redis;
  };
  const Case cases[] = {
      {{}, std::nullopt, "127.0.0.1:9379", "127.0.0.1:9380", "127.0.0.1:6380"},
      {{{"GATEWAY_JWT_SECRET", "k"}}, "k", "0.0.0.0:9379", "0.0.0.0:9380", "0.0.0.0:6380"},
      {{{"GATEWAY_JWT_SECRET", ""}}, std::nullopt, "127.0.0.1:9379", "127.0.0.1:9380", "127.0.0.1:6380"},
      {{{"GATEWAY_NO_AUTH", "true"}, {"GATEWAY_JWT_SECRET", "k"}}, std::nullopt, "127.0.0.1:9379", "127.0.0.1:9380",
       "127.0.0.1:6380"},
      {{{"GATEWAY_NO_AUTH", "1"}, {"GATEWAY_JWT_SECRET", "k"}}, std::nullopt, "127.0.0.1:9379", "127.0.0.1:9380",
       "127.0.0.1:6380"},
      {{{"GATEWAY_NO_AUTH", "TRUE"}, {"GATEWAY_JWT_SECRET", "k"}}, "k", "0.0.0.0:9379", "0.0.0.0:9380",
       "0.0.0.0:6380"},
      {{{"GATEWAY_NO_AUTH", "yes"}, {"GATEWAY_JWT_SECRET", "k"}}, "k", "0.0.0.0:9379", "0.0.0.0:9380",
       "0.0.0.0:6380"},
      {{{"GATEWAY_ADDR", ""}}, std::nullopt, "", "127.0.0.1:9380", "127.0.0.1:6380"},
  };
  for (const auto& c : cases) {
    GatewayConfig g = config_with(c.vars);
    EXPECT_EQ(g.jwt_secret, c.secret);
    EXPECT_EQ(g.grpc_addr, c.grpc);
    EXPECT_EQ(g.mgmt_addr, c.mgmt);
    EXPECT_EQ(g.redis_addr, c.redis);
  }
}

TEST(GatewayConfig, ValuesTakenUnchanged) {
  GatewayConfig g = config_with({{"GATEWAY_META", " http://x:1 "},
                                 {"GATEWAY_USERS", "a:b:c"},
                                 {"GATEWAY_UI_DIR", "/srv/ui"},
                                 {"GATEWAY_REDIS_ADDR", "myhost:6380"}});
  EXPECT_EQ(g.meta_endpoint, " http://x:1 ");
  EXPECT_EQ(g.users, "a:b:c");
  EXPECT_EQ(g.ui_dir, "/srv/ui");
  EXPECT_EQ(g.redis_addr, "myhost:6380");
  GatewayConfig d = config_with({});
  EXPECT_EQ(d.meta_endpoint, "http://127.0.0.1:8379");
  EXPECT_EQ(d.users, "");
  EXPECT_FALSE(d.ui_dir.empty());
}

TEST(GatewayConfig, ExposureWarningListsReachableAddressesInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string listed;  // "" = no warning
  };
  const Case cases[] = {
      {{}, ""},
      {{{"GATEWAY_JWT_SECRET", "k"}}, ""},  // auth on: 0.0.0.0 is fine
      {{{"GATEWAY_ADDR", "0.0.0.0:9379"}}, "0.0.0.0:9379"},
      {{{"GATEWAY_ADDR", "10.0.0.5:9379"}, {"GATEWAY_REDIS_ADDR", "myhost:6380"}}, "10.0.0.5:9379, myhost:6380"},
      {{{"GATEWAY_ADDR", "localhost:9379"}, {"GATEWAY_MGMT_ADDR", "[::1]:9380"}, {"GATEWAY_REDIS_ADDR", "127.0.0.2:1"}},
       ""},
      {{{"GATEWAY_MGMT_ADDR", "LOCALHOST:9380"}, {"GATEWAY_REDIS_ADDR", "[::]:6380"}}, "LOCALHOST:9380, [::]:6380"},
  };
  for (const auto& c : cases) {
    GatewayConfig g = config_with(c.vars);
    std::string w = g.exposure_warning();
    if (c.listed.empty()) {
      EXPECT_EQ(w, "");
    } else {
      EXPECT_EQ(w, "[gateway] WARNING: auth is OFF (GATEWAY_JWT_SECRET unset) but listening on " + c.listed +
                       " \xE2\x80\x94 anyone on the network can read and write this database. Set "
                       "GATEWAY_JWT_SECRET, or bind 127.0.0.1.\n");
    }
  }
}

TEST(GatewayConfig, ExposedAddressTest) {
  struct Case {
    const char* addr;
    bool exposed;
  };
  const Case cases[] = {
      {"localhost:9379", false}, {"[::1]:9379", false},   {"127.0.0.2:9379", false}, {"127.255.0.1:1", false},
      {"LOCALHOST:9379", true},  {"[::]:9379", true},     {"0.0.0.0:9379", true},    {"10.1.2.3:80", true},
      {"example.com:1", true},   {"", true},              {"[[::1]]:5", false},      {"128.0.0.1:1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_exposed_address(c.addr), c.exposed) << c.addr;
}

TEST(MetadataChannel, EndpointParsing) {
  struct Case {
    std::string url;
    std::string target;  // "" = error
    std::string error;
    bool tls = false;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18379", "127.0.0.1:18379", ""},
      {"https://meta.example:443/", "meta.example:443", "", true},
      {"http://meta.example", "meta.example:80", ""},
      {"", "", "empty string"},
      {"127.0.0.1:18379", "", "invalid format"},
      {"ftp://x:1", "", "invalid scheme"},
      {"http://", "", "authority missing"},
      {"http://host:notaport", "", "invalid port"},
  };
  for (const auto& c : cases) {
    auto e = make_grpc_endpoint(c.url, std::chrono::milliseconds(5));
    if (c.target.empty()) {
      ASSERT_FALSE(e) << c.url;
      EXPECT_EQ(e.error(), c.error) << c.url;
      auto ch = connect_balanced_channel(c.url);
      ASSERT_FALSE(ch);
      EXPECT_EQ(ch.error(), c.error);
    } else {
      ASSERT_TRUE(e) << c.url;
      EXPECT_EQ(e->target, c.target);
      EXPECT_EQ(e->tls, c.tls);
      EXPECT_EQ(e->timeout, std::chrono::milliseconds(5));
    }
  }
}

TEST(MetadataChannel, FourLazyConnectionsUsedInTurn) {
  // Nothing listens there: building the channel must not fail.
  auto ch = connect_balanced_channel("http://127.0.0.1:1");
  ASSERT_TRUE(ch) << ch.error();
  EXPECT_EQ((*ch)->size(), 4u);
  auto a = (*ch)->pick();
  auto b = (*ch)->pick();
  (*ch)->pick();
  (*ch)->pick();
  EXPECT_NE(a, b);
  EXPECT_EQ((*ch)->pick(), a) << "the fifth pick wraps around";
  EXPECT_EQ(a->GetState(false), GRPC_CHANNEL_IDLE) << "no connection is opened up front";
}

TEST(MetadataChannel, CallsCarryTheClusterLimitsAndTheRequestTimeout) {
  auto ch = connect_balanced_channel("http://127.0.0.1:1");
  ASSERT_TRUE(ch) << ch.error();
  auto& client = (*ch)->client();
  EXPECT_EQ(client.limits().decode_limit, network::grpc::grpc_message_cap());
  EXPECT_EQ(client.limits().encode_limit, network::grpc::grpc_message_cap());
  ASSERT_TRUE(client.timeout().has_value());
  EXPECT_EQ(*client.timeout(), rpc_timeout());
  EXPECT_EQ(client.connections(), 4u);
}

}  // namespace
}  // namespace quorvane::boot
