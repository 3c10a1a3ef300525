// The internal token of node-to-node calls: when it is attached, what it is
// minted for, and the message-size setting those calls use.
#include "network/grpc_service/node_token.h"
#include "auth/jwt.h"

#include <gtest/gtest.h>
#include <grpcpp/test/client_context_test_peer.h>

#include "network/grpc/settings.h"

namespace quorvane::network::grpc_service {
namespace {

using grpc::InternalTokenKeys;

std::multimap<std::string, std::string> sent(::grpc::ClientContext& context) {
  return ::grpc::testing::ClientContextTestPeer(&context).GetSendInitialMetadata();
}

TEST(NodeToken, AttachedPerCallWithTheAction) {
  const std::optional<InternalTokenKeys> keys = InternalTokenKeys{"secret", std::chrono::seconds(120)};
  int mints = 0;
  std::vector<InternalAction> actions;
  NodeTokenMinter mint = [&](const InternalTokenKeys& k, InternalAction action) -> std::expected<std::string, std::string> {
    EXPECT_EQ(k.secret, "secret");
    actions.push_back(action);
    return "tok-" + std::to_string(++mints);
  };
  ::grpc::ClientContext write_call, read_call;
  ASSERT_TRUE(attach_node_token(write_call, keys, InternalAction::Put, mint));
  ASSERT_TRUE(attach_node_token(read_call, keys, InternalAction::Get, mint));
  EXPECT_EQ(sent(write_call), (std::multimap<std::string, std::string>{{"x-quorvane-internal-token", "tok-1"}}));
  EXPECT_EQ(sent(read_call), (std::multimap<std::string, std::string>{{"x-quorvane-internal-token", "tok-2"}}))
      << "every call mints its own token";
  EXPECT_EQ(actions, (std::vector<InternalAction>{InternalAction::Put, InternalAction::Get}));
  EXPECT_EQ(static_cast<int>(InternalAction::Put), 0);
  EXPECT_EQ(static_cast<int>(InternalAction::Get), 1);
}

TEST(NodeToken, TheSystemMinterSignsANodeTokenForTheAction) {
  const InternalTokenKeys keys{"secret", std::chrono::seconds(120)};
  for (auto action : {InternalAction::Put, InternalAction::Get}) {
    ::grpc::ClientContext context;
    ASSERT_TRUE(attach_node_token(context, keys, action, system_node_token_minter()));
    auto headers = sent(context);
    ASSERT_EQ(headers.count("x-quorvane-internal-token"), 1u);
    auto claims = auth::decode_internal_claims(keys, headers.find("x-quorvane-internal-token")->second);
    ASSERT_TRUE(claims.has_value()) << claims.error().display();
    EXPECT_EQ(static_cast<int>(claims->act), static_cast<int>(action));
    EXPECT_TRUE(claims->adm);
    EXPECT_EQ(claims->ns, "");
    EXPECT_FALSE(auth::decode_internal_claims({"another", std::chrono::seconds(120)},
                                              headers.find("x-quorvane-internal-token")->second)
                     .has_value());
  }
}

TEST(NodeToken, WithoutASecretNoHeaderAndNoMint) {
  bool minted = false;
  ::grpc::ClientContext context;
  auto r = attach_node_token(context, std::nullopt, InternalAction::Get,
                             [&](const InternalTokenKeys&, InternalAction) -> std::expected<std::string, std::string> {
                               minted = true;
                               return "t";
                             });
  ASSERT_TRUE(r);
  EXPECT_FALSE(minted);
  EXPECT_TRUE(sent(context).empty());
}

TEST(NodeToken, FailuresNeverCarryTheToken) {
  const std::optional<InternalTokenKeys> keys = InternalTokenKeys{"secret", std::chrono::seconds(120)};
  struct Case {
    const char* name;
    std::expected<std::string, std::string> minted;
    const char* message;
  };
  const Case cases[] = {
      {"mint failed", std::unexpected(std::string("key rejected")), "internal token mint failed: key rejected"},
      {"line feed", std::string("secret-token\n"), "internal token not valid ASCII metadata"},
      {"delete byte", std::string("secret-token\x7f"), "internal token not valid ASCII metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::ClientContext context;
    auto r = attach_node_token(context, keys, InternalAction::Put,
                               [&](const InternalTokenKeys&, InternalAction) { return c.minted; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), ::grpc::StatusCode::INTERNAL);
    EXPECT_EQ(r.error().error_message(), c.message);
    EXPECT_EQ(r.error().error_message().find("secret-token"), std::string::npos);
    EXPECT_TRUE(sent(context).empty());
  }
}

// The message-size cap of node-to-node channels.
TEST(NodeToken, MessageCapSettingTable) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t expected;
  };
  const Case cases[] = {
      {" 1048576 ", 1048576},
      {"+1048576", 1048576},
      {"-1", 67108864},
      {"+", 67108864},
      {"0", 67108864},
      {"1e6", 67108864},
      {"18446744073709551616", 67108864},  // one above the largest u64
      {std::nullopt, 67108864},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "unset");
    EXPECT_EQ(grpc::parse_message_cap(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quorvane::network::grpc_service
