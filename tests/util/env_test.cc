#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/env.h"
#include "util/error.h"

namespace quorvane::util {
namespace {

constexpr const char* kVar = "QV_TEST_ENV_READER";

// Sets (or unsets, for nullopt) the test variable for one case.
void set_var(const std::optional<std::string>& value) {
  if (value) {
    setenv(kVar, value->c_str(), 1);
  } else {
    unsetenv(kVar);
  }
}

struct NumberCase {
  std::optional<std::string> value;
  uint64_t u64;      // env_u64(default 42)
  uint64_t plain;    // env_u64_plain(default 42)
  uint16_t port;     // env_port(default 42)
};

TEST(EnvReaders, UnsignedDecimalForms) {
  const NumberCase cases[] = {
      {std::nullopt, 42, 42, 42},
      {"", 42, 42, 42},
      {"+5", 5, 5, 5},
      {"007", 7, 7, 7},
      {" 7 ", 42, 42, 42},
      {"7\n", 42, 42, 42},
      {"-5", 42, 42, 42},
      {"-0", 42, 42, 42},
      {"+", 42, 42, 42},
      {"-", 42, 42, 42},
      {"0x10", 42, 42, 42},
      {"abc", 42, 42, 42},
      {"1_000", 42, 42, 42},
      {"0", 42, 0, 0},
      {"65535", 65535, 65535, 65535},
      {"65536", 65536, 65536, 42},
      {"70000", 70000, 70000, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, 42},
      {"18446744073709551616", 42, 42, 42},
  };
  for (const auto& c : cases) {
    set_var(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(env_u64(kVar, 42), c.u64);
    EXPECT_EQ(env_u64_plain(kVar, 42), c.plain);
    EXPECT_EQ(env_port(kVar, 42), c.port);
  }
  unsetenv(kVar);
}

TEST(EnvReaders, ClampedReader) {
  struct Case {
    std::optional<std::string> value;
    uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 300000}, {"5", 10000}, {"999999999", 3600000}, {"0", 10000}, {"junk", 300000},
  };
  for (const auto& c : cases) {
    set_var(c.value);
    EXPECT_EQ(env_u64_clamped(kVar, 300000, 10000, 3600000), c.expected);
  }
  unsetenv(kVar);
  EXPECT_EQ(env_u64_clamped(kVar, 5, 10, 20), 10u) << "a default outside the range is clamped";
  try {
    (void)env_u64_clamped(kVar, 5, 20, 10);
    FAIL() << "min > max must be fatal";
  } catch (const InvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("min > max. min = 20, max = 10"), std::string::npos);
  }
}

TEST(EnvReaders, TruthyWords) {
  struct Case {
    std::optional<std::string> value;
    bool flag;
    bool bool_default_true;
  };
  const Case cases[] = {
      {std::nullopt, false, true}, {"  YES  ", true, true}, {"True", true, true},
      {"on", true, true},          {"ON", true, true},      {"1", true, true},
      {"y", false, false},         {"2", false, false},     {"enabled", false, false},
      {"", false, false},          {"no", false, false},    {"true.", false, false},
      {"\u00a0true\u3000", true, true},
  };
  for (const auto& c : cases) {
    set_var(c.value);
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(env_flag(kVar), c.flag);
    EXPECT_EQ(env_bool(kVar, true), c.bool_default_true);
  }
  unsetenv(kVar);
}

TEST(EnvReaders, InvalidUtf8IsAbsent) {
  setenv(kVar, "\xff\xfe", 1);
  EXPECT_EQ(env_u64(kVar, 9), 9u);
  EXPECT_TRUE(env_bool(kVar, true));
  unsetenv(kVar);
}

}  // namespace
}  // namespace quorvane::util
