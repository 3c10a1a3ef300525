// Removal of documents from a sparse index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "network/grpc_service/shard_write.h"

namespace quorvane::network::grpc_service {

// What the deletion needs of the node's shard engine.
class SparseShardAccess {
 public:
  virtual ~SparseShardAccess() = default;
  // A read of the shard that owns the key, through its quarantine read gate.
  virtual asio::awaitable<DbResult<std::optional<std::string>>> gated_read(ColumnFamilyId cf, std::string key) = 0;
  // The shard that owns the key.
  virtual DbResult<ShardHandle> shard_for_cf_id(ColumnFamilyId cf, std::string_view key) = 0;
};

// gated_read with InvalidArgument read as none.
asio::awaitable<DbResult<std::optional<std::string>>> sparse_read_key(SparseShardAccess& engine, ColumnFamilyId cf,
                                                                      std::string key);

// Removes the documents from the index: their postings (a posting list left
// empty is deleted, others are rewritten without tombstones), their term and
// length rows, and their share of the statistics (one MERGE of the count
// and length changes). A document without a term row changes nothing; when
// no document is found nothing is written. The operations are grouped into
// one batch per owning shard (in order of first use) and submitted one after
// another; the first error ends the call and batches already written stay
// written. Undecodable stored values count as empty.
asio::awaitable<DbResult<void>> sparse_delete_docs(SparseShardAccess& engine, ColumnFamilyId cf,
                                                   std::string_view index, std::vector<uint64_t> docs);

}  // namespace quorvane::network::grpc_service
