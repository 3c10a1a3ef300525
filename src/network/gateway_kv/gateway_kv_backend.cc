#include "network/gateway_kv/gateway_kv_backend.h"

namespace quorvane::network::gateway_kv {

asio::awaitable<KvResult<void>> GatewayKvBackend::put_pair(Cf cf_a, std::string key, std::string value_a, Cf cf_b,
                                                           std::string value_b) {
  auto first = co_await put(cf_a, key, std::move(value_a));
  if (!first) co_return first;
  co_return co_await put(cf_b, std::move(key), std::move(value_b));
}

asio::awaitable<KvResult<void>> GatewayKvBackend::delete_pair(Cf cf_a, std::string key, Cf cf_b) {
  auto first = co_await del(cf_a, key);
  if (!first) co_return first;
  co_return co_await del(cf_b, std::move(key));
}

asio::awaitable<KvResult<std::vector<std::optional<std::string>>>> GatewayKvBackend::get_many(
    Cf cf, std::vector<std::string> keys) {
  std::vector<std::optional<std::string>> out;
  out.reserve(keys.size());
  for (auto& key : keys) {
    auto value = co_await get(cf, std::move(key));
    if (!value) co_return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  co_return out;
}

}  // namespace quorvane::network::gateway_kv
