#include "raft/sm/apply_result.h"

#include "util/coding.h"

namespace quorvane::raft::sm {

std::expected<std::string, std::string> encode_apply_result(const ApplyResult& r) {
  switch (r.kind) {
    case ApplyResult::Kind::Applied:
      return std::string();
    case ApplyResult::Kind::Failed:
      return std::unexpected(r.error);
    case ApplyResult::Kind::Conditional: {
      std::string out;
      out.reserve(11 + r.outcome.value.size());
      out.push_back(kConditionalTag);
      out.push_back(r.outcome.applied ? 1 : 0);
      out.push_back(r.outcome.found ? 1 : 0);
      util::put_fixed64(&out, r.outcome.seq);
      out.append(r.outcome.value);
      return out;
    }
  }
  return std::string();
}

ApplyResult decode_apply_output(std::string_view output) {
  if (output.size() < 11 || output[0] != kConditionalTag) return ApplyResult::applied();
  ConditionalOutcome o;
  o.applied = output[1] != 0;
  o.found = output[2] != 0;
  o.seq = util::decode_fixed64(output.data() + 3);
  o.value.assign(output.substr(11));
  return ApplyResult::conditional(std::move(o));
}

}  // namespace quorvane::raft::sm
