#include "network/grpc/encode.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <grpc/slice.h>
#include <grpcpp/support/slice.h>

#include "network/grpc/frame.h"

namespace quorvane::network::grpc {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Only fields without presence drop -0.0: a oneof member or an optional
// field that holds it is set, and its value must reach the peer.
bool is_singular_real(const FieldDescriptor& field) {
  return !field.is_repeated() && !field.has_presence() && (field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ||
                                  field.cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE);
}

// Whether a message type can hold a singular float/double at any depth, kept
// per type so that the walk below is skipped for the (many) types without one.
class RealFieldIndex {
 public:
  bool reaches_real(const Descriptor& type) {
    {
      std::shared_lock lock(mutex);
      if (auto it = known.find(&type); it != known.end()) return it->second;
    }
    std::vector<const Descriptor*> visiting;
    bool result = compute(type, visiting);
    std::unique_lock lock(mutex);
    known.emplace(&type, result);
    return result;
  }

 private:
  std::shared_mutex mutex;
  std::unordered_map<const Descriptor*, bool> known;

  bool compute(const Descriptor& type, std::vector<const Descriptor*>& visiting) {
    for (const Descriptor* seen : visiting) {
      if (seen == &type) return false;  // a cycle adds nothing new
    }
    visiting.push_back(&type);
    bool found = false;
    for (int i = 0; i < type.field_count() && !found; ++i) {
      const FieldDescriptor& field = *type.field(i);
      if (is_singular_real(field)) {
        found = true;
      } else if (field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        found = compute(*field.message_type(), visiting);
      }
    }
    visiting.pop_back();
    return found;
  }
};

RealFieldIndex& real_field_index() {
  static RealFieldIndex index;
  return index;
}

bool is_negative_zero(const Message& message, const Reflection& reflection, const FieldDescriptor& field) {
  double value = field.cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? reflection.GetFloat(message, &field)
                                                                      : reflection.GetDouble(message, &field);
  return value == 0.0 && std::signbit(value);
}

// Visits the set fields; `fix` clears the -0.0 values found, otherwise the
// walk stops at the first one.
bool walk_negative_zeros(const Message& message, Message* fix) {
  if (!real_field_index().reaches_real(*message.GetDescriptor())) return false;
  const Reflection& reflection = *message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  reflection.ListFields(message, &fields);
  bool found = false;
  for (const FieldDescriptor* field : fields) {
    if (is_singular_real(*field)) {
      if (!is_negative_zero(message, reflection, *field)) continue;
      found = true;
      if (fix == nullptr) return true;
      fix->GetReflection()->ClearField(fix, field);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (field->is_map() && !real_field_index().reaches_real(*field->message_type())) continue;
      if (field->is_repeated()) {
        int count = reflection.FieldSize(message, field);
        for (int i = 0; i < count; ++i) {
          Message* child = fix ? fix->GetReflection()->MutableRepeatedMessage(fix, field, i) : nullptr;
          if (walk_negative_zeros(reflection.GetRepeatedMessage(message, field, i), child)) {
            found = true;
            if (fix == nullptr) return true;
          }
        }
      } else {
        Message* child = fix ? fix->GetReflection()->MutableMessage(fix, field) : nullptr;
        if (walk_negative_zeros(reflection.GetMessage(message, field), child)) {
          found = true;
          if (fix == nullptr) return true;
        }
      }
    }
  }
  return found;
}

}  // namespace

bool has_negative_zero(const Message& message) { return walk_negative_zeros(message, nullptr); }

void clear_negative_zeros(Message& message) { walk_negative_zeros(message, &message); }

std::expected<::grpc::ByteBuffer, ::grpc::Status> encode_message(const Message& message, uint64_t encode_limit) {
  const Message* source = &message;
  std::unique_ptr<Message> cleaned;
  if (has_negative_zero(message)) {
    cleaned.reset(message.New());
    cleaned->CopyFrom(message);
    clear_negative_zeros(*cleaned);
    source = cleaned.get();
  }
  const uint64_t length = source->ByteSizeLong();
  if (auto refusal = check_encoded_length(length, encode_limit)) return std::unexpected(*refusal);
  if (length > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(::grpc::Status(
        ::grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("Cannot return body with more than 2GB of data but got {} bytes", length)));
  }
  grpc_slice raw = grpc_slice_malloc(static_cast<size_t>(length));
  // ByteSizeLong above cached the sizes the serialiser relies on.
  source->SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  ::grpc::Slice slice(raw, ::grpc::Slice::STEAL_REF);
  // Built in place: a ByteBuffer has no move, so a temporary would be copied.
  return std::expected<::grpc::ByteBuffer, ::grpc::Status>(std::in_place, &slice, 1);
}

}  // namespace quorvane::network::grpc
