#include "network/grpc/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/error.h"

namespace quorvane::network::grpc {

Service& Service::add(std::string method, MethodKind kind,
                      std::function<asio::awaitable<CallOutcome>(RawCall&)> run) {
  std::string key = method;
  bool inserted = methods.emplace(std::move(key), Method{std::move(method), kind, std::move(run)}).second;
  QV_INVARIANT(inserted, "method registered twice on {}", full_name);
  return *this;
}

Router& Router::mount(std::shared_ptr<const Service> service) {
  QV_INVARIANT(service != nullptr, "mounting a null service");
  std::string name = service->name();
  bool inserted = services.emplace(name, std::move(service)).second;
  QV_INVARIANT(inserted, "service {} mounted twice", name);
  return *this;
}

std::optional<Route> Router::find(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto it = services.find(path.substr(0, slash));
  if (it == services.end()) return std::nullopt;
  const Method* method = it->second->find(path.substr(slash + 1));
  if (method == nullptr) return std::nullopt;
  return Route{it->second.get(), method};
}

std::vector<std::pair<std::string, Route>> Router::routes() const {
  std::vector<std::pair<std::string, Route>> all;
  for (const auto& [name, service] : services) {
    for (const Method* method : service->method_list()) {
      all.emplace_back(fmt::format("/{}/{}", name, method->name), Route{service.get(), method});
    }
  }
  return all;
}

uint64_t Router::largest_decode_limit() const {
  uint64_t largest = 0;
  for (const auto& [name, service] : services) largest = std::max(largest, service->route_limits().decode_limit);
  return largest;
}

}  // namespace quorvane::network::grpc
