// Byte fixtures of the key-value family, the node statistics and the small
// transaction records that conditional writes carry.
#include <gtest/gtest.h>

#include <limits>

#include "proto/common.pb.h"
#include "proto/fixture.h"
#include "proto/kv.pb.h"
#include "proto/stats.pb.h"

namespace quorvane::proto_test {
namespace {

namespace v1 = ::quorvane::v1;

const MessageFixture kKvFixtures[] = {
    fixture<v1::EmptyResponse>("empty_response", [](auto&) {}, ""),
    fixture<v1::PingRequest>("ping_request", [](auto&) {}, ""),
    fixture<v1::PingResponse>("ping_response_data_node", [](auto& m) { m.set_message("PONG"); },
                              "0a 04 50 4f 4e 47"),
    fixture<v1::PingResponse>("ping_response_gateway", [](auto& m) { m.set_message("PONG (gateway)"); },
                              "0a 0e 50 4f 4e 47 20 28 67 61 74 65 77 61 79 29"),
    fixture<v1::GetRequest>("get_request_all_default", [](auto&) {}, ""),
    fixture<v1::GetRequest>("get_request_with_seq_only", [](auto& m) { m.set_with_seq(true); }, "28 01"),
    fixture<v1::GetRequest>("get_request_full",
                            [](auto& m) {
                              m.set_cf(1);
                              m.set_key("k");
                              m.set_shard_id(7);
                              m.set_shard_epoch(2);
                              m.set_with_seq(true);
                            },
                            "08 01 12 01 6b 18 07 20 02 28 01"),
    fixture<v1::GetResponse>("get_response_missing_key", [](auto&) {}, ""),
    fixture<v1::GetResponse>("get_response_found_empty_value", [](auto& m) { m.set_found(true); }, "08 01"),
    fixture<v1::GetResponse>("get_response_found_with_seq",
                             [](auto& m) {
                               m.set_found(true);
                               m.set_value("ab");
                               m.set_seq(1);
                             },
                             "08 01 12 02 61 62 18 01"),
    fixture<v1::PutRequest>("put_request",
                            [](auto& m) {
                              m.set_cf(2);
                              m.set_key("ab");
                              m.set_value("xyz");
                              m.set_shard_id(300);
                              m.set_shard_epoch(1);
                            },
                            "08 02 12 02 61 62 1a 03 78 79 7a 20 ac 02 28 01"),
    fixture<v1::MergeRequest>("merge_request_cf_zero",
                              [](auto& m) {
                                m.set_key("k");
                                m.set_value("+1");
                              },
                              "12 01 6b 1a 02 2b 31"),
    fixture<v1::DeleteRequest>("delete_request",
                               [](auto& m) {
                                 m.set_cf(1);
                                 m.set_key("k");
                                 m.set_shard_epoch(5);
                               },
                               "08 01 12 01 6b 20 05"),
    fixture<v1::DeleteByPrefixRequest>("delete_by_prefix_empty_prefix",
                                       [](auto& m) {
                                         m.set_cf(3);
                                         m.set_shard_id(1);
                                       },
                                       "08 03 18 01"),
    fixture<v1::DeleteByPrefixResponse>("delete_by_prefix_response", [](auto& m) { m.set_deleted(300); },
                                        "08 ac 02"),
    fixture<v1::WriteEntry>("write_entry_delete_cf_zero",
                            [](auto& m) {
                              m.set_op(1);
                              m.set_key("k");
                            },
                            "10 01 1a 01 6b"),
    fixture<v1::WriteEntry>("write_entry_negative_op_takes_ten_bytes", [](auto& m) { m.set_op(-1); },
                            "10 ff ff ff ff ff ff ff ff ff 01"),
    fixture<v1::WriteEntry>("write_entry_put_with_expiry",
                            [](auto& m) {
                              m.set_cf(1);
                              m.set_key("k");
                              m.set_value("v");
                              m.set_expire_at(1000);
                            },
                            "08 01 1a 01 6b 22 01 76 28 e8 07"),
    fixture<v1::BatchWriteRequest>("batch_write_two_entries",
                                   [](auto& m) {
                                     auto* d = m.add_entries();
                                     d->set_op(1);
                                     d->set_key("k");
                                     auto* p = m.add_entries();
                                     p->set_key("a");
                                     p->set_value("b");
                                     m.set_shard_id(9);
                                   },
                                   "0a 05 10 01 1a 01 6b 0a 06 1a 01 61 22 01 62 10 09"),
    fixture<v1::ConditionalBatchWriteRequest>("conditional_batch_write_default_gate",
                                              [](auto& m) { m.mutable_gate(); }, "0a 00"),
    fixture<v1::ConditionalBatchWriteRequest>("conditional_batch_write_read_set",
                                              [](auto& m) {
                                                auto* g = m.mutable_gate();
                                                g->set_cf(1);
                                                g->set_key("g");
                                                g->set_value("v");
                                                m.set_condition(4);
                                                auto* e = m.add_entries();
                                                e->set_op(1);
                                                e->set_key("d");
                                                auto* r = m.add_read_set();
                                                r->set_cf(1);
                                                r->set_key("r");
                                                r->set_observed_seq(7);
                                                m.set_condition_seq(5);
                                              },
                                              "0a 08 08 01 1a 01 67 22 01 76 10 04 22 05 10 01 1a 01 64 "
                                              "3a 07 08 01 12 01 72 18 07 40 05"),
    fixture<v1::ConditionalBatchWriteResponse>("conditional_batch_write_response",
                                               [](auto& m) {
                                                 m.set_applied(true);
                                                 m.set_new_seq(10);
                                                 m.set_prev_seq(9);
                                               },
                                               "08 01 20 0a 28 09"),
    fixture<v1::ConditionalSetRequest>("conditional_set_value_expectation",
                                       [](auto& m) {
                                         m.set_cf(1);
                                         m.set_key("k");
                                         m.set_value("v");
                                         m.set_expect(2);
                                         m.set_expected_value("o");
                                       },
                                       "08 01 12 01 6b 1a 01 76 20 02 3a 01 6f"),
    fixture<v1::ConditionalSetResponse>("conditional_set_response",
                                        [](auto& m) {
                                          m.set_applied(true);
                                          m.set_prev_found(true);
                                          m.set_prev_value("o");
                                        },
                                        "08 01 10 01 1a 01 6f"),
    fixture<v1::BatchGetRequest>("batch_get_keeps_empty_key",
                                 [](auto& m) {
                                   m.set_cf(1);
                                   m.add_keys("a");
                                   m.add_keys("");
                                   m.add_keys("b");
                                   m.set_with_seq(true);
                                 },
                                 "08 01 12 01 61 12 00 12 01 62 28 01"),
    fixture<v1::BatchGetResponse>("batch_get_missing_empty_key", [](auto& m) { m.add_entries(); }, "0a 00"),
    fixture<v1::BatchGetResponse>("batch_get_found_with_seq",
                                  [](auto& m) {
                                    auto* e = m.add_entries();
                                    e->set_key("a");
                                    e->set_found(true);
                                    e->set_value("1");
                                    e->set_seq(3);
                                  },
                                  "0a 0a 0a 01 61 10 01 1a 01 31 20 03"),
    fixture<v1::ScanRequest>("scan_request_with_seq",
                             [](auto& m) {
                               m.set_cf(1);
                               m.set_prefix("p");
                               m.set_cursor("p1");
                               m.set_limit(100);
                               m.set_with_seq(true);
                             },
                             "08 01 12 01 70 1a 02 70 31 20 64 38 01"),
    fixture<v1::ScanResponse>("scan_response_empty_page", [](auto&) {}, ""),
    fixture<v1::ScanResponse>("scan_response_has_more_without_entries", [](auto& m) { m.set_has_more(true); },
                              "18 01"),
    fixture<v1::ScanResponse>("scan_response_page",
                              [](auto& m) {
                                auto* e = m.add_entries();
                                e->set_key("a");
                                e->set_value("1");
                                m.set_next_cursor("a");
                                m.set_has_more(true);
                                m.set_partial_failure(true);
                              },
                              "0a 06 0a 01 61 12 01 31 12 01 61 18 01 20 01"),
    fixture<v1::CheckpointRequest>("checkpoint_request",
                                   [](auto& m) {
                                     m.set_backup_root("/b");
                                     m.set_backup_retain(2);
                                   },
                                   "0a 02 2f 62 10 02"),
    fixture<v1::CheckpointResponse>("checkpoint_response",
                                    [](auto& m) {
                                      m.set_shards_flushed(2);
                                      m.set_floors_released(1);
                                      m.set_segments_before(5);
                                      m.set_segments_after(3);
                                      m.set_wal_bytes_before(4096);
                                      m.set_wal_bytes_after(1024);
                                    },
                                    "08 02 10 01 18 05 20 03 28 80 20 30 80 08"),
    fixture<v1::GetClusterClockResponse>("cluster_clock_switch_off", [](auto& m) { m.set_node_id(3); }, "08 03"),
    fixture<v1::GetClusterClockResponse>("cluster_clock_reading",
                                         [](auto& m) {
                                           m.set_node_id(1);
                                           m.set_hlc_physical_ms(1700000000000);
                                           m.set_hlc_logical(5);
                                           m.set_hlc_timestamp((uint64_t{1700000000000} << 16) | 5);
                                           m.set_cross_shard_txn_enabled(true);
                                         },
                                         "08 01 10 80 d0 95 ff bc 31 18 05 20 85 80 80 c0 d6 fc f3 c5 01 28 01"),
    fixture<v1::AgentTxnRead>("agent_txn_read",
                              [](auto& m) {
                                m.set_cf(1);
                                m.set_key("k");
                                m.set_observed_seq(7);
                              },
                              "08 01 12 01 6b 18 07"),
    fixture<v1::AgentTxnWrite>("agent_txn_write_delete",
                               [](auto& m) {
                                 m.set_cf(2);
                                 m.set_key("k");
                                 m.set_delete_(true);
                               },
                               "08 02 12 01 6b 20 01"),
    fixture<v1::AgentStateVersionKey>("agent_state_version_key",
                                      [](auto& m) {
                                        m.set_cf(1);
                                        m.set_key("k");
                                      },
                                      "08 01 12 01 6b"),
    fixture<v1::AgentStateRoleRead>("agent_state_role_read",
                                    [](auto& m) {
                                      m.set_role(3);
                                      m.set_entity_id(42);
                                      m.set_system(true);
                                      m.set_suffix("s");
                                      m.set_observed_seq(9);
                                    },
                                    "08 03 10 2a 18 01 22 01 73 28 09"),
};

const MessageFixture kStatsFixtures[] = {
    fixture<v1::GetNodeStatsRequest>("node_stats_request", [](auto&) {}, ""),
    fixture<v1::GetNodeStatsResponse>("node_stats_zero_cpu_omitted", [](auto& m) { m.set_node_id(2); }, "08 02"),
    fixture<v1::GetNodeStatsResponse>(
        "node_stats_nan_cpu_written",
        [](auto& m) { m.set_cpu_usage_percent(std::numeric_limits<double>::quiet_NaN()); },
        "19 00 00 00 00 00 00 f8 7f"),
    fixture<v1::GetNodeStatsResponse>("node_stats_cpu_double", [](auto& m) { m.set_cpu_usage_percent(12.5); },
                                      "19 00 00 00 00 00 00 29 40"),
    fixture<v1::GetNodeStatsResponse>("node_stats_two_byte_keys",
                                      [](auto& m) {
                                        m.set_node_id(1);
                                        m.set_cross_shard_txn_enabled(true);
                                        m.set_hlc_physical_ms(2);
                                        m.set_hlc_logical(3);
                                        m.set_wal_file_count(4);
                                      },
                                      "08 01 80 01 01 88 01 02 90 01 03 98 01 04"),
    fixture<v1::GetNodeStatsResponse>("node_stats_nested_shard",
                                      [](auto& m) {
                                        auto* s = m.add_shard_stats();
                                        s->set_shard_id(1);
                                        auto* cf = s->add_cf_stats();
                                        cf->set_cf_name("default");
                                        cf->set_memtable_entry_count(10);
                                        cf->set_sst_entry_count(90);
                                        s->set_is_leader(true);
                                      },
                                      "12 13 08 01 12 0d 12 07 64 65 66 61 75 6c 74 20 0a 38 5a 20 01"),
    fixture<v1::GetNodeStatsResponse>("node_stats_vector_index",
                                      [](auto& m) {
                                        auto* v = m.add_vector_index_stats();
                                        v->set_index_name("v");
                                        v->set_index_type("TENANTED");
                                        v->set_dim(4);
                                        v->set_num_vectors(2);
                                        v->set_promoted_tenants(1);
                                        v->set_fallback_vectors(1);
                                      },
                                      "7a 15 0a 01 76 12 08 54 45 4e 41 4e 54 45 44 18 04 20 02 28 01 30 01"),
};

const DecodeFixture kKvDecodeFixtures[] = {
    decode_fixture<v1::GetRequest>("fields_in_any_order", "28 01 12 01 6b",
                                   [](auto& m) {
                                     m.set_key("k");
                                     m.set_with_seq(true);
                                   },
                                   "12 01 6b 28 01"),
    decode_fixture<v1::AgentTxnRead>("uint32_truncated_to_low_bits", "08 81 80 80 80 10",
                                     [](auto& m) { m.set_cf(1); }, "08 01"),
    decode_fixture<v1::AgentTxnRead>("repeated_scalar_last_wins", "12 01 61 12 01 62",
                                     [](auto& m) { m.set_key("b"); }, "12 01 62"),
    decode_fixture<v1::AgentTxnWrite>("nonzero_bool_is_true", "20 02", [](auto& m) { m.set_delete_(true); },
                                      "20 01"),
    decode_fixture<v1::AgentTxnRead>("unknown_field_skipped", "08 01 38 05", [](auto& m) { m.set_cf(1); },
                                     "08 01"),
    decode_fixture<v1::AgentTxnRead>("unknown_group_skipped", "4b 08 01 4c 18 02",
                                     [](auto& m) { m.set_observed_seq(2); }, "18 02"),
    decode_fixture<v1::ConditionalBatchWriteRequest>("empty_read_set_element_kept", "3a 00",
                                                     [](auto& m) { m.add_read_set(); }, "3a 00"),
    decode_fixture<v1::ConditionalBatchWriteRequest>("message_field_twice_is_merged", "0a 02 08 01 0a 02 10 01",
                                                     [](auto& m) {
                                                       m.mutable_gate()->set_cf(1);
                                                       m.mutable_gate()->set_op(1);
                                                     },
                                                     "0a 04 08 01 10 01"),
    decode_fixture<v1::WriteEntry>("unknown_op_decodes", "10 03", [](auto& m) { m.set_op(3); }, "10 03"),
};

class KvFixture : public ::testing::TestWithParam<MessageFixture> {};
TEST_P(KvFixture, RoundTrips) { expect_round_trip(GetParam()); }
INSTANTIATE_TEST_SUITE_P(KeyValue, KvFixture, ::testing::ValuesIn(kKvFixtures), FixtureName{});
INSTANTIATE_TEST_SUITE_P(NodeStats, KvFixture, ::testing::ValuesIn(kStatsFixtures), FixtureName{});

class KvDecode : public ::testing::TestWithParam<DecodeFixture> {};
TEST_P(KvDecode, DecodesToCanonical) { expect_decodes(GetParam()); }
INSTANTIATE_TEST_SUITE_P(KeyValue, KvDecode, ::testing::ValuesIn(kKvDecodeFixtures), FixtureName{});

}  // namespace
}  // namespace quorvane::proto_test
