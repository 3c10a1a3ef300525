#include "network/grpc/settings.h"

#include <limits>
#include <mutex>

#include "util/env.h"
#include "util/text.h"

namespace quorvane::network::grpc {

uint64_t parse_message_cap(std::optional<std::string_view> text) {
  if (!text) return kDefaultMessageCap;
  auto value = util::parse_unsigned_decimal(util::trim_unicode_whitespace(*text),
                                            std::numeric_limits<uint64_t>::max());
  return (value && *value != 0) ? *value : kDefaultMessageCap;
}

uint64_t grpc_message_cap() {
  static const uint64_t cap = [] {
    auto text = util::env_text(kMessageCapVariable);  // nullopt when unset or not UTF-8
    return text ? parse_message_cap(std::string_view(*text)) : kDefaultMessageCap;
  }();
  return cap;
}

MessageLimits cluster_message_limits() { return MessageLimits{grpc_message_cap(), grpc_message_cap()}; }

MessageLimits default_message_limits() { return MessageLimits{kDefaultDecodeLimit, kNoEncodeLimit}; }

}  // namespace quorvane::network::grpc
