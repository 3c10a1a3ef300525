// Byte fixtures of the Raft, metadata, graph, vector, transaction and agent
// families: packed and unpacked lists, oneofs, presence of nested messages and
// explicit-presence scalars, two-byte keys.
#include <gtest/gtest.h>

#include <limits>

#include "proto/agent.pb.h"
#include "proto/agent_run.pb.h"
#include "proto/agent_state.pb.h"
#include "proto/fixture.h"
#include "proto/graph.pb.h"
#include "proto/metadata.pb.h"
#include "proto/raft.pb.h"
#include "proto/text.pb.h"
#include "proto/txn.pb.h"
#include "proto/vector.pb.h"

namespace quorvane::proto_test {
namespace {

namespace v1 = ::quorvane::v1;

const MessageFixture kRaftMetadataFixtures[] = {
    fixture<v1::RequestVoteResponse>("vote_refused", [](auto& m) { m.set_term(3); }, "08 03"),
    fixture<v1::RequestVoteResponse>("vote_granted",
                                     [](auto& m) {
                                       m.set_term(3);
                                       m.set_vote_granted(true);
                                     },
                                     "08 03 10 01"),
    fixture<v1::AppendEntriesResponse>("append_success_term_zero", [](auto& m) { m.set_success(true); }, "10 01"),
    fixture<v1::AppendEntriesRequest>("heartbeat",
                                      [](auto& m) {
                                        m.set_term(1);
                                        m.set_leader_id(1);
                                      },
                                      "08 01 10 01"),
    fixture<v1::AppendEntriesRequest>("default_entry_kept", [](auto& m) { m.add_entries(); }, "2a 00"),
    fixture<v1::RequestVoteRequest>("pre_vote", [](auto& m) { m.set_pre_vote(true); }, "30 01"),
    fixture<v1::InstallSnapshotChunk>("last_chunk_without_data", [](auto& m) { m.set_eof(true); }, "40 01"),
    fixture<v1::ShardInfoProto>("one_replica_packed", [](auto& m) { m.add_replicas(1); }, "32 01 01"),
    fixture<v1::RegisterNodeResponse>("register_success", [](auto& m) { m.set_success(true); }, "08 01"),
    fixture<v1::RegisterNodeRequest>("register_default_node", [](auto& m) { m.mutable_node(); }, "0a 00"),
};

const MessageFixture kGraphVectorFixtures[] = {
    fixture<v1::GraphBatchReadResponse>("batch_read_missing_then_found",
                                        [](auto& m) {
                                          m.add_values();
                                          auto* v = m.add_values();
                                          v->set_found(true);
                                          v->set_value("v");
                                        },
                                        "0a 00 0a 05 08 01 12 01 76"),
    fixture<v1::GraphAnalyticsEdgesResponse>("analytics_edges_empty", [](auto&) {}, ""),
    fixture<v1::GraphAnalyticsEdgesResponse>("analytics_edges_packed",
                                             [](auto& m) {
                                               m.add_src(1);
                                               m.add_dst(2);
                                             },
                                             "0a 01 01 12 01 02"),
    fixture<v1::VectorSearchResponse>("default_result_kept", [](auto& m) { m.add_results(); }, "0a 00"),
    fixture<v1::VectorGetResponse>("vector_missing", [](auto&) {}, ""),
    fixture<v1::VectorGetResponse>("vector_packed_floats",
                                   [](auto& m) {
                                     m.set_found(true);
                                     m.add_vector(1.0f);
                                     m.add_vector(2.0f);
                                   },
                                   "08 01 12 08 00 00 80 3f 00 00 00 40"),
    fixture<v1::VectorSearchRequest>("filter_set_without_member", [](auto& m) { m.mutable_filter(); }, "2a 00"),
    fixture<v1::VectorSearchRequest>("filter_or_of_two_conditions",
                                     [](auto& m) {
                                       auto* any = m.mutable_filter()->mutable_or_filter();
                                       any->add_filters()->mutable_condition()->set_field("a");
                                       any->add_filters()->mutable_condition()->set_field("a");
                                     },
                                     "2a 10 1a 0e 0a 05 0a 03 0a 01 61 0a 05 0a 03 0a 01 61"),
    fixture<v1::VectorSearchRequest>("two_byte_key_field_16", [](auto& m) { m.set_group_missing_as_own(true); },
                                     "80 01 01"),
    fixture<v1::CreateVectorIndexRequest>("default_config_present",
                                          [](auto& m) {
                                            m.set_index_name("i");
                                            m.mutable_config();
                                          },
                                          "0a 01 69 12 00"),
    fixture<v1::VectorIndexConfig>("two_byte_keys_16_to_25",
                                   [](auto& m) {
                                     m.set_compact_delete_ratio(1.0f);
                                     m.set_nlist_coarse(1);
                                     m.set_tenant_promote_threshold(2);
                                   },
                                   "85 01 00 00 80 3f 88 01 01 c8 01 02"),
    // A oneof member holding -0.0 is set, so its value goes out.
    fixture<v1::VectorFilterValue>("filter_value_negative_zero_written",
                                   [](auto& m) { m.set_double_value(-0.0); }, "19 00 00 00 00 00 00 00 80"),
    fixture<v1::VectorFilterValue>("filter_value_nan_written",
                                   [](auto& m) { m.set_double_value(std::numeric_limits<double>::quiet_NaN()); },
                                   "19 00 00 00 00 00 00 f8 7f"),
    fixture<v1::VectorPutRequest>("attribute_negative_zero_kept",
                                  [](auto& m) { (*m.mutable_attributes())["a"].set_double_value(-0.0); },
                                  "22 0e 0a 01 61 12 09 19 00 00 00 00 00 00 00 80"),
};

const MessageFixture kTxnFixtures[] = {
    fixture<v1::AgentClaimRequest>("claim",
                                   [](auto& m) {
                                     m.set_key("k");
                                     m.set_agent_id("a");
                                   },
                                   "0a 01 6b 12 01 61"),
    fixture<v1::CrossShardTxnWrite>("delete_and_read_only",
                                    [](auto& m) {
                                      m.set_cf(1);
                                      m.set_key("k");
                                      m.set_delete_(true);
                                      m.set_read_only(true);
                                    },
                                    "08 01 12 01 6b 20 01 28 01"),
    fixture<v1::TxnBeginResponse>("txn_id_is_bytes", [](auto& m) { m.set_txn_id(std::string("\xff\x00", 2)); },
                                  "0a 02 ff 00"),
};

const MessageFixture kAgentFixtures[] = {
    fixture<v1::AgentGetStepResponse>("step_missing", [](auto&) {}, ""),
    fixture<v1::AgentGetStepResponse>("step_found_empty_json", [](auto& m) { m.set_found(true); }, "08 01"),
    fixture<v1::AgentCascadeExpireResponse>("closed_facts_packed",
                                            [](auto& m) {
                                              m.add_closed_facts(5);
                                              m.add_closed_facts(300);
                                            },
                                            "12 03 05 ac 02"),
    fixture<v1::AgentMemoryIngestResponse>("committed_action_zero", [](auto& m) { m.set_committed(true); }, "20 01"),
    fixture<v1::AgentMemoryIngestResponse>("superseded_packed",
                                           [](auto& m) {
                                             m.add_superseded(1);
                                             m.add_superseded(300);
                                           },
                                           "1a 03 01 ac 02"),
    fixture<v1::AgentGetEdgesResponse>("default_edge_kept", [](auto& m) { m.add_edges(); }, "0a 00"),
    fixture<v1::AgentLocalTraverseResponse>("empty_step_json_kept", [](auto& m) { m.add_step_jsons(""); }, "0a 00"),
    fixture<v1::AgentAppendProvenanceResponse>("applied_nothing_appended", [](auto& m) { m.set_applied(true); },
                                               "10 01"),
    fixture<v1::AgentManageTeamGrantResponse>("grant_applied",
                                              [](auto& m) {
                                                m.set_applied(true);
                                                m.set_applied_at_ms(1000);
                                              },
                                              "08 01 10 e8 07"),
    fixture<v1::KnowledgeChangeProto>("addition_of_default_edge", [](auto& m) { m.mutable_after(); }, "1a 00"),
    fixture<v1::KnowledgeChangeProto>("removal",
                                      [](auto& m) {
                                        m.set_change_type(1);
                                        m.mutable_before();
                                      },
                                      "08 01 12 00"),
    fixture<v1::AgentSemanticCheckpointProto>("empty_artifact_ref_kept",
                                              [](auto& m) {
                                                m.add_artifact_refs("");
                                                m.add_artifact_refs("a");
                                              },
                                              "3a 00 3a 01 61"),
    fixture<v1::AgentSemanticCheckpointProto>("belief_index_zero_present",
                                              [](auto& m) { m.set_has_belief_raft_index(true); }, "30 01"),
    fixture<v1::AgentArtifactResolveResponse>("artifact_not_found", [](auto&) {}, ""),
    fixture<v1::AgentArtifactResolveResponse>("default_artifact_present",
                                              [](auto& m) {
                                                m.set_found(true);
                                                m.mutable_artifact();
                                              },
                                              "08 01 12 00"),
    fixture<v1::AgentStateBatchGetResponse>("missing_entity_entry",
                                            [](auto& m) { m.add_entries()->set_entity_id(5); }, "0a 02 08 05"),
    fixture<v1::AgentStateAllocIdsResponse>("alloc_none", [](auto&) {}, ""),
    fixture<v1::AgentStateAllocIdsResponse>("alloc_three",
                                            [](auto& m) {
                                              m.set_start(1);
                                              m.set_count(3);
                                            },
                                            "08 01 10 03"),
    fixture<v1::AgentStateVersionsResponse>("zero_seqs_packed",
                                            [](auto& m) {
                                              m.add_seqs(0);
                                              m.add_seqs(0);
                                            },
                                            "0a 02 00 00"),
    fixture<v1::AgentWriteEventProto>("delete_event",
                                      [](auto& m) {
                                        m.set_cf(3);
                                        m.set_key("k");
                                        m.set_op("delete");
                                      },
                                      "08 03 12 01 6b 1a 06 64 65 6c 65 74 65"),
    fixture<v1::CommittedFeedItem>("oneof_marker_zero_written", [](auto& m) { m.set_marker(0); }, "10 00"),
    fixture<v1::CommittedFeedItem>("oneof_empty_compacted", [](auto& m) { m.mutable_compacted(); }, "1a 00"),
    fixture<v1::CommittedFeedItem>("oneof_unset", [](auto&) {}, ""),
    fixture<v1::AgentMemoryIngestRequest>("explicit_embedding_id_zero", [](auto& m) { m.set_embedding_id(0); },
                                          "18 00"),
    fixture<v1::AgentMemoryIngestRequest>("default_candidate_kept", [](auto& m) { m.add_candidates(); }, "22 00"),
    fixture<v1::AgentMemoryIngestRequest>("provenance_steps_packed",
                                          [](auto& m) {
                                            m.add_provenance_steps(1);
                                            m.add_provenance_steps(300);
                                          },
                                          "2a 03 01 ac 02"),
    fixture<v1::AgentAddStepRequest>("embedding_three_floats",
                                     [](auto& m) {
                                       m.add_embedding(1.0f);
                                       m.add_embedding(0.0f);
                                       m.add_embedding(2.0f);
                                     },
                                     "32 0c 00 00 80 3f 00 00 00 00 00 00 00 40"),
    fixture<v1::AgentCascadeExpireRequest>("dependents_only", [](auto& m) { m.set_dependents_only(true); }, "50 01"),
    fixture<v1::AgentAppendProvenanceRequest>("no_records", [](auto&) {}, ""),
    fixture<v1::AgentAppendProvenanceRequest>("one_empty_record", [](auto& m) { m.add_records(""); }, "0a 00"),
    fixture<v1::AgentProvenanceChainQueryRequest>("latest_only", [](auto& m) { m.set_latest(true); }, "18 01"),
    fixture<v1::TeamDiffLocalRequest>("mode_three", [](auto& m) { m.set_mode(3); }, "50 03"),
    fixture<v1::AgentRunCheckpointGetRequest>("latest_true", [](auto& m) { m.set_latest(true); }, "18 01"),
    fixture<v1::AgentResumeSemanticRequest>("default_candidate", [](auto& m) { m.add_candidates(); }, "12 00"),
    fixture<v1::AgentStateEdgesRequest>("anchor_ids_packed",
                                        [](auto& m) {
                                          m.add_anchor_step_ids(1);
                                          m.add_anchor_step_ids(300);
                                        },
                                        "0a 03 01 ac 02"),
    fixture<v1::AgentStateConditionalWriteRequest>("empty_gate_present", [](auto& m) { m.mutable_gate(); },
                                                   "0a 00"),
    fixture<v1::AgentStateConditionalWriteRequest>("no_gate", [](auto&) {}, ""),
    // -0.0 in a field without presence is the default and is left out; NaN is written.
    fixture<v1::AgentSemanticCandidateProto>("confidence_negative_zero_left_out",
                                             [](auto& m) { m.set_confidence(-0.0f); }, ""),
    fixture<v1::AgentSemanticCandidateProto>(
        "confidence_nan_written", [](auto& m) { m.set_confidence(std::numeric_limits<float>::quiet_NaN()); },
        "1d 00 00 c0 7f"),
    fixture<v1::TextSearchHit>("text_hit_negative_zero_score_left_out",
                               [](auto& m) {
                                 m.set_id(1);
                                 m.set_score(-0.0f);
                               },
                               "08 01"),
    fixture<v1::TextSearchHit>("text_hit_nan_score_written",
                               [](auto& m) { m.set_score(std::numeric_limits<float>::quiet_NaN()); },
                               "15 00 00 c0 7f"),
};

const DecodeFixture kFamilyDecodeFixtures[] = {
    decode_fixture<v1::AgentStateVersionsResponse>("unpacked_uint64_accepted", "08 05 08 ac 02",
                                                   [](auto& m) {
                                                     m.add_seqs(5);
                                                     m.add_seqs(300);
                                                   },
                                                   "0a 03 05 ac 02"),
    decode_fixture<v1::AgentAddStepRequest>("unpacked_float_accepted", "35 00 00 80 3f 35 00 00 00 40",
                                            [](auto& m) {
                                              m.add_embedding(1.0f);
                                              m.add_embedding(2.0f);
                                            },
                                            "32 08 00 00 80 3f 00 00 00 40"),
    decode_fixture<v1::AgentSemanticCandidateProto>("float_confidence", "1d 00 00 80 3f",
                                                    [](auto& m) { m.set_confidence(1.0f); }, "1d 00 00 80 3f"),
    decode_fixture<v1::AgentMemoryIngestRequest>("float_threshold", "35 00 00 00 3f",
                                                 [](auto& m) { m.set_dedup_threshold(0.5f); }, "35 00 00 00 3f"),
    decode_fixture<v1::CommittedFeedItem>("later_oneof_case_replaces_earlier", "10 07 1a 02 08 01",
                                          [](auto& m) { m.mutable_compacted()->set_earliest_offset(1); },
                                          "1a 02 08 01"),
    decode_fixture<v1::AgentMemoryIngestRequest>("absent_embedding_id_has_no_presence", "0a 01 73",
                                                 [](auto& m) { m.set_scope("s"); }, "0a 01 73"),
};

class FamilyFixture : public ::testing::TestWithParam<MessageFixture> {};
TEST_P(FamilyFixture, RoundTrips) { expect_round_trip(GetParam()); }
INSTANTIATE_TEST_SUITE_P(RaftMetadata, FamilyFixture, ::testing::ValuesIn(kRaftMetadataFixtures), FixtureName{});
INSTANTIATE_TEST_SUITE_P(GraphVector, FamilyFixture, ::testing::ValuesIn(kGraphVectorFixtures), FixtureName{});
INSTANTIATE_TEST_SUITE_P(Transactions, FamilyFixture, ::testing::ValuesIn(kTxnFixtures), FixtureName{});
INSTANTIATE_TEST_SUITE_P(Agent, FamilyFixture, ::testing::ValuesIn(kAgentFixtures), FixtureName{});

class FamilyDecode : public ::testing::TestWithParam<DecodeFixture> {};
TEST_P(FamilyDecode, DecodesToCanonical) { expect_decodes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Families, FamilyDecode, ::testing::ValuesIn(kFamilyDecodeFixtures), FixtureName{});

TEST(ExplicitPresence, EmbeddingIdZeroDiffersFromAbsent) {
  v1::AgentMemoryIngestRequest m;
  EXPECT_FALSE(m.has_embedding_id());
  ASSERT_TRUE(m.ParseFromString(hex_bytes("18 00")));
  EXPECT_TRUE(m.has_embedding_id());
  EXPECT_EQ(m.embedding_id(), 0u);
}

}  // namespace
}  // namespace quorvane::proto_test
