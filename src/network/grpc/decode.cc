#include "network/grpc/decode.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "util/text.h"

namespace quorvane::network::grpc {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

enum WireType : uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

std::string_view wire_type_name(uint32_t wire_type) {
  static constexpr std::string_view names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return names[wire_type];
}

DecodeError error(std::string description) { return DecodeError{std::move(description), {}}; }

// The wire type a field of this type is written with (packed runs aside).
uint32_t natural_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kSixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// The name a field carries in error texts: a oneof member is named by its oneof.
const std::string& stack_field_name(const FieldDescriptor& field) {
  const auto* oneof = field.real_containing_oneof();
  return oneof != nullptr ? oneof->name() : field.name();
}

// One pass over a buffer. Nested messages are not cut out as sub-slices: a
// field that runs past its message's end is read from the enclosing bytes and
// then caught by the length check of that message ("delimited length
// exceeded"); one that runs past the whole buffer is a "buffer underflow".
class WireChecker {
 public:
  explicit WireChecker(std::string_view bytes)
      : p(reinterpret_cast<const uint8_t*>(bytes.data())), end(p + bytes.size()) {}

  std::optional<DecodeError> check_top(const Descriptor& type, uint32_t budget) {
    return check_fields(type, 0, budget);
  }

  // What the parse that follows a successful check needs to know.
  bool saw_unknown_field = false;
  bool saw_map = false;

 private:
  const uint8_t* p;
  const uint8_t* end;

  // Fields are usually numbered 1..n in declaration order, so the field at
  // index tag - 1 is tried before the descriptor's lookup table.
  static const FieldDescriptor* find_field(const Descriptor& type, uint32_t tag) {
    if (tag >= 1 && tag <= static_cast<uint32_t>(type.field_count())) {
      const FieldDescriptor* guess = type.field(static_cast<int>(tag - 1));
      if (guess->number() == static_cast<int>(tag)) return guess;
    }
    return type.FindFieldByNumber(static_cast<int>(tag));
  }

  size_t remaining() const { return static_cast<size_t>(end - p); }

  std::optional<DecodeError> read_varint(uint64_t& value) {
    value = 0;
    for (int i = 0; i < 10; ++i) {
      if (p == end) return error("invalid varint");
      uint8_t byte = *p++;
      if (i == 9 && byte > 1) return error("invalid varint");
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return std::nullopt;
    }
    return error("invalid varint");
  }

  std::optional<DecodeError> read_key(uint32_t& tag, uint32_t& wire_type) {
    uint64_t key = 0;
    if (auto e = read_varint(key)) return e;
    if (key > 0xffffffffULL) return error(fmt::format("invalid key value: {}", key));
    wire_type = static_cast<uint32_t>(key & 7);
    if (wire_type > kThirtyTwoBit) return error(fmt::format("invalid wire type value: {}", wire_type));
    tag = static_cast<uint32_t>(key >> 3);
    if (tag == 0) return error("invalid tag value: 0");
    return std::nullopt;
  }

  std::optional<DecodeError> advance(uint64_t count) {
    if (count > remaining()) return error("buffer underflow");
    p += count;
    return std::nullopt;
  }

  // Reads a length prefix; `limit` becomes the remaining count at the run's end.
  std::optional<DecodeError> open_delimited(size_t& limit) {
    uint64_t length = 0;
    if (auto e = read_varint(length)) return e;
    if (length > remaining()) return error("buffer underflow");
    limit = remaining() - static_cast<size_t>(length);
    return std::nullopt;
  }

  std::optional<DecodeError> close_delimited(size_t limit) {
    if (remaining() != limit) return error("delimited length exceeded");
    return std::nullopt;
  }

  static std::optional<DecodeError> wire_type_mismatch(uint32_t actual, uint32_t expected) {
    return error(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                             wire_type_name(expected)));
  }

  std::optional<DecodeError> check_fields(const Descriptor& type, size_t limit, uint32_t budget) {
    while (remaining() > limit) {
      uint32_t tag = 0;
      uint32_t wire_type = 0;
      if (auto e = read_key(tag, wire_type)) return e;
      const FieldDescriptor* field = find_field(type, tag);
      if (field == nullptr) {
        saw_unknown_field = true;
        if (auto e = skip_field(wire_type, tag, budget)) return e;
        continue;
      }
      if (auto e = check_field(*field, wire_type, budget)) {
        e->stack.emplace_back(type.name(), stack_field_name(*field));
        return e;
      }
    }
    return std::nullopt;
  }

  std::optional<DecodeError> check_field(const FieldDescriptor& field, uint32_t wire_type,
                                         uint32_t budget) {
    if (field.is_map()) return check_map_entry(field, wire_type, budget);
    uint32_t expected = natural_wire_type(field);
    if (field.is_repeated() && expected != kLengthDelimited && wire_type == kLengthDelimited) {
      return check_packed(field, expected);
    }
    return check_value(field, wire_type, budget);
  }

  // One value of a singular or unpacked field.
  std::optional<DecodeError> check_value(const FieldDescriptor& field, uint32_t wire_type,
                                         uint32_t budget) {
    uint32_t expected = natural_wire_type(field);
    if (wire_type != expected) return wire_type_mismatch(wire_type, expected);
    switch (field.type()) {
      case FieldDescriptor::TYPE_MESSAGE:
        return check_nested(*field.message_type(), budget);
      case FieldDescriptor::TYPE_STRING: {
        size_t limit = 0;
        if (auto e = open_delimited(limit)) return e;
        std::string_view text(reinterpret_cast<const char*>(p), remaining() - limit);
        if (!util::is_valid_utf8(text)) return error("invalid string value: data is not UTF-8 encoded");
        p += text.size();
        return std::nullopt;
      }
      case FieldDescriptor::TYPE_BYTES: {
        size_t limit = 0;
        if (auto e = open_delimited(limit)) return e;
        p = end - limit;
        return std::nullopt;
      }
      case FieldDescriptor::TYPE_GROUP:
        return skip_group(static_cast<uint32_t>(field.number()), budget);
      default:
        return check_scalar(expected);
    }
  }

