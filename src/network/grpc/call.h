// What a handler sees of one gRPC call.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace quorvane::network::grpc {

// Request metadata: lower-case keys, values as received (binary "-bin"
// entries already decoded by gRPC). Several entries may share a key.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// Per-call values placed by interceptors for the handlers (for example the
// verified claims of the caller), one per type.
//
// Not thread safe: a call's interceptor and handler run one after the other.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    values[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* get() const {
    auto it = values.find(std::type_index(typeid(T)));
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> values;
};

class CallContext {
 public:
  CallContext(std::string method, Metadata metadata, std::string peer,
              std::chrono::system_clock::time_point deadline)
      : method_path(std::move(method)),
        request_metadata(std::move(metadata)),
        peer_address(std::move(peer)),
        call_deadline(deadline) {}

  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // The full path, "/<service>/<method>".
  std::string_view method() const { return method_path; }
  const Metadata& metadata() const { return request_metadata; }
  // The first value of a metadata key (lower case), if any.
  std::optional<std::string_view> metadata_value(std::string_view key) const {
    auto it = request_metadata.find(key);
    if (it == request_metadata.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::string_view peer() const { return peer_address; }
  std::chrono::system_clock::time_point deadline() const { return call_deadline; }

  Extensions& extensions() { return call_extensions; }
  const Extensions& extensions() const { return call_extensions; }

  // True once the peer cancelled the call, its deadline passed or the server
  // shut down. Safe from any thread. A cancelled call also has its handler's
  // pending Asio operations cancelled (they complete with operation_aborted).
  bool cancelled() const { return cancel_flag.load(std::memory_order_acquire); }
  void mark_cancelled() { cancel_flag.store(true, std::memory_order_release); }

 private:
  std::string method_path;
  Metadata request_metadata;
  std::string peer_address;
  std::chrono::system_clock::time_point call_deadline;
  Extensions call_extensions;
  std::atomic<bool> cancel_flag{false};
};

}  // namespace quorvane::network::grpc
