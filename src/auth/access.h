// What a caller of the agent services may do and see: the role tables
// (check_permission), the scope check of stored agent records
// (check_scope_access) and the choice of a memory write's author
// (check_author_agent). Pure functions; any number may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "auth/auth_error.h"
#include "auth/jwt.h"
#include "auth/uuid.h"

namespace quorvane::auth {

// The caller as the agent services see it.
struct AgentPrincipal {
  std::vector<std::string> team_ids;
  std::string ns;
  std::string db;
  std::optional<std::string> agent_id;
  bool administrator = false;  // a cluster role other than viewer
};

enum class ScopeKind : uint8_t { World = 0, Team = 1, Private = 2 };

struct FieldRule {
  std::string json_pointer;  // RFC 6901
  ScopeKind min_scope = ScopeKind::World;
};

// The access label stored with an agent record.
struct ScopeTag {
  ScopeKind scope = ScopeKind::World;
  std::string owner;  // a team id for team scope, an agent id for private scope
  std::vector<FieldRule> field_acl;
};

struct ScopeDecision {
  enum class Kind : uint8_t { Allowed = 0, DeniedScope = 1, DeniedField = 2, AdminBypass = 3 };
  Kind kind = Kind::Allowed;
  std::vector<std::string> fields;  // DeniedField only
  bool operator==(const ScopeDecision&) const = default;
};

// What a permission is checked against: a tenant and an optional name that
// the checks do not read.
struct Resource {
  Uuid tenant_id;
  std::optional<std::string> name;
};

// Whether the role tables allow `permission` to some role of the list.
bool cluster_roles_allow(const std::vector<ClusterRole>& roles, Permission permission);
bool tenant_roles_allow(const std::vector<TenantRole>& roles, Permission permission);

// super_admin passes everything; manage_cluster is decided by cluster roles
// alone; tenant isolation applies to get and scan only without any cluster
// role, and to the other permissions when every cluster role is viewer; then
// the cluster table, then (in the caller's own tenant) the tenant table.
// Errors: TenantIsolation (caller tenant, resource tenant) or
// PermissionDenied (user id, permission wire name).
[[nodiscard]] std::expected<void, AuthError> check_permission(const UserClaims& claims, Permission permission,
                                                              const Resource& resource);

// The role check every agent call runs first: check_permission against the
// caller's own tenant, a refusal made a status by auth_error_status
// (PermissionDenied "permission denied: subject={user id} action={permission}").
[[nodiscard]] std::expected<void, ::grpc::Status> authorize_agent_action(const UserClaims& claims,
                                                                         Permission permission);

// Whether the scope kind admits the principal for a record owned by `owner`.
bool scope_admits(ScopeKind scope, std::string_view owner, const AgentPrincipal& principal);

struct VisibleRecord {
  ScopeDecision decision;
  std::string content;  // the content to show
};

// nullopt: the record is not visible. A record outside the caller's scope is
// visible unchanged (AdminBypass) to an administrator; inside it, the field
// rules remove what they withhold (DeniedField with their pointers).
std::optional<VisibleRecord> check_scope_access(const AgentPrincipal& principal, const ScopeTag& tag,
                                                std::string_view content);

// The author agent id a memory write may record (the request trimmed of
// white space). Errors: PermissionDenied "author_agent_id does not match the
// authenticated caller; delegated memory provenance requires
// ManageMemoryScope" or "setting author_agent_id requires an agent principal
// or ManageMemoryScope".
[[nodiscard]] std::expected<std::string, ::grpc::Status> check_author_agent(std::string_view requested,
                                                                            const AgentPrincipal& principal,
                                                                            Permission granted, bool authorization_on);

}  // namespace quorvane::auth
