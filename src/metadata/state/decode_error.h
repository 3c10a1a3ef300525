// The error of every registry decoder (MessagePack, the older fixed-width
// form). The message is the exact text callers log and compare.
#pragma once

#include <expected>
#include <string>

namespace quorvane::metadata::state {

struct DecodeError {
  std::string message;
  bool operator==(const DecodeError&) const = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

}  // namespace quorvane::metadata::state
