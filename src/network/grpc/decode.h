// Decoding of received messages: the wire check that runs before parsing, and
// the conversion of a failure into the status the peer sees.
//
// The check walks the protobuf wire format under the message's descriptor and
// refuses what the system refuses (bad varints and keys, wrong wire types on
// defined fields, truncation, non-UTF-8 strings, stray end-group tags, nesting
// deeper than the budget); only then does the generated class parse the bytes.
// Fields the message does not define are skipped and dropped after parsing,
// so they are never forwarded.
//
// A failure becomes Internal (13) with the text
//   "failed to decode Protobuf message: " + ("Msg.field: ")* + description
// where the (message, field) pairs run from the innermost message outwards.
// A field inside a oneof is named by the oneof's name; map entries add no pair
// of their own (the map field names them).
//
// Thread safety: pure functions; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace quorvane::network::grpc {

// Levels of nested messages (or skipped groups) accepted below the top level.
inline constexpr uint32_t kRecursionBudget = 100;

inline constexpr std::string_view kDecodeErrorPrefix = "failed to decode Protobuf message: ";

struct DecodeError {
  std::string description;
  // (message name, field name), innermost message first.
  std::vector<std::pair<std::string, std::string>> stack;

  // The status text: prefix, stack pairs, then the description.
  std::string message() const;
};

// The wire check alone. nullopt when `bytes` are a well-formed encoding of
// `type` under the rules above.
[[nodiscard]] std::optional<DecodeError> check_message(const google::protobuf::Descriptor& type,
                                                       std::string_view bytes,
                                                       uint32_t depth_budget = kRecursionBudget);

// Internal (13) with error.message().
::grpc::Status decode_status(const DecodeError& error);

// Checks, then parses into `out` (cleared first) and drops unknown fields.
// Errors: Internal (13) with the decode text.
[[nodiscard]] std::expected<void, ::grpc::Status> decode_message(std::string_view bytes,
                                                                 google::protobuf::Message& out);
[[nodiscard]] std::expected<void, ::grpc::Status> decode_message(const ::grpc::ByteBuffer& bytes,
                                                                 google::protobuf::Message& out);

}  // namespace quorvane::network::grpc
