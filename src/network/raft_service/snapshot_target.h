// The seams between an inbound snapshot and what installs it.
//
// ShardSnapshotTarget is what the shard state machine implements: replace the
// shard's whole state by a snapshot taken at (index, term), given either as
// one byte image or as a spool file of frame records. The receiver calls it
// off the runtime's workers, and deletes the spool file afterwards, whatever
// the outcome.
//
// Spool file: one record per snapshot frame, in arrival order, nothing
// before, between or after: a 4-byte little-endian length, then that many
// bytes (one serialized frame). See docs/formats/snapshot-spool.md.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/fs.h"

namespace quorvane::network::raft_service {

class ShardSnapshotTarget {
 public:
  virtual ~ShardSnapshotTarget() = default;
  [[nodiscard]] virtual std::expected<void, std::string> install_image(uint64_t index, uint64_t term,
                                                                       std::string_view image) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> install_from_spool(uint64_t index, uint64_t term,
                                                                            const std::string& path) = 0;
};

// Calls `frame` for every record of a spool file, in order. Errors: the I/O
// error's text, "truncated spool record" for a file that ends inside a
// record, or the first error `frame` returns.
[[nodiscard]] std::expected<void, std::string> read_spool_frames(
    util::FileSystem& fs, const std::string& path,
    const std::function<std::expected<void, std::string>(std::string_view)>& frame);

// One spool record: the 4-byte little-endian length and the frame.
std::string spool_record(std::string_view frame);

}  // namespace quorvane::network::raft_service
