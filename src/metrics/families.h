// The metric families of the process. Each accessor registers its family in
// the process-wide registry on first call (concurrent first calls wait for
// the one registration) and returns it; unlabelled families have their one
// series at once, labelled families get a series on first use:
//
//   metrics::wal_bytes_written_total().counter().inc(n);
//   metrics::lsm_l0_files().gauge({std::to_string(cf_id)}).set(files);
//   metrics::raft_proposals_total().counter({node, "accepted"}).inc();
//
// Label values are given in the order of the label names listed here.
// Counters count whole units; durations are in seconds.
#pragma once

#include "metrics/registry.h"

namespace quorvane::metrics {

// gauge, labels: invariant
Family& metadata_registry_invariant_violations();
// histogram, labels: rpc, model
Family& rerank_duration_seconds();
// counter, labels: rpc, model_requested, model_applied
Family& rerank_requests_total();
// counter, labels: rpc, reason
Family& rerank_downgrades_total();
// counter, labels: none
Family& triple_logical_writes_total();
// histogram, labels: kind
Family& triple_rows_staged();
// counter, labels: outcome
Family& triple_dict_total();
// counter, labels: outcome
Family& triple_literal_dict_total();
// counter, labels: none
Family& triple_meta_alloc_reservations_total();
// counter, labels: none
Family& triple_meta_alloc_retries_total();
// histogram, labels: kind
Family& gtriple_batch_rows();
// counter, labels: none
Family& triple_dup_literal_candidates_total();
// counter, labels: none
Family& entity_id_collision_folds_skipped_total();
// counter, labels: none
Family& triple_compaction_dropped_versions_total();
// counter, labels: node_id
Family& raft_elections_total();
// counter, labels: cf
Family& raft_snapshot_shrink_refused_total();
// counter, labels: cf
Family& raft_unattributed_buffered_bytes_total();
// counter, labels: node_id, status
Family& raft_proposals_total();
// counter, labels: node_id
Family& raft_append_entries_sent_total();
// counter, labels: node_id
Family& raft_leader_changes_total();
// gauge, labels: node_id
Family& raft_current_term();
// gauge, labels: node_id
Family& raft_is_leader();
// gauge, labels: node_id
Family& raft_commit_index();
// gauge, labels: node_id
Family& raft_last_applied();
// counter, labels: none
Family& block_cache_hits_total();
// counter, labels: none
Family& block_cache_misses_total();
// counter, labels: none
Family& block_cache_evictions_total();
// counter, labels: none
Family& sst_readahead_window_reads_total();
// counter, labels: none
Family& sst_readahead_blocks_served_total();
// counter, labels: none
Family& sst_readahead_bytes_wasted_total();
// counter, labels: none
Family& memtable_freeze_total();
// counter, labels: none
Family& memtable_flush_total();
// gauge, labels: cf
Family& lsm_l0_files();
// counter, labels: none
Family& lsm_write_stall_micros_total();
// gauge, labels: pool
Family& lsm_compactor_active_threads();
// gauge, labels: none
Family& lsm_flush_queue_depth();
// gauge, labels: cf
Family& graph_compaction_frozen_l0_escalations();
// counter, labels: none
Family& wal_bytes_written_total();
// gauge, labels: none
Family& cross_shard_stale_locks();
// counter, labels: outcome
Family& cross_shard_resolve_total();
// counter, labels: path
Family& cross_shard_commit_path_total();
// gauge, labels: none
Family& cross_shard_clock_skew_ms();

// Registers the eleven storage families so that they are shown from the start,
// before the storage engine first touches them.
void preregister_storage_metrics();

// Registers the triple-store families and creates the series that must be
// shown from the start (dictionary outcomes "hit" and "miss", the histogram
// series of kinds "triple_put" and "convergence").
void preregister_triple_metrics();

// Registers every family that the metrics endpoint shows from its start:
// rerank, triple and Raft families.
void preregister_endpoint_metrics();

}  // namespace quorvane::metrics
