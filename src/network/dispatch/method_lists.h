// The method lists of the services served through the dispatch tables, in
// the order of their service definitions in proto/quorvane.proto:
//   X(index, Method, operation, RequestMessage, ResponseMessage, kind)
// The operation is the method name in lower snake case ("delete_" for
// Delete, a C++ keyword). A test checks every row against the descriptors.
#pragma once

#define QV_QUORVANE_METHODS(X) \
  X(0, Ping, ping, PingRequest, PingResponse, Unary) \
  X(1, Put, put, PutRequest, PutResponse, Unary) \
  X(2, Get, get, GetRequest, GetResponse, Unary) \
  X(3, Delete, delete_, DeleteRequest, DeleteResponse, Unary) \
  X(4, Merge, merge, MergeRequest, MergeResponse, Unary) \
  X(5, BatchWrite, batch_write, BatchWriteRequest, BatchWriteResponse, Unary) \
  X(6, ConditionalBatchWrite, conditional_batch_write, ConditionalBatchWriteRequest, ConditionalBatchWriteResponse, Unary) \
  X(7, ConditionalSet, conditional_set, ConditionalSetRequest, ConditionalSetResponse, Unary) \
  X(8, BatchGet, batch_get, BatchGetRequest, BatchGetResponse, Unary) \
  X(9, TextPut, text_put, TextPutRequest, TextPutResponse, Unary) \
  X(10, TextSearch, text_search, TextSearchRequest, TextSearchResponse, Unary) \
  X(11, TextGraphPut, text_graph_put, TextGraphPutRequest, TextGraphPutResponse, Unary) \
  X(12, TextGraphSearch, text_graph_search, TextGraphSearchRequest, TextGraphSearchResponse, Unary) \
  X(13, TextGraphQueryEdges, text_graph_query_edges, TextGraphQueryEdgesRequest, TextGraphQueryEdgesResponse, Unary) \
  X(14, TextGraphGetNode, text_graph_get_node, TextGraphGetNodeRequest, TextGraphGetNodeResponse, Unary) \
  X(15, Embed, embed, EmbedRequest, EmbedResponse, Unary) \
  X(16, TriplePut, triple_put, TriplePutRequest, TriplePutResponse, Unary) \
  X(17, TripleQuery, triple_query, TripleQueryRequest, TripleQueryResponse, Unary) \
  X(18, TripleBgp, triple_bgp, TripleBgpRequest, TripleBgpResponse, Unary) \
  X(19, TripleLink, triple_link, TripleLinkRequest, TripleLinkResponse, Unary) \
  X(20, ResolveConflict, resolve_conflict, ResolveConflictRequest, ResolveConflictResponse, Unary) \
  X(21, ResolveEntities, resolve_entities, ResolveEntitiesRequest, ResolveEntitiesResponse, Unary) \
  X(22, CreateVectorIndex, create_vector_index, CreateVectorIndexRequest, CreateVectorIndexResponse, Unary) \
  X(23, DropVectorIndex, drop_vector_index, DropVectorIndexRequest, DropVectorIndexResponse, Unary) \
  X(24, VectorPut, vector_put, VectorPutRequest, VectorPutResponse, Unary) \
  X(25, VectorDelete, vector_delete, VectorDeleteRequest, VectorDeleteResponse, Unary) \
  X(26, VectorSearch, vector_search, VectorSearchRequest, VectorSearchResponse, Unary) \
  X(27, VectorGet, vector_get, VectorGetRequest, VectorGetResponse, Unary) \
  X(28, VectorBatchPut, vector_batch_put, VectorBatchPutRequest, VectorBatchPutResponse, Unary) \
  X(29, VectorBatchDelete, vector_batch_delete, VectorBatchDeleteRequest, VectorBatchDeleteResponse, Unary) \
  X(30, VectorTrain, vector_train, VectorTrainRequest, VectorTrainResponse, Unary) \
  X(31, VectorSample, vector_sample, VectorSampleRequest, VectorSampleResponse, Unary) \
  X(32, VectorExport, vector_export, VectorExportRequest, VectorExportResponse, Unary) \
  X(33, SparseIngest, sparse_ingest, SparseIngestRequest, SparseIngestResponse, Unary) \
  X(34, HybridSearch, hybrid_search, HybridSearchRequest, HybridSearchResponse, Unary) \
  X(35, Scan, scan, ScanRequest, ScanResponse, Unary) \
  X(36, DeleteByPrefix, delete_by_prefix, DeleteByPrefixRequest, DeleteByPrefixResponse, Unary) \
  X(37, GetNodeStats, get_node_stats, GetNodeStatsRequest, GetNodeStatsResponse, Unary) \
  X(38, Checkpoint, checkpoint, CheckpointRequest, CheckpointResponse, Unary) \
  X(39, GetClusterClock, get_cluster_clock, GetClusterClockRequest, GetClusterClockResponse, Unary) \
  X(40, AgentAddStep, agent_add_step, AgentAddStepRequest, AgentAddStepResponse, Unary) \
  X(41, AgentAddEdge, agent_add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse, Unary) \
  X(42, AgentGetStep, agent_get_step, AgentGetStepRequest, AgentGetStepResponse, Unary) \
  X(43, AgentGetContent, agent_get_content, AgentGetContentRequest, AgentGetContentResponse, Unary) \
  X(44, AgentGetEdges, agent_get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse, Unary) \
  X(45, AgentLocalTraverse, agent_local_traverse, AgentLocalTraverseRequest, AgentLocalTraverseResponse, Unary) \
  X(46, AgentCasPut, agent_cas_put, AgentCasPutRequest, AgentCasPutResponse, Unary) \
  X(47, AgentTxnCommit, agent_txn_commit, AgentTxnCommitRequest, AgentTxnCommitResponse, Unary) \
  X(48, AgentClaim, agent_claim, AgentClaimRequest, AgentClaimResponse, Unary) \
  X(49, AgentLease, agent_lease, AgentLeaseRequest, AgentLeaseResponse, Unary) \
  X(50, AgentRenew, agent_renew, AgentRenewRequest, AgentRenewResponse, Unary) \
  X(51, AgentRelease, agent_release, AgentReleaseRequest, AgentReleaseResponse, Unary) \
  X(52, AgentPrewrite, agent_prewrite, AgentPrewriteRequest, AgentPrewriteResponse, Unary) \
  X(53, AgentCommitPrimary, agent_commit_primary, AgentCommitPrimaryRequest, AgentCommitPrimaryResponse, Unary) \
  X(54, AgentRollForward, agent_roll_forward, AgentRollForwardRequest, AgentRollForwardResponse, Unary) \
  X(55, AgentRollback, agent_rollback, AgentRollbackRequest, AgentRollbackResponse, Unary) \
  X(56, AgentResolveLock, agent_resolve_lock, AgentResolveLockRequest, AgentResolveLockResponse, Unary) \
  X(57, AgentReadTxnStatus, agent_read_txn_status, AgentReadTxnStatusRequest, AgentReadTxnStatusResponse, Unary) \
  X(58, AgentListDecidedPrimaries, agent_list_decided_primaries, AgentListDecidedPrimariesRequest, AgentListDecidedPrimariesResponse, Unary) \
  X(59, CrossShardTxnCommit, cross_shard_txn_commit, CrossShardCommitRequest, CrossShardTxnCommitResponse, Unary) \
  X(60, ResolveStaleTxn, resolve_stale_txn, ResolveStaleTxnRequest, ResolveStaleTxnResponse, Unary) \
  X(61, AgentResolveStaleTxn, agent_resolve_stale_txn, AgentResolveStaleTxnRequest, AgentResolveStaleTxnResponse, Unary) \
  X(62, AgentGcExpiredLocks, agent_gc_expired_locks, AgentGcExpiredLocksRequest, AgentGcExpiredLocksResponse, Unary) \
  X(63, TxnBegin, txn_begin, TxnBeginRequest, TxnBeginResponse, Unary) \
  X(64, TxnCommit, txn_commit, TxnCommitRequest, TxnCommitResponse, Unary) \
  X(65, TxnRollback, txn_rollback, TxnRollbackRequest, TxnRollbackResponse, Unary) \
  X(66, AgentExpireEdge, agent_expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse, Unary) \
  X(67, AgentCascadeExpire, agent_cascade_expire, AgentCascadeExpireRequest, AgentCascadeExpireResponse, Unary) \
  X(68, AgentSupersedeFact, agent_supersede_fact, AgentSupersedeFactRequest, AgentSupersedeFactResponse, Unary) \
  X(69, AgentMemoryIngest, agent_memory_ingest, AgentMemoryIngestRequest, AgentMemoryIngestResponse, Unary) \
  X(70, AgentEdgeHistory, agent_edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse, Unary) \
  X(71, AgentQueryProvenance, agent_query_provenance, AgentQueryProvenanceRequest, AgentQueryProvenanceResponse, Unary) \
  X(72, AgentManageTeamGrant, agent_manage_team_grant, AgentManageTeamGrantRequest, AgentManageTeamGrantResponse, Unary) \
  X(73, AgentStartRun, agent_start_run, AgentStartRunRequest, AgentStartRunResponse, Unary) \
  X(74, AgentRunStep, agent_run_step, AgentRunStepRequest, AgentRunStepResponse, Unary) \
  X(75, AgentCompleteStep, agent_complete_step, AgentCompleteStepRequest, AgentCompleteStepResponse, Unary) \
  X(76, AgentCheckpointGet, agent_checkpoint_get, AgentCheckpointGetRequest, AgentCheckpointGetResponse, Unary) \
  X(77, AgentCheckpointLatest, agent_checkpoint_latest, AgentCheckpointLatestRequest, AgentCheckpointLatestResponse, Unary) \
  X(78, AgentProvenanceChainQuery, agent_provenance_chain_query, AgentProvenanceChainQueryRequest, AgentProvenanceChainQueryResponse, Unary) \
  X(79, AgentResumeFromStep, agent_resume_from_step, AgentResumeFromStepRequest, AgentResumeFromStepResponse, Unary) \
  X(80, AgentResumeSemantic, agent_resume_semantic, AgentResumeSemanticRequest, AgentResumeSemanticResponse, Unary) \
  X(81, AgentGetRunStatus, agent_get_run_status, AgentGetRunStatusRequest, AgentGetRunStatusResponse, Unary) \
  X(82, AgentForkRun, agent_fork_run, AgentForkRunRequest, AgentForkRunResponse, Unary) \
  X(83, AgentForkAcrossCandidates, agent_fork_across_candidates, AgentForkAcrossCandidatesRequest, AgentForkAcrossCandidatesResponse, Unary) \
  X(84, AgentArtifactPut, agent_artifact_put, AgentArtifactPutRequest, AgentArtifactPutResponse, Unary) \
  X(85, AgentArtifactGet, agent_artifact_get, AgentArtifactGetRequest, AgentArtifactGetResponse, Unary) \
  X(86, AgentArtifactResolve, agent_artifact_resolve, AgentArtifactResolveRequest, AgentArtifactResolveResponse, Unary) \
  X(87, AgentTeamSnapshotLocal, agent_team_snapshot_local, TeamSnapshotLocalRequest, TeamSnapshotLocalResponse, Unary) \
  X(88, AgentTeamDiffLocal, agent_team_diff_local, TeamDiffLocalRequest, TeamDiffLocalResponse, Unary) \
  X(89, AgentBeliefQuery, agent_belief_query, AgentBeliefQueryRequest, AgentBeliefQueryResponse, Unary) \
  X(90, AgentBeliefDivergence, agent_belief_divergence, AgentBeliefDivergenceRequest, AgentBeliefDivergenceResponse, Unary) \
  X(91, AgentStateGet, agent_state_get, AgentStateGetRequest, AgentStateGetResponse, Unary) \
  X(92, AgentStateScan, agent_state_scan, AgentStateScanRequest, AgentStateScanResponse, Unary) \
  X(93, AgentAppendProvenance, agent_append_provenance, AgentAppendProvenanceRequest, AgentAppendProvenanceResponse, Unary) \
  X(94, AgentStateEdges, agent_state_edges, AgentStateEdgesRequest, AgentStateEdgesResponse, Unary) \
  X(95, AgentStateBatchGet, agent_state_batch_get, AgentStateBatchGetRequest, AgentStateBatchGetResponse, Unary) \
  X(96, AgentStateBeliefDivergence, agent_state_belief_divergence, AgentStateBeliefDivergenceRequest, AgentStateBeliefDivergenceResponse, Unary) \
  X(97, AgentRunCheckpointGet, agent_run_checkpoint_get, AgentRunCheckpointGetRequest, AgentRunCheckpointGetResponse, Unary) \
  X(98, AgentStateTeamRead, agent_state_team_read, AgentStateTeamReadRequest, AgentStateTeamReadResponse, Unary) \
  X(99, AgentStateConditionalWrite, agent_state_conditional_write, AgentStateConditionalWriteRequest, ConditionalBatchWriteResponse, Unary) \
  X(100, AgentStateVersions, agent_state_versions, AgentStateVersionsRequest, AgentStateVersionsResponse, Unary) \
  X(101, AgentStateAllocIds, agent_state_alloc_ids, AgentStateAllocIdsRequest, AgentStateAllocIdsResponse, Unary) \
  X(102, AgentSubscribeWrites, agent_subscribe_writes, AgentSubscribeWritesRequest, AgentWriteEventProto, ServerStream) \
  X(103, SubscribeCommitted, subscribe_committed, SubscribeCommittedRequest, CommittedFeedItem, ServerStream) \
  X(104, AgentFork, agent_fork, AgentForkRequest, AgentForkResponse, Unary) \
  X(105, AgentMergeBranch, agent_merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse, Unary) \
  X(106, AgentDiscardBranch, agent_discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse, Unary) \
  X(107, AgentListBranches, agent_list_branches, AgentListBranchesRequest, AgentListBranchesResponse, Unary) \
  X(108, AgentBranchPut, agent_branch_put, AgentBranchPutRequest, AgentBranchPutResponse, Unary) \
  X(109, AgentBranchGet, agent_branch_get, AgentBranchGetRequest, AgentBranchGetResponse, Unary) \
  X(110, CreateGraphIndex, create_graph_index, CreateGraphIndexRequest, CreateGraphIndexResponse, Unary) \
  X(111, DropGraphIndex, drop_graph_index, DropGraphIndexRequest, DropGraphIndexResponse, Unary) \
  X(112, GraphAddNode, graph_add_node, GraphAddNodeRequest, GraphAddNodeResponse, Unary) \
  X(113, GraphBatchAddNode, graph_batch_add_node, GraphBatchAddNodeRequest, GraphBatchAddNodeResponse, Unary) \
  X(114, GraphRemoveNode, graph_remove_node, GraphRemoveNodeRequest, GraphRemoveNodeResponse, Unary) \
  X(115, GraphAddEdge, graph_add_edge, GraphAddEdgeRequest, GraphAddEdgeResponse, Unary) \
  X(116, GraphBatchAddEdge, graph_batch_add_edge, GraphBatchAddEdgeRequest, GraphBatchAddEdgeResponse, Unary) \
  X(117, GraphBatchWrite, graph_batch_write, GraphBatchWriteRequest, GraphBatchWriteResponse, Unary) \
  X(118, GraphBatchRead, graph_batch_read, GraphBatchReadRequest, GraphBatchReadResponse, Unary) \
  X(119, GraphVlogFetch, graph_vlog_fetch, GraphVlogFetchRequest, GraphVlogFetchResponse, Unary) \
  X(120, GraphSearch, graph_search, GraphSearchRequest, GraphSearchResponse, Unary) \
  X(121, GraphSearchExpand, graph_search_expand, GraphSearchExpandRequest, GraphSearchExpandResponse, Unary) \
  X(122, GraphRagSearch, graph_rag_search, GraphRagSearchRequest, GraphRagSearchResponse, Unary) \
  X(123, GraphGetNode, graph_get_node, GraphGetNodeRequest, GraphGetNodeResponse, Unary) \
  X(124, GraphQueryEdges, graph_query_edges, GraphQueryEdgesRequest, GraphQueryEdgesResponse, Unary) \
  X(125, GraphQueryEdgesBatch, graph_query_edges_batch, GraphQueryEdgesBatchRequest, GraphQueryEdgesBatchResponse, Unary) \
  X(126, GraphGetNodesBatch, graph_get_nodes_batch, GraphGetNodesBatchRequest, GraphGetNodesBatchResponse, Unary) \
  X(127, GraphTraverse, graph_traverse, GraphTraverseRequest, GraphTraverseResponse, Unary) \
  X(128, GraphNodesByLabel, graph_nodes_by_label, GraphNodesByLabelRequest, GraphNodesByLabelResponse, Unary) \
  X(129, GraphTemporalJoin, graph_temporal_join, GraphTemporalJoinRequest, GraphTemporalJoinResponse, Unary) \
  X(130, GraphAnalytics, graph_analytics, GraphAnalyticsRequest, GraphAnalyticsResponse, Unary) \
  X(131, GraphAnalyticsEdges, graph_analytics_edges, GraphAnalyticsEdgesRequest, GraphAnalyticsEdgesResponse, Unary) \
  X(132, GraphAnalyticsWriteScores, graph_analytics_write_scores, GraphAnalyticsWriteScoresRequest, GraphAnalyticsWriteScoresResponse, Unary) \
  X(133, GraphShortestPath, graph_shortest_path, GraphShortestPathRequest, GraphShortestPathResponse, Unary) \
  X(134, GraphQuery, graph_query, GraphQueryRequest, GraphQueryResponse, Unary)

