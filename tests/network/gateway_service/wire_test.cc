#include "network/gateway_service/wire.h"

#include <gtest/gtest.h>

namespace quorvane::network::gateway_service {
namespace {

TEST(ParseShardMoved, Table) {
  struct Row {
    std::string message;
    uint64_t shard;
    std::optional<uint64_t> epoch;
  } rows[] = {
      {"shard moved: shard 12 epoch 9 != request epoch 7", 12, 9},
      {"shard moved: shard 12 epoch 9 != request epoch 7", 13, std::nullopt},
      {"Shard Moved: shard 12, epoch 9,", 12, 9},
      {"SHARD MOVED: SHARD 12 EPOCH 9", 12, std::nullopt},
      {"shard moved: shard +12 epoch +9", 12, 9},
      {"shard moved: shard -12 epoch 9", 12, std::nullopt},
      {"shard moved: shard 12 epoch", 12, std::nullopt},
      {"shard moved: shard 12 epoch nine", 12, std::nullopt},
      {"shard moved: shard 5 epoch 3 shard 12 epoch 9", 12, 9},
      {"shard 12 epoch 9 then shard moved:", 12, std::nullopt},
      {"shard moved shard 12 epoch 9", 12, std::nullopt},
      {"status: shard moved:\u00a0shard\u3000 12\tepoch\n9", 12, 9},
      {"shard moved: shard 12 epoch 18446744073709551615", 12, 18446744073709551615ull},
      {"shard moved: shard 12 epoch 18446744073709551616", 12, std::nullopt},
      {"shard moved: shard 12 term 4 shard 12 epoch 6", 12, 6},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_shard_moved(::grpc::Status(::grpc::StatusCode::FAILED_PRECONDITION, row.message), row.shard), row.epoch)
        << row.message;
  }
}

TEST(ParseLeaderHint, Table) {
  struct Row {
    std::string message;
    std::optional<std::string> hint;
  } rows[] = {
      {"not leader, hint: 127.0.0.1:17379 (shard=3 term=5 role=Follower leader_id=2)", "127.0.0.1:17379"},
      {"NOT LEADER; HINT: 'node-b:17379';", "node-b:17379"},
      {"not leader, hint:", std::nullopt},
      {"not leader, hint: ;", std::nullopt},
      {"not leader (role=Follower, leader_hint=3)", std::nullopt},
      {"hint:10.0.0.2:17379 rest", "10.0.0.2:17379"},
      {"hint: \"Node-C:1\",", "Node-C:1"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(parse_leader_hint(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, row.message)), row.hint) << row.message;
  }
}

}  // namespace
}  // namespace quorvane::network::gateway_service
