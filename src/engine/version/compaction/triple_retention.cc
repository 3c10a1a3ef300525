#include "engine/version/compaction/triple_retention.h"

#include <chrono>
#include <cstdlib>

#include "util/coding.h"
#include "util/env.h"

namespace quorvane::engine::version::compaction {

namespace {
constexpr uint64_t kKindBit = uint64_t{1} << 63;

struct RawWords {
  uint8_t tag;
  uint64_t w1, w2, w3, version;
};

std::optional<RawWords> raw(std::string_view key) {
  if (key.size() != kTripleKeyLength) return std::nullopt;
  const char* p = key.data();
  return RawWords{static_cast<uint8_t>(p[0]), util::decode_fixed64_be(p + 1), util::decode_fixed64_be(p + 9),
                  util::decode_fixed64_be(p + 17), ~util::decode_fixed64_be(p + 25)};
}

std::optional<uint64_t> positive_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  auto v = util::parse_unsigned_decimal(text, UINT64_MAX);
  if (!v || *v == 0) return std::nullopt;
  return v;
}
}  // namespace

std::optional<TripleKey> decode_spo_key(std::string_view key) {
  auto r = raw(key);
  if (!r || r->tag != 1) return std::nullopt;
  return TripleKey{1, r->w1, r->w2, r->w3, r->version};
}

std::optional<TripleKey> decode_pos_key(std::string_view key) {
  auto r = raw(key);
  if (!r || r->tag != 2) return std::nullopt;
  return TripleKey{2, r->w3, r->w1, r->w2, r->version};
}

std::optional<TripleKey> decode_osp_key(std::string_view key) {
  auto r = raw(key);
  if (!r || r->tag != 3) return std::nullopt;
  return TripleKey{3, r->w2, r->w3, r->w1, r->version};
}

std::optional<TripleKey> decode_triple_key(std::string_view key) {
  if (key.size() != kTripleKeyLength) return std::nullopt;
  switch (key[0]) {
    case 1:
      return decode_spo_key(key);
    case 2:
      return decode_pos_key(key);
    case 3:
      return decode_osp_key(key);
    default:
      return std::nullopt;
  }
}

std::optional<SpoValue> decode_spo_value(std::string_view value) {
  if (value.size() <= 8) return std::nullopt;
  return SpoValue{util::decode_fixed64_be(value.data()), static_cast<uint8_t>(value[8]), value.substr(9)};
}

TripleRetention::TripleRetention(TripleRetentionSettings settings, uint64_t now) : config(settings), now_s(now) {}

std::optional<TripleRetention> TripleRetention::from_env() {
  TripleRetentionSettings s{positive_env("QUORVANE_TRIPLE_RETENTION_VERSIONS"),
                            positive_env("QUORVANE_TRIPLE_RETENTION_TTL_S")};
  if (!s.versions && !s.ttl_s) return std::nullopt;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return TripleRetention(s, secs < 0 ? 0 : static_cast<uint64_t>(secs));
}

bool TripleRetention::should_drop(std::string_view user_key, std::string_view value) {
  auto key = decode_triple_key(user_key);
  if (!key) return false;
  const uint64_t object_id = key->object_word & ~kKindBit;
  const bool kind = (key->object_word & kKindBit) != 0;
  const Triple triple{key->subject, key->predicate, object_id, kind};
  const uint64_t cutoff = (config.ttl_s && *config.ttl_s <= now_s) ? now_s - *config.ttl_s : 0;

  if (!purged.empty() && purged.contains(triple)) return true;

  Group& group = groups[std::string(user_key.substr(0, kTripleGroupPrefixLength))];
  const uint64_t n = group.count;
  group.count = n + 1;

  if (key->tag == 1 && n == 0 && config.ttl_s) {
    if (key->version < cutoff) {
      auto spo = decode_spo_value(value);
      if (spo && spo->is_tombstone()) {
        purged.insert(triple);
        return true;
      }
    }
    return false;
  }
  if (n == 0) return false;
  if (config.versions && n < *config.versions) return false;
  if (!config.ttl_s) return true;
  if (key->version < cutoff) {
    if (group.old_kept) return true;
    group.old_kept = true;
    return false;
  }
  return false;
}

}  // namespace quorvane::engine::version::compaction
