#include "proto/fixture.h"

#include <gtest/gtest.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/support/slice.h>

#include "network/grpc/decode.h"
#include "network/grpc/encode.h"
#include "network/grpc/settings.h"

#include <stdexcept>

namespace quorvane::proto_test {

std::string hex_bytes(std::string_view hex) {
  std::string out;
  int pending = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<char>(pending * 16 + v));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

namespace {

namespace wire = ::quorvane::network::grpc;

// The bytes the servers and clients send: the project's own encoder.
std::string encode_sized(const google::protobuf::Message& m) {
  auto encoded = wire::encode_message(m, wire::kNoEncodeLimit);
  EXPECT_TRUE(encoded.has_value()) << (encoded ? "" : encoded.error().error_message());
  if (!encoded || encoded->Length() == 0) return {};
  ::grpc::Slice slice;
  EXPECT_TRUE(encoded->DumpToSingleSlice(&slice).ok());
  return std::string(reinterpret_cast<const char*>(slice.begin()), slice.size());
}

// What a peer decodes: the project's own decoder, with its wire check.
bool decode_into(const std::string& bytes, google::protobuf::Message& out) {
  auto decoded = wire::decode_message(std::string_view(bytes), out);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().error_message());
  return decoded.has_value();
}

std::string text_of(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.PrintToString(m, &out);
  return out;
}

}  // namespace

void expect_round_trip(const MessageFixture& f) {
  const std::string want = hex_bytes(f.hex);
  EXPECT_EQ(to_hex(encode_sized(*f.message)), to_hex(want)) << "encoding of " << f.name;

  std::unique_ptr<google::protobuf::Message> decoded(f.message->New());
  ASSERT_TRUE(decode_into(want, *decoded)) << "decoding of " << f.name;
  // A -0.0 without presence is not written, so it comes back as 0.0.
  std::unique_ptr<google::protobuf::Message> sent(f.message->New());
  sent->CopyFrom(*f.message);
  wire::clear_negative_zeros(*sent);
  EXPECT_EQ(text_of(*decoded), text_of(*sent)) << "decoded content of " << f.name;
  EXPECT_EQ(to_hex(encode_sized(*decoded)), to_hex(want)) << "re-encoding of " << f.name;
}

void expect_decodes(const DecodeFixture& f) {
  std::unique_ptr<google::protobuf::Message> decoded(f.expected->New());
  ASSERT_TRUE(decode_into(hex_bytes(f.input_hex), *decoded)) << "decoding of " << f.name;
  EXPECT_EQ(text_of(*decoded), text_of(*f.expected)) << "decoded content of " << f.name;
  EXPECT_EQ(to_hex(encode_sized(*decoded)), to_hex(hex_bytes(f.canonical_hex))) << "re-encoding of " << f.name;
}

}  // namespace quorvane::proto_test
