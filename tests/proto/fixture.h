// Byte fixtures for protobuf messages: a message built in code, the exact
// bytes it must encode to (written out as hex in the test), and the check that
// the bytes decode back to the same message.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace quorvane::proto_test {

// "0a 04 50 4f" -> the four bytes; blanks are ignored. Throws on bad input.
std::string hex_bytes(std::string_view hex);

// The bytes as lower-case hex pairs separated by blanks.
std::string to_hex(std::string_view bytes);

struct MessageFixture {
  std::string name;
  std::shared_ptr<const google::protobuf::Message> message;
  std::string hex;
};

template <typename M>
MessageFixture fixture(std::string name, std::function<void(M&)> fill, std::string hex) {
  auto message = std::make_shared<M>();
  fill(*message);
  return MessageFixture{std::move(name), std::move(message), std::move(hex)};
}

// A decode fixture: non-canonical bytes (repeated scalars, unpacked lists,
// over-long varints, unknown fields) that must decode to `expected`, which
// re-encodes to `canonical_hex`.
struct DecodeFixture {
  std::string name;
  std::string input_hex;
  std::shared_ptr<const google::protobuf::Message> expected;
  std::string canonical_hex;
};

template <typename M>
DecodeFixture decode_fixture(std::string name, std::string input_hex, std::function<void(M&)> fill,
                             std::string canonical_hex) {
  auto message = std::make_shared<M>();
  fill(*message);
  return DecodeFixture{std::move(name), std::move(input_hex), std::move(message), std::move(canonical_hex)};
}

// Encodes the fixture's message and compares with its bytes, then decodes the
// bytes into a fresh message of the same type and compares both the content
// and the re-encoding. Reports failures through GoogleTest.
void expect_round_trip(const MessageFixture& f);
void expect_decodes(const DecodeFixture& f);

inline std::ostream& operator<<(std::ostream& os, const MessageFixture& f) { return os << f.name; }
inline std::ostream& operator<<(std::ostream& os, const DecodeFixture& f) { return os << f.name; }

// Test-name printer for parameterised fixture tables.
struct FixtureName {
  template <typename P>
  std::string operator()(const P& info) const { return info.param.name; }
};

}  // namespace quorvane::proto_test