  std::optional<DecodeError> check_scalar(uint32_t wire_type) {
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        return read_varint(ignored);
      }
      case kSixtyFourBit:
        return advance(8);
      default:
        return advance(4);
    }
  }

  std::optional<DecodeError> check_packed(const FieldDescriptor& field, uint32_t element_wire_type) {
    size_t limit = 0;
    if (auto e = open_delimited(limit)) return e;
    while (remaining() > limit) {
      if (auto e = check_scalar(element_wire_type)) return e;
    }
    return close_delimited(limit);
  }

  std::optional<DecodeError> check_nested(const Descriptor& type, uint32_t budget) {
    if (budget == 0) return error("recursion limit reached");
    size_t limit = 0;
    if (auto e = open_delimited(limit)) return e;
    if (auto e = check_fields(type, limit, budget - 1)) return e;
    return close_delimited(limit);
  }

  // A map entry is read as a key (1) and a value (2) without a message level
  // of its own: it costs no depth and adds no stack pair.
  std::optional<DecodeError> check_map_entry(const FieldDescriptor& field, uint32_t wire_type,
                                             uint32_t budget) {
    if (wire_type != kLengthDelimited) return wire_type_mismatch(wire_type, kLengthDelimited);
    saw_map = true;
    const Descriptor& entry = *field.message_type();
    size_t limit = 0;
    if (auto e = open_delimited(limit)) return e;
    while (remaining() > limit) {
      uint32_t tag = 0;
      uint32_t inner_wire_type = 0;
      if (auto e = read_key(tag, inner_wire_type)) return e;
      const FieldDescriptor* part = (tag == 1 || tag == 2) ? entry.FindFieldByNumber(static_cast<int>(tag)) : nullptr;
      if (part == nullptr) {
        saw_unknown_field = true;
        if (auto e = skip_field(inner_wire_type, tag, budget)) return e;
        continue;
      }
      if (auto e = check_value(*part, inner_wire_type, budget)) return e;
    }
    return close_delimited(limit);
  }

  std::optional<DecodeError> skip_field(uint32_t wire_type, uint32_t tag, uint32_t budget) {
    switch (wire_type) {
      case kVarint: {
        uint64_t ignored = 0;
        return read_varint(ignored);
      }
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited: {
        uint64_t length = 0;
        if (auto e = read_varint(length)) return e;
        return advance(length);
      }
      case kStartGroup:
        return skip_group(tag, budget);
      default:
        return error("unexpected end group tag");
    }
  }

  std::optional<DecodeError> skip_group(uint32_t tag, uint32_t budget) {
    if (budget == 0) return error("recursion limit reached");
    for (;;) {
      uint32_t inner_tag = 0;
      uint32_t inner_wire_type = 0;
      if (auto e = read_key(inner_tag, inner_wire_type)) return e;
      if (inner_wire_type == kEndGroup) {
        if (inner_tag != tag) return error("unexpected end group tag");
        return std::nullopt;
      }
      if (auto e = skip_field(inner_wire_type, inner_tag, budget - 1)) return e;
    }
  }
};

// Message levels plus one map-entry level per message level, with room to spare.
constexpr int kParserRecursionLimit = 4 * kRecursionBudget + 8;

}  // namespace

std::string DecodeError::message() const {
  std::string text(kDecodeErrorPrefix);
  for (const auto& [message_name, field_name] : stack) {
    text += message_name;
    text += '.';
    text += field_name;
    text += ": ";
  }
  text += description;
  return text;
}

std::optional<DecodeError> check_message(const google::protobuf::Descriptor& type, std::string_view bytes,
                                         uint32_t depth_budget) {
  return WireChecker(bytes).check_top(type, depth_budget);
}

::grpc::Status decode_status(const DecodeError& error) {
  return ::grpc::Status(::grpc::StatusCode::INTERNAL, error.message());
}

std::expected<void, ::grpc::Status> decode_message(std::string_view bytes, google::protobuf::Message& out) {
  WireChecker checker(bytes);
  if (auto e = checker.check_top(*out.GetDescriptor(), kRecursionBudget)) return std::unexpected(decode_status(*e));
  bool parsed = false;
  if (!checker.saw_map) {
    // Nesting is within the parser's default limit, already checked above.
    parsed = out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  } else {
    // The parser counts a map entry as one more level of nesting.
    out.Clear();
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                 static_cast<int>(bytes.size()));
    input.SetRecursionLimit(kParserRecursionLimit);
    parsed = out.MergePartialFromCodedStream(&input);
  }
  if (!parsed) {
    // The wire check accepts only what the parser accepts; reaching this is a
    // disagreement between the two, reported like any other decode fault.
    return std::unexpected(decode_status(error("invalid message encoding")));
  }
  if (checker.saw_unknown_field) out.DiscardUnknownFields();
  return {};
}

std::expected<void, ::grpc::Status> decode_message(const ::grpc::ByteBuffer& bytes,
                                                   google::protobuf::Message& out) {
  if (!bytes.Valid() || bytes.Length() == 0) return decode_message(std::string_view(), out);
  ::grpc::Slice slice;
  if (!bytes.DumpToSingleSlice(&slice).ok()) {
    return std::unexpected(::grpc::Status(::grpc::StatusCode::INTERNAL, "Unexpected EOF decoding stream."));
  }
  return decode_message(std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()), out);
}

}  // namespace quorvane::network::grpc
