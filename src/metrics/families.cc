#include "metrics/families.h"

namespace quorvane::metrics {

namespace {
Family& make(const char* name, MetricKind kind, std::vector<std::string> labels, const char* help,
             std::vector<double> buckets) {
  return default_registry().register_family(name, help, kind, std::move(labels), std::move(buckets));
}
}  // namespace


Family& metadata_registry_invariant_violations() {
  static Family& family = make("quorvane_metadata_registry_invariant_violations", MetricKind::gauge, {"invariant"},
                               "Number of registry-consistency invariant violations, by invariant id", {});
  return family;
}

Family& rerank_duration_seconds() {
  static Family& family = make("quorvane_rerank_duration_seconds", MetricKind::histogram, {"rpc", "model"},
                               "Latency distribution of the gateway second-stage rerank", {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5});
  return family;
}

Family& rerank_requests_total() {
  static Family& family = make("quorvane_rerank_requests_total", MetricKind::counter, {"rpc", "model_requested", "model_applied"},
                               "Total second-stage rerank requests by requested vs applied model", {});
  return family;
}

Family& rerank_downgrades_total() {
  static Family& family = make("quorvane_rerank_downgrades_total", MetricKind::counter, {"rpc", "reason"},
                               "Total rerank downgrades from the requested model to score-fusion, by reason", {});
  return family;
}

Family& triple_logical_writes_total() {
  static Family& family = make("quorvane_triple_logical_writes_total", MetricKind::counter, {},
                               "Total successful logical triple writes accepted by the gateway", {});
  return family;
}

Family& triple_rows_staged() {
  static Family& family = make("quorvane_triple_rows_staged", MetricKind::histogram, {"kind"},
                               "Rows staged per successful logical triple write", {1, 3, 5, 7, 9, 11, 13, 16, 24, 32});
  return family;
}

Family& triple_dict_total() {
  static Family& family = make("quorvane_triple_dict_total", MetricKind::counter, {"outcome"},
                               "Total resource-term dictionary lookup outcomes", {});
  return family;
}

Family& triple_literal_dict_total() {
  static Family& family = make("quorvane_triple_literal_dict_total", MetricKind::counter, {"outcome"},
                               "Total literal dictionary lookup outcomes", {});
  return family;
}

Family& triple_meta_alloc_reservations_total() {
  static Family& family = make("quorvane_triple_meta_alloc_reservations_total", MetricKind::counter, {},
                               "Total successful triple META id allocation reservations", {});
  return family;
}

Family& triple_meta_alloc_retries_total() {
  static Family& family = make("quorvane_triple_meta_alloc_retries_total", MetricKind::counter, {},
                               "Total triple META id allocation CAS retries", {});
  return family;
}

Family& gtriple_batch_rows() {
  static Family& family = make("quorvane_gtriple_batch_rows", MetricKind::histogram, {"kind"},
                               "Rows staged for a structured TextGraph convergence write", {1, 4, 8, 12, 16, 24, 32});
  return family;
}

Family& triple_dup_literal_candidates_total() {
  static Family& family = make("quorvane_triple_dup_literal_candidates_total", MetricKind::counter, {},
                               "Total literal candidates selected by triple scans but discarded by bound-literal filtering", {});
  return family;
}

Family& entity_id_collision_folds_skipped_total() {
  static Family& family = make("quorvane_entity_id_collision_folds_skipped_total", MetricKind::counter, {},
                               "Total entity-identity folds skipped due to a detected surface-hash collision at the same canonical_id", {});
  return family;
}

Family& triple_compaction_dropped_versions_total() {
  static Family& family = make("quorvane_triple_compaction_dropped_versions_total", MetricKind::counter, {},
                               "Total triple versions or tombstones dropped by retention-aware compaction", {});
  return family;
}

Family& raft_elections_total() {
  static Family& family = make("quorvane_raft_elections_total", MetricKind::counter, {"node_id"},
                               "Total number of Raft elections started", {});
  return family;
}

Family& raft_snapshot_shrink_refused_total() {
  static Family& family = make("quorvane_raft_snapshot_shrink_refused_total", MetricKind::counter, {"cf"},
                               "Transfer-snapshot installs refused by the shrink guard", {});
  return family;
}

Family& raft_unattributed_buffered_bytes_total() {
  static Family& family = make("quorvane_raft_unattributed_buffered_bytes_total", MetricKind::counter, {"cf"},
                               "Detections of buffered memtable bytes no shard has stamped", {});
  return family;
}

Family& raft_proposals_total() {
  static Family& family = make("quorvane_raft_proposals_total", MetricKind::counter, {"node_id", "status"},
                               "Total number of Raft proposals by outcome", {});
  return family;
}

Family& raft_append_entries_sent_total() {
  static Family& family = make("quorvane_raft_append_entries_sent_total", MetricKind::counter, {"node_id"},
                               "Total number of AppendEntries RPCs sent by this node", {});
  return family;
}

Family& raft_leader_changes_total() {
  static Family& family = make("quorvane_raft_leader_changes_total", MetricKind::counter, {"node_id"},
                               "Total number of times this node became the Raft leader", {});
  return family;
}

Family& raft_current_term() {
  static Family& family = make("quorvane_raft_current_term", MetricKind::gauge, {"node_id"},
                               "Current Raft term of this node", {});
  return family;
}

Family& raft_is_leader() {
  static Family& family = make("quorvane_raft_is_leader", MetricKind::gauge, {"node_id"},
                               "1 if this node is the current Raft leader, 0 otherwise", {});
  return family;
}

Family& raft_commit_index() {
  static Family& family = make("quorvane_raft_commit_index", MetricKind::gauge, {"node_id"},
                               "Current Raft commit index", {});
  return family;
}

Family& raft_last_applied() {
  static Family& family = make("quorvane_raft_last_applied", MetricKind::gauge, {"node_id"},
                               "Last log index applied to the state machine", {});
  return family;
}

Family& block_cache_hits_total() {
  static Family& family = make("quorvane_block_cache_hits_total", MetricKind::counter, {},
                               "Total number of block cache lookups that hit a cached block", {});
  return family;
}

Family& block_cache_misses_total() {
  static Family& family = make("quorvane_block_cache_misses_total", MetricKind::counter, {},
                               "Total number of block cache lookups that missed", {});
  return family;
}

Family& block_cache_evictions_total() {
  static Family& family = make("quorvane_block_cache_evictions_total", MetricKind::counter, {},
                               "Total number of blocks evicted from the block cache", {});
  return family;
}

Family& sst_readahead_window_reads_total() {
  static Family& family = make("quorvane_sst_readahead_window_reads_total", MetricKind::counter, {},
                               "Total coalesced window reads issued by SST sequential readahead", {});
  return family;
}

Family& sst_readahead_blocks_served_total() {
  static Family& family = make("quorvane_sst_readahead_blocks_served_total", MetricKind::counter, {},
                               "Total data blocks served from a resident SST readahead window (no syscall)", {});
  return family;
}

Family& sst_readahead_bytes_wasted_total() {
  static Family& family = make("quorvane_sst_readahead_bytes_wasted_total", MetricKind::counter, {},
                               "Total prefetched SST readahead window bytes never served to a block", {});
  return family;
}

Family& memtable_freeze_total() {
  static Family& family = make("quorvane_memtable_freeze_total", MetricKind::counter, {},
                               "Total number of memtable freeze operations (active → immutable)", {});
  return family;
}

Family& memtable_flush_total() {
  static Family& family = make("quorvane_memtable_flush_total", MetricKind::counter, {},
                               "Total number of memtable flushes to SST files completed", {});
  return family;
}

Family& lsm_l0_files() {
  static Family& family = make("quorvane_lsm_l0_files", MetricKind::gauge, {"cf"},
                               "Current L0 SST file count per column family", {});
  return family;
}

Family& lsm_write_stall_micros_total() {
  static Family& family = make("quorvane_lsm_write_stall_micros_total", MetricKind::counter, {},
                               "Total microseconds spent in L0 write-stall paths", {});
  return family;
}

Family& lsm_compactor_active_threads() {
  static Family& family = make("quorvane_lsm_compactor_active_threads", MetricKind::gauge, {"pool"},
                               "Compaction worker threads currently executing a task", {});
  return family;
}

Family& lsm_flush_queue_depth() {
  static Family& family = make("quorvane_lsm_flush_queue_depth", MetricKind::gauge, {},
                               "Number of flush tasks queued but not yet started", {});
  return family;
}

Family& graph_compaction_frozen_l0_escalations() {
  static Family& family = make("quorvane_graph_compaction_frozen_l0_escalations", MetricKind::gauge, {"cf"},
                               "Times the frozen-L0 safety valve escalated for a graph CF (#214)", {});
  return family;
}

Family& wal_bytes_written_total() {
  static Family& family = make("quorvane_wal_bytes_written_total", MetricKind::counter, {},
                               "Total bytes written to the WAL", {});
  return family;
}

Family& cross_shard_stale_locks() {
  static Family& family = make("quorvane_cross_shard_stale_locks", MetricKind::gauge, {},
                               "Stale cross-shard locks reclaimed by the most recent ResolveStaleTxn sweep", {});
  return family;
}

Family& cross_shard_resolve_total() {
  static Family& family = make("quorvane_cross_shard_resolve_total", MetricKind::counter, {"outcome"},
                               "Cross-shard locks resolved, labelled by outcome (rolled_forward|rolled_back)", {});
  return family;
}

Family& cross_shard_commit_path_total() {
  static Family& family = make("quorvane_cross_shard_commit_path_total", MetricKind::counter, {"path"},
                               "Cross-shard commit-coordinator path taken (single_shard=no-2PC fast path | percolator_2pc=multi-shard 2PC)", {});
  return family;
}

Family& cross_shard_clock_skew_ms() {
  static Family& family = make("quorvane_cross_shard_clock_skew_ms", MetricKind::gauge, {},
                               "Configured HLC commit-wait clock-skew bound in milliseconds", {});
  return family;
}

void preregister_storage_metrics() {
  block_cache_hits_total();
  block_cache_misses_total();
  block_cache_evictions_total();
  memtable_freeze_total();
  memtable_flush_total();
  wal_bytes_written_total();
  lsm_l0_files();
  lsm_write_stall_micros_total();
  lsm_compactor_active_threads();
  lsm_flush_queue_depth();
  graph_compaction_frozen_l0_escalations();
}

void preregister_triple_metrics() {
  triple_logical_writes_total();
  triple_rows_staged().histogram({"triple_put"});
  triple_dict_total().counter({"hit"}).inc(0);
  triple_dict_total().counter({"miss"}).inc(0);
  triple_literal_dict_total().counter({"hit"}).inc(0);
  triple_literal_dict_total().counter({"miss"}).inc(0);
  triple_meta_alloc_reservations_total();
  triple_meta_alloc_retries_total();
  gtriple_batch_rows().histogram({"convergence"});
  triple_dup_literal_candidates_total();
  triple_compaction_dropped_versions_total();
  entity_id_collision_folds_skipped_total();
}

void preregister_endpoint_metrics() {
  rerank_duration_seconds();
  rerank_requests_total();
  rerank_downgrades_total();
  preregister_triple_metrics();
  raft_elections_total();
  raft_snapshot_shrink_refused_total();
  raft_unattributed_buffered_bytes_total();
  raft_proposals_total();
  raft_append_entries_sent_total();
  raft_leader_changes_total();
  raft_current_term();
  raft_is_leader();
  raft_commit_index();
  raft_last_applied();
}

}  // namespace quorvane::metrics
