// TripleRetention: drops old versions of triple-index rows during a full
// compaction of a triple column family ("t:<graph>").
//
// Triple index keys are 33 bytes: tag (1 SPO, 2 POS, 3 OSP), three
// big-endian u64 words in the index's order, then the bitwise NOT of the
// triple version (big-endian). The first 25 bytes identify a row group: every
// version of one triple in one index. The object word carries the object's
// kind in bit 63 and its id in the lower 63 bits.
//
// SPO rows sort before POS and OSP rows, so an SPO tombstone that purges a
// triple drops that triple's POS and OSP rows later in the same merge; this
// only holds when the merge covers the whole key space.
//
// Thread safety: one retention belongs to one merge on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace quorvane::engine::version::compaction {

constexpr size_t kTripleKeyLength = 33;
constexpr size_t kTripleGroupPrefixLength = 25;

struct TripleKey {
  uint8_t tag = 0;
  uint64_t subject = 0;
  uint64_t predicate = 0;
  uint64_t object_word = 0;
  uint64_t version = 0;
};

// Readers of the three index keys; nothing when the key is not 33 bytes or
// carries another tag.
std::optional<TripleKey> decode_spo_key(std::string_view key);
std::optional<TripleKey> decode_pos_key(std::string_view key);
std::optional<TripleKey> decode_osp_key(std::string_view key);
// Whichever of the three the tag names.
std::optional<TripleKey> decode_triple_key(std::string_view key);

// The value of an SPO row: big-endian u64, one flag byte (bit 0: tombstone),
// payload. Nothing for 8 bytes or fewer.
struct SpoValue {
  uint64_t word = 0;
  uint8_t flags = 0;
  std::string_view payload;
  bool is_tombstone() const { return (flags & 1) != 0; }
};
std::optional<SpoValue> decode_spo_value(std::string_view value);

struct TripleRetentionSettings {
  std::optional<uint64_t> versions;
  std::optional<uint64_t> ttl_s;
};

class TripleRetention {
 public:
  TripleRetention(TripleRetentionSettings settings, uint64_t now_s);

  // QUORVANE_TRIPLE_RETENTION_VERSIONS and QUORVANE_TRIPLE_RETENTION_TTL_S,
  // each taken when it is an unsigned decimal ("+" allowed, no blanks) other
  // than 0; nothing when neither is. now_s is read from the wall clock.
  static std::optional<TripleRetention> from_env();

  // Whether this user key (with its newest value in the merge) is dropped.
  // Keys must arrive in merge order.
  bool should_drop(std::string_view user_key, std::string_view value);

  const TripleRetentionSettings& settings() const { return config; }

 private:
  struct Group {
    uint64_t count = 0;
    bool old_kept = false;
  };
  using Triple = std::tuple<uint64_t, uint64_t, uint64_t, bool>;

  TripleRetentionSettings config;
  uint64_t now_s;
  std::unordered_map<std::string, Group> groups;
  std::set<Triple> purged;
};

}  // namespace quorvane::engine::version::compaction
