#include <gtest/gtest.h>

#include "metadata/state/metadata_state.h"

namespace quorvane::metadata::state {
namespace {

CfMetadata family(std::string name, uint32_t id, uint8_t type, std::string ns, std::string db) {
  return CfMetadata{std::move(name), id, {}, 0, type, std::move(ns), std::move(db)};
}

TEST(NormalizeAfterLoad, BuiltInNamespaceAndDatabase) {
  MetadataState s;
  EXPECT_EQ(s.normalize_after_load(), 0u) << "no family: the counter keeps its value";
  ASSERT_TRUE(s.namespaces.contains("system"));
  EXPECT_EQ(s.namespaces.at("system"), (NamespaceMeta{"system", Uuid{}, NamespaceOptions{}, 0}));
  ASSERT_TRUE(s.databases.contains({"system", "default"}));
  EXPECT_FALSE(s.namespaces.contains("default"));
  EXPECT_FALSE(s.databases.contains({"default", "default"}));

  // Existing records are kept as they are.
  MetadataState t;
  t.namespaces["system"] = NamespaceMeta{"system", Uuid{}, NamespaceOptions{7}, 1234};
  t.databases[{"system", "default"}] = DatabaseMeta{"system", "default", DatabaseOptions{3}, 99};
  t.next_cf_id = 17;
  EXPECT_EQ(t.normalize_after_load(), 17u);
  EXPECT_EQ(t.namespaces.at("system").created_at, 1234u);
  EXPECT_EQ(t.databases.at({"system", "default"}).created_at, 99u);
}

TEST(NormalizeAfterLoad, FamiliesGetScopeAndType) {
  const std::string sep(1, '\x1f');
  struct Case {
    CfMetadata in;
    std::string ns, db;
    uint8_t type;
  } cases[] = {
      {family("cf_user", 1, kCfTypeSystem, "", ""), "default", "default", kCfTypeOrdinary},
      {family("cf_system", 2, kCfTypeOrdinary, "", ""), "system", "default", kCfTypeSystem},
      {family("cf_agent_coord", 3, kCfTypeGraph, "", ""), "system", "default", kCfTypeGraph},
      {family("g:A" + sep + "B" + sep + "C", 4, kCfTypeGraph, "", ""), "A", "B", kCfTypeGraph},
      {family("g:A" + sep + "B" + sep + "C", 5, kCfTypeSystem, "", ""), "A", "B", kCfTypeOrdinary},
      {family("t:plain", 6, kCfTypeOrdinary, "", ""), "default", "default", kCfTypeOrdinary},
      {family("g:t:x" + sep + "y" + sep + "z", 7, kCfTypeOrdinary, "", ""), "t:x", "y", kCfTypeOrdinary},
      {family("CF_USER", 8, kCfTypeOrdinary, "", ""), "default", "default", kCfTypeOrdinary},
      // An empty namespace replaces a non-empty database as well.
      {family("cf_system", 9, kCfTypeSystem, "", "kept?"), "system", "default", kCfTypeSystem},
      // A non-empty namespace keeps both fields, an empty database included.
      {family("x", 10, kCfTypeOrdinary, "tenant", ""), "tenant", "", kCfTypeOrdinary},
      // Types follow the namespace.
      {family("y", 11, kCfTypeOrdinary, "system", "default"), "system", "default", kCfTypeSystem},
      {family("z", 12, kCfTypeSystem, "default", "default"), "default", "default", kCfTypeOrdinary},
  };
  for (const auto& c : cases) {
    MetadataState s;
    s.column_families[c.in.name] = c.in;
    s.normalize_after_load();
    const CfMetadata& out = s.column_families.at(c.in.name);
    EXPECT_EQ(out.namespace_name, c.ns) << c.in.name << " id " << c.in.cf_id;
    EXPECT_EQ(out.database, c.db) << c.in.name << " id " << c.in.cf_id;
    EXPECT_EQ(out.cf_type, c.type) << c.in.name << " id " << c.in.cf_id;
  }
}

TEST(NormalizeAfterLoad, CounterAboveEveryRegisteredId) {
  struct Case {
    uint32_t largest, next, expected;
  } cases[] = {
      {41, 10, 42},
      {41, 100, 100},
      {41, 42, 42},
      {UINT32_MAX, 5, UINT32_MAX},  // a used-up id space saturates
  };
  for (const auto& c : cases) {
    MetadataState s;
    s.column_families["a"] = family("a", 3, kCfTypeOrdinary, "default", "default");
    s.column_families["b"] = family("b", c.largest, kCfTypeOrdinary, "default", "default");
    s.reserved_cf_ids["r"] = c.largest == UINT32_MAX ? 7 : c.largest + 1000;  // reserved ids do not count
    s.next_cf_id = c.next;
    EXPECT_EQ(s.normalize_after_load(), c.expected) << c.largest << " " << c.next;
    EXPECT_EQ(s.next_cf_id, c.expected);
  }
}

}  // namespace
}  // namespace quorvane::metadata::state
