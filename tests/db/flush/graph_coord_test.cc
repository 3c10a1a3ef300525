#include <cstdlib>

#include <gtest/gtest.h>

#include "db/flush/graph_coord.h"
#include "flush_test_util.h"
#include "metrics/registry.h"

namespace quorvane::db::flush::testing {
namespace {

constexpr ColumnFamilyId kPeople = 12;
constexpr ColumnFamilyId kOrders = 10;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() { ::unsetenv(name); }

 private:
  const char* name;
};

constexpr const char* kTicksVar = "QUORVANE_GRAPH_FROZEN_L0_ESCALATE_TICKS";

struct CoordDb : FlushDb {
  GraphCoordinator coord{versions, registry, GraphCompactionSettings{}};
  CoordDb() {
    add_cf(kPeople, "g:people", ColumnFamilyType::Graph);
    add_cf(kOrders, "orders");
  }
  int64_t gauge(ColumnFamilyId cf) const {
    auto* family = metrics::default_registry().find("quorvane_graph_compaction_frozen_l0_escalations");
    return family ? family->gauge({fmt::format("{}", cf)}).value() : -1;
  }
};

TEST(GraphCoordTest, EscalateTicksSetting) {
  const struct {
    const char* value;
    uint32_t want;
  } cases[] = {
      {nullptr, 3}, {"", 3}, {"0", 0}, {"7", 7}, {"+2", 2}, {"+", 3}, {"-", 3}, {"-1", 3}, {"abc", 3},
      {"4294967295", 4294967295u}, {"4294967296", 3}, {"2x", 3},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kTicksVar, c.value);
    EXPECT_EQ(frozen_l0_escalate_ticks(), c.want) << (c.value ? c.value : "unset");
  }
}

// With the default threshold: warn at the first and third scan, escalate at
// the third when pinned, then start over.
TEST(GraphCoordTest, PinnedFamilyEscalatesAtTheThreshold) {
  ScopedEnv env(kTicksVar, nullptr);
  CoordDb db;
  const GraphPickBreakdown pickable{.total_gsst = 9, .pickable = 2};
  auto first = db.coord.note_frozen_graph_l0(kPeople, 10, 10, pickable, "tick");
  EXPECT_EQ(first.ticks, 1u);
  EXPECT_TRUE(first.warned);
  EXPECT_EQ(first.action, FrozenL0Action::Counted);
  auto second = db.coord.note_frozen_graph_l0(kPeople, 10, 10, pickable, "tick");
  EXPECT_FALSE(second.warned);
  auto third = db.coord.note_frozen_graph_l0(kPeople, 12, 10, pickable, "tick");
  EXPECT_TRUE(third.warned);
  EXPECT_EQ(third.ticks, 3u);
  EXPECT_EQ(third.action, FrozenL0Action::ClearedPickable);
  EXPECT_EQ(db.coord.frozen_ticks(kPeople), std::nullopt) << "the count starts over";
  EXPECT_EQ(db.gauge(kPeople), 3);
  db.coord.clear_frozen_graph_l0(kPeople);
  EXPECT_EQ(db.gauge(kPeople), 3) << "no count: nothing to clear";
  db.coord.note_frozen_graph_l0(kPeople, 1, 10, pickable, "tick");
  db.coord.clear_frozen_graph_l0(kPeople);
  EXPECT_EQ(db.gauge(kPeople), 0);
  EXPECT_EQ(db.coord.frozen_ticks(kPeople), std::nullopt);
}

TEST(GraphCoordTest, UnpinnedFamiliesAreCountedButNeverEscalate) {
  ScopedEnv env(kTicksVar, "0");
  CoordDb db;
  const GraphPickBreakdown b{.total_gsst = 3, .pickable = 1};
  for (int i = 1; i <= 5; ++i) {
    auto below = db.coord.note_frozen_graph_l0(kPeople, 4, 10, b, "tick");
    EXPECT_EQ(below.action, FrozenL0Action::Counted);
    auto stop_zero = db.coord.note_frozen_graph_l0(kOrders, 50, 0, b, "tick");
    EXPECT_EQ(stop_zero.action, FrozenL0Action::Counted) << "stop trigger 0 is never pinned";
  }
  EXPECT_EQ(db.coord.frozen_ticks(kPeople), 5u);
}

TEST(GraphCoordTest, EscalationKinds) {
  ScopedEnv env(kTicksVar, "0");
  CoordDb db;
  auto held = db.coord.note_frozen_graph_l0(kPeople, 10, 10, {.total_gsst = 4, .excluded_running = 4}, "tick");
  EXPECT_EQ(held.action, FrozenL0Action::ClearedExcluded);
  EXPECT_EQ(held.cleared, 0u);
  EXPECT_EQ(db.coord.frozen_ticks(kPeople), std::nullopt);

  const GraphPickBreakdown foreign{.total_gsst = 4, .excluded_cross_backend = 4};
  auto once = db.coord.note_frozen_graph_l0(kPeople, 10, 10, foreign, "tick");
  EXPECT_EQ(once.action, FrozenL0Action::OperatorRequired);
  auto again = db.coord.note_frozen_graph_l0(kPeople, 10, 10, foreign, "tick");
  EXPECT_EQ(again.action, FrozenL0Action::OperatorRequired);
  EXPECT_EQ(again.ticks, once.ticks + 1) << "the count stays, so the line repeats";
  EXPECT_EQ(db.gauge(kPeople), again.ticks);
  EXPECT_EQ(to_string(foreign),
            "total_gsst=4 pickable=0 excluded_running=0 excluded_being_compacted=0 excluded_cross_backend=4");
}

TEST(GraphCoordTest, ConfigLookupsAndContext) {
  CoordDb db;
  EXPECT_EQ(db.coord.graph_flush_config_for_cf(kPeople), std::nullopt) << "nothing registered yet";
  EXPECT_EQ(db.coord.graph_compaction_context(kPeople), std::nullopt);
  db.registry->register_config("people", {.dim = 3, .m_max0 = 9});
  EXPECT_EQ(db.coord.graph_flush_config_for_cf(kOrders), std::nullopt) << "a key-value family";
  EXPECT_EQ(db.coord.graph_flush_config_for_cf(999), std::nullopt);
  auto config = db.coord.graph_flush_config_for_cf(kPeople);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->dim, 3u);
  EXPECT_EQ(db.coord.graph_flush_config_by_name("people"), config);
  auto ctx = db.coord.graph_compaction_context(kPeople);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->table_dir, db.paths.sst_dir + "/cf-000012");
  EXPECT_EQ(ctx->config, *config);

  EXPECT_FALSE(db.coord.graph_rebalance_in_progress(kPeople));
  db.coord.set_graph_rebalance(kPeople, true);
  EXPECT_TRUE(db.coord.graph_rebalance_in_progress(kPeople));
  db.coord.set_graph_rebalance(kPeople, false);
  EXPECT_FALSE(db.coord.graph_rebalance_in_progress(kPeople));
}

}  // namespace
}  // namespace quorvane::db::flush::testing
