// ApplyResult: what applying one committed shard entry produced, handed back
// to the call that proposed the entry.
//
// The Raft node carries an apply's output to the proposer as a byte string
// (ProposalResult); the shard state machine writes its result in this form:
//
//   Applied       the empty string
//   Conditional   0x01 | applied u8 | found u8 | seq u64 LE | value bytes
//   Failed        not a string: the apply's error text (the node retries)
//
// Any other string reads back as Applied, so the output of other state
// machines is never taken for a conditional outcome. The form lives only
// inside one process (node to proposer); it is never stored or sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::raft::sm {

struct ConditionalOutcome {
  bool applied = false;  // the condition held and the batch was written
  bool found = false;    // the guarded key existed (before the write)
  std::string value;     // the guarded key's value (before the write)
  uint64_t seq = 0;      // written: the write's sequence; else the key's
  bool operator==(const ConditionalOutcome&) const = default;
};

struct ApplyResult {
  enum class Kind : uint8_t { Applied, Conditional, Failed };
  Kind kind = Kind::Applied;
  ConditionalOutcome outcome;  // Conditional
  std::string error;           // Failed

  static ApplyResult applied() { return {}; }
  static ApplyResult conditional(ConditionalOutcome o) { return {Kind::Conditional, std::move(o), {}}; }
  static ApplyResult failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
  bool operator==(const ApplyResult&) const = default;
};

inline constexpr char kConditionalTag = 0x01;

// The node's form of a result (see above).
std::expected<std::string, std::string> encode_apply_result(const ApplyResult& r);
// A successful apply output read back: Applied or Conditional.
ApplyResult decode_apply_output(std::string_view output);

}  // namespace quorvane::raft::sm
