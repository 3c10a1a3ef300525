// JSON bodies of the management HTTP API: the cluster statistics
// ("/api/v1/admin/stats"), the login answer ("/api/v1/auth/login"), the status
// ("/api/v1/admin/status") and the user list ("/api/v1/admin/users").
//
// Every body is compact JSON with its keys in a fixed order and the number
// forms of JsonWriter. The functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::v1 {
class GetNodeStatsResponse;
}

namespace quorvane::network::codec {

// The cluster statistics report. `answered` holds the GetNodeStats answers of
// the nodes that answered, in the order the nodes were asked; `unreachable`
// counts the registered nodes whose call failed (they contribute nothing
// else). A shard reported by several replicas counts once per report.
[[nodiscard]] std::string cluster_stats_json(std::span<const v1::GetNodeStatsResponse> answered,
                                             uint64_t unreachable);

// {"token":"..."}
[[nodiscard]] std::string login_token_json(std::string_view token);

// {"status":"recovering"|"ok","version":"0.1.0","meta_addr":"..."}; the status
// is "recovering" when any shard of the gateway's registry copy is Recovering.
[[nodiscard]] std::string management_status_json(bool any_shard_recovering, std::string_view meta_addr);

// The version the status body reports.
inline constexpr std::string_view kManagementVersion = "0.1.0";

struct ManagementUser {
  std::string_view username;
  std::string_view role;
};

// [{"username":"...","role":"..."},...]; "[]" without users.
[[nodiscard]] std::string management_users_json(std::span<const ManagementUser> users);

}  // namespace quorvane::network::codec
