// The process-wide families as the endpoint shows them. These tests share the
// default registry, so they only touch series the endpoint creates anyway.
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/exposition.h"
#include "metrics/families.h"

namespace quorvane::metrics {
namespace {

struct Block {
  std::string help;
  std::string type;
  std::vector<std::string> samples;
};

// Parses the exposition into families in order of appearance; a family named
// twice fails the test.
std::vector<std::pair<std::string, Block>> parse(const std::string& text) {
  std::vector<std::pair<std::string, Block>> out;
  std::set<std::string> seen;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# HELP ")) {
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      EXPECT_TRUE(seen.insert(name).second) << "family named twice: " << name;
      out.push_back({name, Block{rest.substr(name.size() + 1), "", {}}});
    } else if (line.starts_with("# TYPE ")) {
      EXPECT_FALSE(out.empty());
      out.back().second.type = line.substr(line.rfind(' ') + 1);
    } else if (!line.empty()) {
      EXPECT_FALSE(out.empty()) << line;
      if (!out.empty()) out.back().second.samples.push_back(line);
    }
  }
  return out;
}

TEST(Families, EndpointStartShowsStartupAndEndpointSetsOnceAndSorted) {
  preregister_storage_metrics();
  preregister_endpoint_metrics();
  preregister_endpoint_metrics();  // idempotent: families are created once
  auto blocks = parse(gather_metrics_text());

  std::vector<std::string> names;
  for (const auto& [name, block] : blocks) names.push_back(name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

  std::map<std::string, Block> by_name(blocks.begin(), blocks.end());
  // Unlabelled families at 0, with their kind and help text.
  struct Expect {
    const char* name;
    const char* type;
    const char* help;
  };
  const Expect shown[] = {
      {"quorvane_block_cache_hits_total", "counter", "Total number of block cache lookups that hit a cached block"},
      {"quorvane_block_cache_misses_total", "counter", "Total number of block cache lookups that missed"},
      {"quorvane_block_cache_evictions_total", "counter", "Total number of blocks evicted from the block cache"},
      {"quorvane_memtable_freeze_total", "counter",
       "Total number of memtable freeze operations (active \u2192 immutable)"},
      {"quorvane_memtable_flush_total", "counter", "Total number of memtable flushes to SST files completed"},
      {"quorvane_wal_bytes_written_total", "counter", "Total bytes written to the WAL"},
      {"quorvane_lsm_write_stall_micros_total", "counter", "Total microseconds spent in L0 write-stall paths"},
      {"quorvane_lsm_flush_queue_depth", "gauge", "Number of flush tasks queued but not yet started"},
      {"quorvane_triple_logical_writes_total", "counter",
       "Total successful logical triple writes accepted by the gateway"},
      {"quorvane_triple_meta_alloc_reservations_total", "counter",
       "Total successful triple META id allocation reservations"},
      {"quorvane_triple_meta_alloc_retries_total", "counter", "Total triple META id allocation CAS retries"},
      {"quorvane_triple_dup_literal_candidates_total", "counter",
       "Total literal candidates selected by triple scans but discarded by bound-literal filtering"},
      {"quorvane_triple_compaction_dropped_versions_total", "counter",
       "Total triple versions or tombstones dropped by retention-aware compaction"},
      {"quorvane_entity_id_collision_folds_skipped_total", "counter",
       "Total entity-identity folds skipped due to a detected surface-hash collision at the same canonical_id"},
  };
  for (const auto& e : shown) {
    ASSERT_TRUE(by_name.contains(e.name)) << e.name;
    const Block& b = by_name[e.name];
    EXPECT_EQ(b.type, e.type) << e.name;
    EXPECT_EQ(b.help, e.help) << e.name;
    EXPECT_EQ(b.samples, std::vector<std::string>{std::string(e.name) + " 0"}) << e.name;
  }
  EXPECT_EQ(by_name["quorvane_triple_dict_total"].samples,
            (std::vector<std::string>{"quorvane_triple_dict_total{outcome=\"hit\"} 0",
                                      "quorvane_triple_dict_total{outcome=\"miss\"} 0"}));
  EXPECT_EQ(by_name["quorvane_triple_literal_dict_total"].samples,
            (std::vector<std::string>{"quorvane_triple_literal_dict_total{outcome=\"hit\"} 0",
                                      "quorvane_triple_literal_dict_total{outcome=\"miss\"} 0"}));
  EXPECT_EQ(by_name["quorvane_triple_rows_staged"].samples,
            (std::vector<std::string>{
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"1\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"3\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"5\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"7\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"9\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"11\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"13\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"16\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"24\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"32\"} 0",
                "quorvane_triple_rows_staged_bucket{kind=\"triple_put\",le=\"+Inf\"} 0",
                "quorvane_triple_rows_staged_sum{kind=\"triple_put\"} 0",
                "quorvane_triple_rows_staged_count{kind=\"triple_put\"} 0",
            }));
  EXPECT_EQ(by_name["quorvane_gtriple_batch_rows"].samples.size(), 7u + 1 + 2);
  EXPECT_EQ(by_name["quorvane_gtriple_batch_rows"].samples.front(),
            "quorvane_gtriple_batch_rows_bucket{kind=\"convergence\",le=\"1\"} 0");
  EXPECT_EQ(blocks.size(), std::size(shown) + 4);

  // Registered but without series until first use: not shown.
  const char* hidden[] = {"quorvane_raft_elections_total", "quorvane_raft_is_leader", "quorvane_rerank_requests_total",
                          "quorvane_rerank_duration_seconds", "quorvane_lsm_l0_files",
                          "quorvane_graph_compaction_frozen_l0_escalations", "quorvane_lsm_compactor_active_threads",
                          "quorvane_sst_readahead_window_reads_total", "quorvane_cross_shard_stale_locks"};
  for (const char* name : hidden) {
    EXPECT_FALSE(by_name.contains(name)) << name;
  }
  EXPECT_NE(default_registry().find("quorvane_raft_is_leader"), nullptr);
  EXPECT_EQ(default_registry().find("quorvane_sst_readahead_window_reads_total"), nullptr) << "first use only";
}

TEST(Families, KindsLabelsAndBucketsOfLabelledFamilies) {
  struct Expect {
    Family& family;
    MetricKind kind;
    std::vector<std::string> labels;
  };
  const Expect cases[] = {
      {metadata_registry_invariant_violations(), MetricKind::gauge, {"invariant"}},
      {rerank_duration_seconds(), MetricKind::histogram, {"rpc", "model"}},
      {rerank_requests_total(), MetricKind::counter, {"rpc", "model_requested", "model_applied"}},
      {rerank_downgrades_total(), MetricKind::counter, {"rpc", "reason"}},
      {raft_proposals_total(), MetricKind::counter, {"node_id", "status"}},
      {raft_snapshot_shrink_refused_total(), MetricKind::counter, {"cf"}},
      {raft_current_term(), MetricKind::gauge, {"node_id"}},
      {lsm_l0_files(), MetricKind::gauge, {"cf"}},
      {lsm_compactor_active_threads(), MetricKind::gauge, {"pool"}},
      {cross_shard_resolve_total(), MetricKind::counter, {"outcome"}},
      {cross_shard_commit_path_total(), MetricKind::counter, {"path"}},
      {cross_shard_clock_skew_ms(), MetricKind::gauge, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.family.kind(), c.kind) << c.family.name();
    EXPECT_EQ(c.family.label_names(), c.labels) << c.family.name();
  }
  EXPECT_EQ(rerank_duration_seconds().buckets(),
            (std::vector<double>{0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5}));
  EXPECT_EQ(gtriple_batch_rows().buckets(), (std::vector<double>{1, 4, 8, 12, 16, 24, 32}));
  EXPECT_EQ(cross_shard_commit_path_total().help(),
            "Cross-shard commit-coordinator path taken (single_shard=no-2PC fast path | percolator_2pc=multi-shard "
            "2PC)");
}

TEST(Exposition, ExtraTextIsAppendedAndReplacesRegistryFamiliesOfSameName) {
  preregister_storage_metrics();
  const std::string base = gather_metrics_text();
  ASSERT_NE(base.find("quorvane_wal_bytes_written_total 0\n"), std::string::npos);

  set_extra_metrics_text("");
  EXPECT_EQ(gather_metrics_text(), base) << "an empty extra text adds nothing";

  set_extra_metrics_text("# custom\nqv_other 1");  // no final line feed: kept as is
  EXPECT_EQ(gather_metrics_text(), base + "# custom\nqv_other 1");

  const std::string aggregate =
      "# HELP quorvane_wal_bytes_written_total Total bytes written to the WAL\n"
      "# TYPE quorvane_wal_bytes_written_total counter\n"
      "quorvane_wal_bytes_written_total 4096\n";
  set_extra_metrics_text("first");
  set_extra_metrics_text(aggregate);  // only the second text stays
  std::string text = gather_metrics_text();
  EXPECT_TRUE(text.ends_with(aggregate));
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_EQ(text.find("quorvane_wal_bytes_written_total 0\n"), std::string::npos);
  size_t first = text.find("# HELP quorvane_wal_bytes_written_total");
  EXPECT_EQ(text.find("# HELP quorvane_wal_bytes_written_total", first + 1), std::string::npos)
      << "the family is named once";
  EXPECT_NE(text.find("quorvane_block_cache_hits_total 0\n"), std::string::npos) << "other families stay";
  set_extra_metrics_text("");
}

}  // namespace
}  // namespace quorvane::metrics
