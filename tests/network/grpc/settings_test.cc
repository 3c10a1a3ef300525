#include "network/grpc/settings.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "network/grpc/internal_token.h"

namespace quorvane::network::grpc {
namespace {

TEST(MessageCap, ParseTable) {
  struct Case {
    std::optional<std::string_view> text;
    uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 67108864},
      {"0", 67108864},
      {"abc", 67108864},
      {"-5", 67108864},
      {"+", 67108864},
      {"", 67108864},
      {"12a", 67108864},
      {"99999999999999999999", 67108864},  // overflow
      {" 1048576 ", 1048576},
      {"\t1048576\n", 1048576},
      {"\xe3\x80\x80" "4096\xc2\xa0", 4096},  // ideographic space, no-break space
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "unset");
    EXPECT_EQ(parse_message_cap(c.text), c.expected);
  }
}

// The process-wide values are read once per process, so these tests run
// their checks in a child process of their own.
TEST(MessageCapDeathTest, ReadOnceFromTheEnvironment) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(kMessageCapVariable, " 4096 ", 1);
        bool first = grpc_message_cap() == 4096;
        setenv(kMessageCapVariable, "8192", 1);
        bool later = grpc_message_cap() == 4096;
        MessageLimits cluster = cluster_message_limits();
        bool limits = cluster.decode_limit == 4096 && cluster.encode_limit == 4096;
        std::exit(first && later && limits ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MessageCap, MetadataServiceKeepsTheDefaults) {
  MessageLimits defaults = default_message_limits();
  EXPECT_EQ(defaults.decode_limit, 4194304u);
  EXPECT_EQ(defaults.encode_limit, kNoEncodeLimit);
}

TEST(InternalTokenKeys, FromTheSecretSetting) {
  EXPECT_FALSE(internal_token_keys_from(std::nullopt).has_value());
  EXPECT_FALSE(internal_token_keys_from("").has_value());
  auto blank = internal_token_keys_from(" ");  // white space is not trimmed
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->secret, " ");
  auto keys = internal_token_keys_from("s3cret");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->secret, "s3cret");
  EXPECT_EQ(keys->lifetime, std::chrono::seconds(120));
}

TEST(InternalTokenKeysDeathTest, EmptySecretReadOnceGivesNoKeys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv(kInternalSecretVariable, "", 1);
        bool first = !internal_token_keys().has_value();
        setenv(kInternalSecretVariable, "later", 1);
        bool later = !internal_token_keys().has_value();
        std::exit(first && later ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(AttachInternalToken, MintFailuresBecomeInternal) {
  InternalTokenKeys keys{"k", std::chrono::seconds(120)};
  struct Case {
    const char* name;
    std::expected<std::string, std::string> minted;
    std::optional<std::string> text;  // nullopt: attached
  };
  const Case cases[] = {
      {"good token", std::string("eyJ.abc.def"), std::nullopt},
      {"control byte", std::string("abc\ndef"), "internal token not valid ASCII metadata"},
      {"non-ASCII", std::string("abc\xc3\xa9"), "internal token not valid ASCII metadata"},
      {"mint failed", std::unexpected(std::string("signing failed")), "signing failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::grpc::ClientContext context;
    auto result = attach_internal_token(context, keys, "node-1",
                                        [&](const InternalTokenKeys& k, std::string_view principal) {
                                          EXPECT_EQ(k.secret, "k");
                                          EXPECT_EQ(principal, "node-1");
                                          return c.minted;
                                        });
    ASSERT_EQ(result.has_value(), !c.text.has_value());
    if (!result) {
      EXPECT_EQ(result.error().error_code(), ::grpc::StatusCode::INTERNAL);
      EXPECT_EQ(result.error().error_message(), *c.text);
    }
  }
}

TEST(AttachInternalToken, WithoutKeysTheMinterIsNotCalled) {
  ::grpc::ClientContext context;
  bool called = false;
  auto result = attach_internal_token(context, std::nullopt, "node-1", [&](const InternalTokenKeys&, std::string_view) {
    called = true;
    return std::expected<std::string, std::string>("t");
  });
  EXPECT_TRUE(result.has_value());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace quorvane::network::grpc
