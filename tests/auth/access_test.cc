#include "auth/access.h"

#include <string>

#include <gtest/gtest.h>

#include "auth/scope.h"

namespace quorvane::auth {
namespace {

const Uuid kTenantA = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
const Uuid kTenantB = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kUser = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

UserClaims caller(std::vector<ClusterRole> cluster, std::vector<TenantRole> tenant) {
  UserClaims c;
  c.user_id = kUser;
  c.tenant_id = kTenantA;
  c.cluster_roles = std::move(cluster);
  c.tenant_roles = std::move(tenant);
  return c;
}

TEST(CheckPermission, RoleTablesAndTenantIsolation) {
  const std::string denied_put = "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=put";
  const std::string isolation =
      "tenant isolation violation: caller=7c9e6679-7425-40de-944b-e07fc1f90ae7 resource=11111111-2222-4333-8444-555555555555";
  struct Row {
    std::string name;
    UserClaims claims;
    Permission permission;
    Uuid tenant;
    std::string error;  // empty: allowed
  } rows[] = {
      {"viewer reads across tenants", caller({ClusterRole::Viewer}, {}), Permission::Get, kTenantB, ""},
      {"viewer scans across tenants", caller({ClusterRole::Viewer}, {}), Permission::Scan, kTenantB, ""},
      {"viewer put in another tenant", caller({ClusterRole::Viewer}, {TenantRole::Writer}), Permission::Put, kTenantB, isolation},
      {"viewer writer puts in its tenant", caller({ClusterRole::Viewer}, {TenantRole::Writer}), Permission::Put, kTenantA, ""},
      {"no roles get in own tenant", caller({}, {}), Permission::Get, kTenantA,
       "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=get"},
      {"no roles put in own tenant", caller({}, {}), Permission::Put, kTenantA, denied_put},
      {"no roles get in another tenant", caller({}, {TenantRole::Owner}), Permission::Get, kTenantB, isolation},
      {"operator deletes collections anywhere", caller({ClusterRole::Operator}, {}), Permission::DeleteCollection, kTenantB, ""},
      {"operator may not manage users", caller({ClusterRole::Operator}, {}), Permission::ManageUsers, kTenantA,
       "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=manage_users"},
      {"operator owner manages users in its tenant", caller({ClusterRole::Operator}, {TenantRole::Owner}), Permission::ManageUsers,
       kTenantA, ""},
      {"operator owner of another tenant", caller({ClusterRole::Operator}, {TenantRole::Owner}), Permission::ManageUsers, kTenantB,
       "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=manage_users"},
      {"owner without cluster role: manage_cluster", caller({}, {TenantRole::Owner}), Permission::ManageCluster, kTenantA,
       "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=manage_cluster"},
      {"operator manages the cluster", caller({ClusterRole::Operator}, {}), Permission::ManageCluster, kTenantB, ""},
      {"super_admin anywhere", caller({ClusterRole::Viewer, ClusterRole::SuperAdmin}, {}), Permission::ManageUsers, kTenantB, ""},
      {"reader may not put", caller({}, {TenantRole::Reader}), Permission::Put, kTenantA, denied_put},
      {"writer may not create collections", caller({}, {TenantRole::Writer}), Permission::CreateCollection, kTenantA,
       "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=create_collection"},
      {"owner manages memory scope", caller({}, {TenantRole::Owner}), Permission::ManageMemoryScope, kTenantA, ""},
  };
  for (const auto& row : rows) {
    auto r = check_permission(row.claims, row.permission, Resource{row.tenant, std::nullopt});
    if (row.error.empty()) {
      EXPECT_TRUE(r) << row.name << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << row.name;
      EXPECT_EQ(r.error().display(), row.error) << row.name;
    }
  }
}

TEST(AuthorizeAgentAction, OwnTenantAndStatus) {
  EXPECT_TRUE(authorize_agent_action(caller({}, {TenantRole::Writer}), Permission::Put));
  auto refused = authorize_agent_action(caller({ClusterRole::Viewer}, {TenantRole::Reader}), Permission::Delete);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error().error_message(), "permission denied: subject=0f8fad5b-d9cb-469f-a165-70867728950e action=delete");
}

AgentPrincipal principal(std::vector<std::string> teams, std::optional<std::string> agent, bool admin = false) {
  AgentPrincipal p;
  p.team_ids = std::move(teams);
  p.agent_id = std::move(agent);
  p.administrator = admin;
  return p;
}

TEST(CheckScopeAccess, ScopesAndFieldRules) {
  ScopeTag team{ScopeKind::Team, "team-x", {}};
  EXPECT_FALSE(check_scope_access(principal({"team-y"}, "a"), team, "{}"));
  auto bypass = check_scope_access(principal({}, std::nullopt, true), ScopeTag{ScopeKind::Team, "team-x", {{"/s", ScopeKind::Private}}},
                                   R"({"s":1})");
  ASSERT_TRUE(bypass);
  EXPECT_EQ(bypass->decision.kind, ScopeDecision::Kind::AdminBypass);
  EXPECT_EQ(bypass->content, R"({"s":1})") << "unfiltered";
  EXPECT_FALSE(check_scope_access(principal({}, std::nullopt), ScopeTag{ScopeKind::Private, "agent-1", {}}, "{}"));
  EXPECT_TRUE(check_scope_access(principal({"team-x"}, std::nullopt), team, "{}"));

  ScopeTag world{ScopeKind::World, "agent-1", {{"/secret", ScopeKind::Private}}};
  auto other = check_scope_access(principal({}, "agent-2"), world, R"({"secret":"s","open":1})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->decision, (ScopeDecision{ScopeDecision::Kind::DeniedField, {"/secret"}}));
  EXPECT_EQ(other->content, R"({"open":1})");
  auto owner = check_scope_access(principal({}, "agent-1"), world, R"({"secret":"s","open":1})");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->decision.kind, ScopeDecision::Kind::Allowed);
  EXPECT_EQ(owner->content, R"({"secret":"s","open":1})");
}

TEST(RedactRestrictedFields, Table) {
  auto nobody = principal({}, std::nullopt);
  struct Row {
    std::string name;
    std::vector<FieldRule> rules;
    std::string value;
    std::string out;
    std::vector<std::string> removed;
    AgentPrincipal who = principal({}, std::nullopt);
  };
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  std::vector<Row> rows = {
      {"empty value", {{"/a", ScopeKind::Private}}, "", "", {}},
      {"no rules", {}, "not json", "not json", {}},
      {"administrator", {{"/a", ScopeKind::Private}}, R"({"a":1})", R"({"a":1})", {}, principal({}, std::nullopt, true)},
      {"world rule", {{"/a", ScopeKind::World}}, R"({ "a" : 1 })", R"({ "a" : 1 })", {}},
      {"team rule, caller in the team", {{"/a", ScopeKind::Team}}, R"({ "a":1})", R"({ "a":1})", {}, principal({"owner-1"}, std::nullopt)},
      {"team rule, caller outside", {{"/a", ScopeKind::Team}}, R"({ "b":1.50, "a":1})", R"({"b":1.5})", {"/a"}, principal({"t"}, std::nullopt)},
      {"private rule, owner agent", {{"/a", ScopeKind::Private}}, R"({"a":1})", R"({"a":1})", {}, principal({}, "owner-1")},
      {"private rule, no agent", {{"/a", ScopeKind::Private}}, R"({"z":[1,2],"a":{"x":1},"m":9007199254740993})",
       R"({"m":9007199254740993,"z":[1,2]})", {"/a"}},
      {"pointers naming nothing", {{"/missing", ScopeKind::Private}, {"/items/7", ScopeKind::Private}, {"a", ScopeKind::Private}},
       R"({"items": [1]})", R"({"items": [1]})", {}},
      {"shifted array", {{"/items/0", ScopeKind::Private}, {"/items/1", ScopeKind::Private}}, R"({"items":["a","b","c"]})",
       R"({"items":["b"]})", {"/items/0", "/items/1"}},
      {"same pointer twice", {{"/a", ScopeKind::Private}, {"/a", ScopeKind::Private}}, R"({"a":1,"b":2})", R"({"b":2})", {"/a"}},
      {"escaped pointer", {{"/a~1b", ScopeKind::Private}, {"/", ScopeKind::Private}}, R"({"a/b":1,"":2,"c":3})", R"({"c":3})",
       {"/a~1b", "/"}},
      {"index with plus and zeros", {{"/l/+01", ScopeKind::Private}, {"/l/-", ScopeKind::Private}}, R"({"l":[0,1,2]})",
       R"({"l":[0,2]})", {"/l/+01"}},
      {"127 levels parse", {{"/0", ScopeKind::Private}}, deep_ok, "[]", {"/0"}},
      // Fail closed: a withholding rule over a value that cannot be read
      // gives nothing of the value.
      {"not JSON", {{"/a", ScopeKind::Private}, {"/b", ScopeKind::World}}, "not json", "", {"/a"}},
      {"128 levels", {{"/a", ScopeKind::Private}}, deep_bad, "", {"/a"}},
      {"text after the document", {{"/a", ScopeKind::Private}}, R"({"a":1} x)", "", {"/a"}},
      {"blank after the document", {{"/a", ScopeKind::Private}}, "{\"a\":1}\r\n\t ", "{}", {"/a"}},
      {"not JSON, rule admits the caller", {{"/a", ScopeKind::World}}, "not json", "not json", {}},
  };
  for (const auto& row : rows) {
    auto r = redact_restricted_fields(row.who, ScopeTag{ScopeKind::World, "owner-1", row.rules}, row.value);
    EXPECT_EQ(r.value, row.out) << row.name;
    EXPECT_EQ(r.removed, row.removed) << row.name;
  }
  EXPECT_EQ(split_json_pointer("/a~1b/~01/"), (std::vector<std::string>{"a/b", "~1", ""}));
  EXPECT_EQ(split_json_pointer("/"), (std::vector<std::string>{""}));
}

TEST(CheckAuthorAgent, Table) {
  const std::string mismatch =
      "author_agent_id does not match the authenticated caller; delegated memory provenance requires ManageMemoryScope";
  const std::string no_agent = "setting author_agent_id requires an agent principal or ManageMemoryScope";
  struct Row {
    std::string requested;
    AgentPrincipal who;
    Permission granted;
    bool on;
    std::string result;  // or the refusal text
    bool refused = false;
  } rows[] = {
      {"  other  ", principal({}, "me"), Permission::Put, false, "other"},
      {"", principal({}, " me "), Permission::Put, true, "me"},
      {" me", principal({}, "me"), Permission::Put, true, "me"},
      {"other", principal({}, "me"), Permission::Put, true, mismatch, true},
      {"other", principal({}, "me", true), Permission::Put, true, "other"},
      {"other", principal({}, "me"), Permission::ManageMemoryScope, true, "other"},
      {"", principal({}, std::nullopt), Permission::Put, true, ""},
      {"other", principal({}, "  "), Permission::Put, true, no_agent, true},
      {"other", principal({}, std::nullopt, true), Permission::Put, true, "other"},
  };
  for (const auto& row : rows) {
    auto r = check_author_agent(row.requested, row.who, row.granted, row.on);
    if (row.refused) {
      ASSERT_FALSE(r) << row.requested;
      EXPECT_EQ(r.error().error_code(), ::grpc::StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(r.error().error_message(), row.result);
    } else {
      ASSERT_TRUE(r) << row.requested << ": " << r.error().error_message();
      EXPECT_EQ(*r, row.result);
    }
  }
}

}  // namespace
}  // namespace quorvane::auth
