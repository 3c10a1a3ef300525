// The merge operator of a column family that holds sparse-index rows.
//
// Operands arrive newest first (the engine's contract); they are folded
// oldest first here.
//
// "sx:pl:" posting lists: the base list, then each operand list, are merged
// by document in order of first occurrence; a document met again takes the
// newer weight, so a re-ingest can lower a weight and a document removed
// (NaN) and then added again before a full merge keeps its new weight. A
// full merge drops the NaN entries; a partial merge keeps them so that a
// removal still hides older entries further down. A value that does not
// decode contributes nothing.
//
// "sx:st:" statistics: the base (zeros when absent or undecodable) plus
// every decodable operand, field by field with saturating signed addition;
// a full merge clamps each sum below at 0, a partial merge does not.
//
// Any other key: a full merge returns the base unchanged (nothing when there
// is none) and a partial merge declines, which keeps the operands unmerged.
#pragma once

#include "db/db_types.h"

namespace quorvane::network::grpc_service {

class SparseIndexMergeOperator final : public db::MergeOperator {
 public:
  std::optional<std::string> full_merge(std::string_view key, std::optional<std::string_view> base,
                                        const std::vector<std::string>& operands) const override;
  std::optional<std::string> partial_merge(std::string_view key, std::string_view newer,
                                           std::string_view older) const override;
};

}  // namespace quorvane::network::grpc_service
