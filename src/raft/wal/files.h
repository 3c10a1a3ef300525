// File naming and small file helpers of a Raft WAL directory.
//
//   {:06}.log    segment n (segment 7 is 000007.log, 1234567 is 1234567.log)
//   FLOORS       the floors manifest; FLOORS.tmp while it is rewritten
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/fs.h"

namespace quorvane::raft::wal {

inline constexpr const char* kWalTarget = "quorvane::raft::wal";
inline constexpr const char* kFloorsName = "FLOORS";
inline constexpr const char* kFloorsTmpName = "FLOORS.tmp";

// The segment number of a directory entry name: decimal digits with one
// optional leading "+", then ".log", fitting in 64 bits. "+5.log" is 5;
// "-5.log", "+.log", ".log", "5.LOG" are no segments.
std::optional<uint64_t> parse_segment_name(std::string_view name);

// dir joined with the six-digit segment name.
std::string segment_path(const std::string& dir, uint64_t seq);
std::string segment_file_name(uint64_t seq);

std::string join_path(const std::string& dir, std::string_view name);

// Makes creations and renames in dir durable. Never fails: problems are
// logged at warn level.
void sync_wal_dir(util::FileSystem& fs, const std::string& dir);

}  // namespace quorvane::raft::wal