#define QV_AGENT_STATE_METHODS(X) \
  X(0, Fork, fork, AgentForkRequest, AgentForkResponse, Unary) \
  X(1, MergeBranch, merge_branch, AgentMergeBranchRequest, AgentMergeBranchResponse, Unary) \
  X(2, DiscardBranch, discard_branch, AgentDiscardBranchRequest, AgentDiscardBranchResponse, Unary) \
  X(3, ListBranches, list_branches, AgentListBranchesRequest, AgentListBranchesResponse, Unary) \
  X(4, BranchPut, branch_put, AgentBranchPutRequest, AgentBranchPutResponse, Unary) \
  X(5, BranchGet, branch_get, AgentBranchGetRequest, AgentBranchGetResponse, Unary) \
  X(6, AddStep, add_step, AgentAddStepRequest, AgentAddStepResponse, Unary) \
  X(7, AddEdge, add_edge, AgentAddEdgeRequest, AgentAddEdgeResponse, Unary) \
  X(8, GetStep, get_step, AgentGetStepRequest, AgentGetStepResponse, Unary) \
  X(9, GetContent, get_content, AgentGetContentRequest, AgentGetContentResponse, Unary) \
  X(10, GetEdges, get_edges, AgentGetEdgesRequest, AgentGetEdgesResponse, Unary) \
  X(11, Traverse, traverse, AgentTraverseRequest, AgentTraverseResponse, Unary) \
  X(12, FindSimilarChains, find_similar_chains, AgentFindSimilarChainsRequest, AgentFindSimilarChainsResponse, Unary) \
  X(13, CasPut, cas_put, AgentCasPutRequest, AgentCasPutResponse, Unary) \
  X(14, TxnCommit, txn_commit, AgentTxnCommitRequest, AgentTxnCommitResponse, Unary) \
  X(15, Claim, claim, AgentClaimRequest, AgentClaimResponse, Unary) \
  X(16, Lease, lease, AgentLeaseRequest, AgentLeaseResponse, Unary) \
  X(17, Renew, renew, AgentRenewRequest, AgentRenewResponse, Unary) \
  X(18, Release, release, AgentReleaseRequest, AgentReleaseResponse, Unary) \
  X(19, ExpireEdge, expire_edge, AgentExpireEdgeRequest, AgentExpireEdgeResponse, Unary) \
  X(20, EdgeHistory, edge_history, AgentEdgeHistoryRequest, AgentEdgeHistoryResponse, Unary) \
  X(21, QueryProvenance, query_provenance, AgentQueryProvenanceRequest, AgentQueryProvenanceResponse, Unary) \
  X(22, AgentManageTeamGrant, agent_manage_team_grant, AgentManageTeamGrantRequest, AgentManageTeamGrantResponse, Unary) \
  X(23, AgentTeamSnapshotLocal, agent_team_snapshot_local, TeamSnapshotLocalRequest, TeamSnapshotLocalResponse, Unary) \
  X(24, AgentTeamDiffLocal, agent_team_diff_local, TeamDiffLocalRequest, TeamDiffLocalResponse, Unary) \
  X(25, CascadeExpire, cascade_expire, AgentCascadeExpireRequest, AgentCascadeExpireResponse, Unary) \
  X(26, SupersedeFact, supersede_fact, AgentSupersedeFactRequest, AgentSupersedeFactResponse, Unary) \
  X(27, MemoryIngest, memory_ingest, AgentMemoryIngestRequest, AgentMemoryIngestResponse, Unary) \
  X(28, BeliefQuery, belief_query, AgentBeliefQueryRequest, AgentBeliefQueryResponse, Unary) \
  X(29, BeliefDivergence, belief_divergence, AgentBeliefDivergenceRequest, AgentBeliefDivergenceResponse, Unary) \
  X(30, StartRun, start_run, AgentStartRunRequest, AgentStartRunResponse, Unary) \
  X(31, RunStep, run_step, AgentRunStepRequest, AgentRunStepResponse, Unary) \
  X(32, CompleteStep, complete_step, AgentCompleteStepRequest, AgentCompleteStepResponse, Unary) \
  X(33, CheckpointGet, checkpoint_get, AgentCheckpointGetRequest, AgentCheckpointGetResponse, Unary) \
  X(34, CheckpointLatest, checkpoint_latest, AgentCheckpointLatestRequest, AgentCheckpointLatestResponse, Unary) \
  X(35, ProvenanceChainQuery, provenance_chain_query, AgentProvenanceChainQueryRequest, AgentProvenanceChainQueryResponse, Unary) \
  X(36, ResumeFromStep, resume_from_step, AgentResumeFromStepRequest, AgentResumeFromStepResponse, Unary) \
  X(37, ResumeSemantic, resume_semantic, AgentResumeSemanticRequest, AgentResumeSemanticResponse, Unary) \
  X(38, GetRunStatus, get_run_status, AgentGetRunStatusRequest, AgentGetRunStatusResponse, Unary) \
  X(39, ForkRun, fork_run, AgentForkRunRequest, AgentForkRunResponse, Unary) \
  X(40, ForkAcrossCandidates, fork_across_candidates, AgentForkAcrossCandidatesRequest, AgentForkAcrossCandidatesResponse, Unary) \
  X(41, ArtifactPut, artifact_put, AgentArtifactPutRequest, AgentArtifactPutResponse, Unary) \
  X(42, ArtifactGet, artifact_get, AgentArtifactGetRequest, AgentArtifactGetResponse, Unary) \
  X(43, ArtifactResolve, artifact_resolve, AgentArtifactResolveRequest, AgentArtifactResolveResponse, Unary) \
  X(44, WatchPrefix, watch_prefix, AgentWatchPrefixRequest, AgentWatchPrefixResponse, ServerStream)

