// JSON forms of the registry records, of MetadataOp and of a few management
// request bodies and agent records.
//
// Written form: compact (no blanks), every field present in declaration
// order, byte strings as arrays of integers, UUIDs as 36 lower-case
// characters, enumerations by name, absent optionals as null, floats in the
// shortest text that reads back to the same 32-bit value (1 as "1.0"),
// non-finite floats as null.
// Read form: objects with members in any order (unknown members skipped with
// their value, a repeated member refused, defaults filled, the first missing
// required field reported) or arrays of the fields in order; UUIDs in the
// hyphenated, simple, braced or URN form, either case. Errors carry their
// position: JsonError::display() is "{message} at line {} column {}".
//
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "metadata/json/json_reader.h"
#include "metadata/state/metadata_op.h"
#include "metadata/state/records.h"

namespace quorvane::metadata::json {

// ---- management request bodies and agent records ----

struct CreateCfRequest {
  std::string name;
  bool operator==(const CreateCfRequest&) const = default;
};
struct SplitShardRequest {
  std::string split_key_hex;
  bool operator==(const SplitShardRequest&) const = default;
};
struct UpdateReplicasRequest {
  std::vector<uint64_t> replicas;
  bool operator==(const UpdateReplicasRequest&) const = default;
};
struct TransferLeaderRequest {
  uint64_t new_leader = 0;
  bool operator==(const TransferLeaderRequest&) const = default;
};
struct LearnerOverlayRequest {
  uint64_t node_id = 0;
  bool operator==(const LearnerOverlayRequest&) const = default;
};
// Bodies that carry a password: their reader never puts a text of the body
// into an error message.
struct LoginRequest {
  std::string username;
  std::string password;
  bool operator==(const LoginRequest&) const = default;
};
struct CreateUserRequest {
  std::string username;
  std::string password;
  std::string role;
  bool operator==(const CreateUserRequest&) const = default;
};

struct RedriveState {
  uint32_t attempts = 0;
  uint64_t next_due_ms = 0;
  uint64_t timer_due_ms = 0;
  std::string timer_reason;
  std::string last_error;
  bool dead_lettered = false;
  uint64_t dead_lettered_at_ms = 0;
  std::string dead_letter_reason;
  bool operator==(const RedriveState&) const = default;
};

enum class StepEventStatus : uint8_t { Started = 0, Completed, Failed };
enum class StepEventKind : uint8_t { Lifecycle = 0, ToolCalled, StateUpdated, ChildRunSpawned, TimerFired, SignalReceived };
enum class CausalLinkKind : uint8_t { Because = 0, Supersedes, CoSession };
// The action of a transition route; RouteState carries the state to route to.
struct TransitionAction {
  enum class Kind : uint8_t { Retry = 0, RouteState, UseSemanticCandidates, Suspend, DeadLetter } kind = Kind::Retry;
  std::string state;  // RouteState only
  bool operator==(const TransitionAction&) const = default;
};

// ---- readers and writers ----

// Reads one whole JSON text as T (blanks around it allowed, nothing else).
// Defined for every registry record (ShardInfo, NodeInfo, NamespaceOptions,
// DatabaseOptions, CfOptions, WatchMeta, AgentTeamGrant, BranchMeta,
// VectorIndexMeta, GraphIndexMeta), the enumerations ShardStatus,
// BranchStatus, VectorIndexType, GraphIndexType, DistanceMetric, and the
// bodies and agent records above.
template <class T>
[[nodiscard]] JsonResult<T> from_json(std::string_view text);

// Writes T in the written form. Defined for the registry records.
template <class T>
std::string to_json(const T& value);

// MetadataOp: {"Variant":payload}.
std::string serialize_op(const state::MetadataOp& op);
[[nodiscard]] JsonResult<state::MetadataOp> deserialize_op(std::string_view text);

}  // namespace quorvane::metadata::json

namespace quorvane::metadata::state {
template <>
struct EnumNames<json::StepEventStatus> {
  static constexpr std::string_view type_name = "StepEventStatus";
  static constexpr std::string_view names[] = {"Started", "Completed", "Failed"};
  static constexpr size_t count = 3;
};
template <>
struct EnumNames<json::StepEventKind> {
  static constexpr std::string_view type_name = "StepEventKind";
  static constexpr std::string_view names[] = {"Lifecycle",       "ToolCalled", "StateUpdated",
                                                "ChildRunSpawned", "TimerFired", "SignalReceived"};
  static constexpr size_t count = 6;
};
template <>
struct EnumNames<json::CausalLinkKind> {
  static constexpr std::string_view type_name = "CausalLinkKind";
  static constexpr std::string_view names[] = {"Because", "Supersedes", "CoSession"};
  static constexpr size_t count = 3;
};
template <>
struct EnumNames<json::TransitionAction::Kind> {
  static constexpr std::string_view type_name = "TransitionAction";
  static constexpr std::string_view names[] = {"Retry", "RouteState", "UseSemanticCandidates", "Suspend",
                                               "DeadLetter"};
  static constexpr size_t count = 5;
};
}  // namespace quorvane::metadata::state
