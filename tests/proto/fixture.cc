#include "proto/fixture.h"

#include <gtest/gtest.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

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

// Deterministic encoding, so that map entries come out in key order.
std::string encode_sized(const google::protobuf::Message& m) {
  std::string out;
  m.ByteSizeLong();  // fills the cached sizes that SerializeWithCachedSizes reads
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeWithCachedSizes(&coded);
  }
  return out;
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
  ASSERT_TRUE(decoded->ParseFromString(want)) << "decoding of " << f.name;
  EXPECT_EQ(text_of(*decoded), text_of(*f.message)) << "decoded content of " << f.name;
  EXPECT_EQ(to_hex(encode_sized(*decoded)), to_hex(want)) << "re-encoding of " << f.name;
}

void expect_decodes(const DecodeFixture& f) {
  std::unique_ptr<google::protobuf::Message> decoded(f.expected->New());
  ASSERT_TRUE(decoded->ParseFromString(hex_bytes(f.input_hex))) << "decoding of " << f.name;
  decoded->DiscardUnknownFields();
  EXPECT_EQ(text_of(*decoded), text_of(*f.expected)) << "decoded content of " << f.name;
  EXPECT_EQ(to_hex(encode_sized(*decoded)), to_hex(hex_bytes(f.canonical_hex))) << "re-encoding of " << f.name;
}

}  // namespace quorvane::proto_test
