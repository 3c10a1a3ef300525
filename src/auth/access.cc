#include "auth/access.h"

#include <algorithm>
#include <array>

#include "auth/bearer.h"
#include "auth/scope.h"
#include "util/text.h"

namespace quorvane::auth {

namespace {

// Rows: permissions in declaration order; columns: the roles in theirs.
constexpr std::array<std::array<bool, 3>, 9> kClusterTable = {{
    {true, true, false},    // put
    {true, true, true},     // get
    {true, true, true},     // scan
    {true, true, false},    // delete
    {true, true, false},    // create_collection
    {true, true, false},    // delete_collection
    {true, false, false},   // manage_users
    {true, true, false},    // manage_cluster
    {true, true, false},    // manage_memory_scope
}};
constexpr std::array<std::array<bool, 3>, 9> kTenantTable = {{
    {true, true, false},    // put
    {true, true, true},     // get
    {true, true, true},     // scan
    {true, true, false},    // delete
    {true, false, false},   // create_collection
    {true, false, false},   // delete_collection
    {true, false, false},   // manage_users
    {false, false, false},  // manage_cluster
    {true, false, false},   // manage_memory_scope
}};

}  // namespace

bool cluster_roles_allow(const std::vector<ClusterRole>& roles, Permission permission) {
  return std::any_of(roles.begin(), roles.end(), [&](ClusterRole r) {
    return kClusterTable[static_cast<size_t>(permission)][static_cast<size_t>(r)];
  });
}

bool tenant_roles_allow(const std::vector<TenantRole>& roles, Permission permission) {
  return std::any_of(roles.begin(), roles.end(), [&](TenantRole r) {
    return kTenantTable[static_cast<size_t>(permission)][static_cast<size_t>(r)];
  });
}

std::expected<void, AuthError> check_permission(const UserClaims& claims, Permission permission,
                                                const Resource& resource) {
  const auto& roles = claims.cluster_roles;
  auto denied = [&] {
    return std::unexpected(AuthError::permission_denied(claims.user_id.to_string(), std::string(wire_name(permission))));
  };
  if (std::find(roles.begin(), roles.end(), ClusterRole::SuperAdmin) != roles.end()) return {};
  if (permission == Permission::ManageCluster) {
    if (cluster_roles_allow(roles, permission)) return {};
    return denied();
  }
  bool only_viewers = std::all_of(roles.begin(), roles.end(), [](ClusterRole r) { return r == ClusterRole::Viewer; });
  bool isolated = (permission == Permission::Get || permission == Permission::Scan) ? roles.empty() : only_viewers;
  if (isolated && claims.tenant_id != resource.tenant_id) {
    return std::unexpected(AuthError::tenant_isolation(claims.tenant_id.to_string(), resource.tenant_id.to_string()));
  }
  if (cluster_roles_allow(roles, permission)) return {};
  if (claims.tenant_id == resource.tenant_id && tenant_roles_allow(claims.tenant_roles, permission)) return {};
  return denied();
}

std::expected<void, ::grpc::Status> authorize_agent_action(const UserClaims& claims, Permission permission) {
  auto allowed = check_permission(claims, permission, Resource{claims.tenant_id, std::nullopt});
  if (!allowed) return std::unexpected(auth_error_status(std::move(allowed.error())));
  return {};
}

bool scope_admits(ScopeKind scope, std::string_view owner, const AgentPrincipal& principal) {
  switch (scope) {
    case ScopeKind::World:
      return true;
    case ScopeKind::Team:
      return std::find(principal.team_ids.begin(), principal.team_ids.end(), owner) != principal.team_ids.end();
    case ScopeKind::Private:
      return principal.agent_id && *principal.agent_id == owner;
  }
  return false;
}

std::optional<VisibleRecord> check_scope_access(const AgentPrincipal& principal, const ScopeTag& tag,
                                                std::string_view content) {
  if (!scope_admits(tag.scope, tag.owner, principal)) {
    if (!principal.administrator) return std::nullopt;
    return VisibleRecord{ScopeDecision{ScopeDecision::Kind::AdminBypass, {}}, std::string(content)};
  }
  RedactedValue redacted = redact_restricted_fields(principal, tag, content);
  if (redacted.removed.empty()) return VisibleRecord{ScopeDecision{ScopeDecision::Kind::Allowed, {}}, std::move(redacted.value)};
  return VisibleRecord{ScopeDecision{ScopeDecision::Kind::DeniedField, std::move(redacted.removed)}, std::move(redacted.value)};
}

std::expected<std::string, ::grpc::Status> check_author_agent(std::string_view requested,
                                                              const AgentPrincipal& principal, Permission granted,
                                                              bool authorization_on) {
  std::string_view wanted = util::trim_unicode_whitespace(requested);
  if (!authorization_on) return std::string(wanted);
  bool may_delegate = principal.administrator || granted == Permission::ManageMemoryScope;
  std::string_view own = principal.agent_id ? util::trim_unicode_whitespace(*principal.agent_id) : std::string_view();
  if (!own.empty()) {
    if (wanted.empty() || wanted == own) return std::string(own);
    if (may_delegate) return std::string(wanted);
    return std::unexpected(::grpc::Status(
        ::grpc::StatusCode::PERMISSION_DENIED,
        "author_agent_id does not match the authenticated caller; delegated memory provenance requires ManageMemoryScope"));
  }
  if (wanted.empty()) return std::string();
  if (may_delegate) return std::string(wanted);
  return std::unexpected(::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED,
                                        "setting author_agent_id requires an agent principal or ManageMemoryScope"));
}

}  // namespace quorvane::auth