#define QV_METADATA_METHODS(X) \
  X(0, GetShards, get_shards, GetShardsRequest, GetShardsResponse, Unary) \
  X(1, GetColumnFamilies, get_column_families, GetColumnFamiliesRequest, GetColumnFamiliesResponse, Unary) \
  X(2, ProposeOp, propose_op, ProposeMetadataOpRequest, ProposeMetadataOpResponse, Unary) \
  X(3, GetShardForKey, get_shard_for_key, GetShardForKeyRequest, GetShardForKeyResponse, Unary) \
  X(4, RegisterNode, register_node, RegisterNodeRequest, RegisterNodeResponse, Unary) \
  X(5, SubscribeShardEvents, subscribe_shard_events, SubscribeShardEventsRequest, ShardEventProto, ServerStream) \
  X(6, ReportNodeStats, report_node_stats, ReportNodeStatsRequest, ReportNodeStatsResponse, Unary) \
  X(7, TrainVectorIndex, train_vector_index, TrainVectorIndexRequest, TrainVectorIndexResponse, Unary) \
  X(8, TrainCoarseRouting, train_coarse_routing, TrainCoarseRoutingRequest, TrainCoarseRoutingResponse, Unary)

#define QV_METADATA_RAFT_METHODS(X) \
  X(0, AppendEntries, append_entries, AppendEntriesRequest, AppendEntriesResponse, Unary) \
  X(1, RequestVote, request_vote, RequestVoteRequest, RequestVoteResponse, Unary) \
  X(2, InstallSnapshot, install_snapshot, InstallSnapshotRequest, InstallSnapshotResponse, Unary)

// The shard Raft listener's service; its table belongs to the Raft listener.
#define QV_RAFT_METHODS(X) \
  X(0, AppendEntries, append_entries, AppendEntriesRequest, AppendEntriesResponse, Unary) \
  X(1, RequestVote, request_vote, RequestVoteRequest, RequestVoteResponse, Unary) \
  X(2, InstallSnapshot, install_snapshot, InstallSnapshotRequest, InstallSnapshotResponse, Unary) \
  X(3, InstallSnapshotStream, install_snapshot_stream, InstallSnapshotChunk, InstallSnapshotResponse, ClientStream) \
  X(4, TimeoutNow, timeout_now, TimeoutNowRequest, TimeoutNowResponse, Unary) \
  X(5, ShardStateDigest, shard_state_digest, ShardStateDigestRequest, ShardStateDigestResponse, Unary)
