#include "engine/batch/write_condition.h"

#include "util/coding.h"

namespace quorvane::engine::batch {

uint32_t WriteCondition::payload_len() const {
  struct Len {
    uint32_t operator()(const IfAbsent&) const { return 0; }
    uint32_t operator()(const IfExists&) const { return 0; }
    uint32_t operator()(const IfValueEquals& c) const { return static_cast<uint32_t>(c.expected.size()); }
    uint32_t operator()(const IfSeqEquals&) const { return 8; }
    uint32_t operator()(const IfReadSetUnchanged& c) const {
      uint64_t n = 4;
      for (const auto& item : c.items) n += 16 + item.key.size();
      return static_cast<uint32_t>(n);
    }
    uint32_t operator()(const IfAbsentAndGuardBelow& c) const {
      return static_cast<uint32_t>(16 + c.guard_key.size());
    }
  };
  return std::visit(Len{}, test);
}

void WriteCondition::encode(std::string* out) const {
  out->push_back(static_cast<char>(tag()));
  util::put_fixed32(out, payload_len());
  struct Payload {
    std::string* out;
    void operator()(const IfAbsent&) const {}
    void operator()(const IfExists&) const {}
    void operator()(const IfValueEquals& c) const { out->append(c.expected); }
    void operator()(const IfSeqEquals& c) const { util::put_fixed64(out, c.expected); }
    void operator()(const IfReadSetUnchanged& c) const {
      util::put_fixed32(out, static_cast<uint32_t>(c.items.size()));
      for (const auto& item : c.items) {
        util::put_fixed32(out, item.cf_id);
        util::put_fixed64(out, item.seq);
        util::put_fixed32(out, static_cast<uint32_t>(item.key.size()));
        out->append(item.key);
      }
    }
    void operator()(const IfAbsentAndGuardBelow& c) const {
      util::put_fixed32(out, c.guard_cf_id);
      util::put_fixed64(out, c.bound);
      util::put_fixed32(out, static_cast<uint32_t>(c.guard_key.size()));
      out->append(c.guard_key);
    }
  };
  std::visit(Payload{out}, test);
}

std::optional<std::pair<WriteCondition, size_t>> WriteCondition::decode(std::string_view bytes) {
  if (bytes.size() < 5) return std::nullopt;
  const uint8_t tag = static_cast<uint8_t>(bytes[0]);
  const uint64_t n = util::decode_fixed32(bytes.data() + 1);
  if (bytes.size() - 5 < n) return std::nullopt;
  const std::string_view payload = bytes.substr(5, n);
  const size_t consumed = 5 + n;
  switch (tag) {
    case 1:
      return std::pair{WriteCondition(IfAbsent{}), consumed};
    case 2:
      return std::pair{WriteCondition(IfExists{}), consumed};
    case 3:
      return std::pair{WriteCondition(IfValueEquals{std::string(payload)}), consumed};
    case 4:
      if (n != 8) return std::nullopt;
      return std::pair{WriteCondition(IfSeqEquals{util::decode_fixed64(payload.data())}), consumed};
    case 5: {
      if (n < 4) return std::nullopt;
      const uint64_t k = util::decode_fixed32(payload.data());
      IfReadSetUnchanged set;
      set.items.reserve(std::min<uint64_t>(n / 16, k));
      size_t pos = 4;
      for (uint64_t i = 0; i < k; ++i) {
        if (payload.size() - pos < 16) return std::nullopt;
        ReadSetItem item;
        item.cf_id = util::decode_fixed32(payload.data() + pos);
        item.seq = util::decode_fixed64(payload.data() + pos + 4);
        const uint64_t key_len = util::decode_fixed32(payload.data() + pos + 12);
        pos += 16;
        if (payload.size() - pos < key_len) return std::nullopt;
        item.key.assign(payload.data() + pos, key_len);
        pos += key_len;
        set.items.push_back(std::move(item));
      }
      if (pos != payload.size()) return std::nullopt;
      return std::pair{WriteCondition(std::move(set)), consumed};
    }
    case 6: {
      if (n < 16) return std::nullopt;
      const uint64_t key_len = util::decode_fixed32(payload.data() + 12);
      if (n != 16 + key_len) return std::nullopt;
      IfAbsentAndGuardBelow guard;
      guard.guard_cf_id = util::decode_fixed32(payload.data());
      guard.bound = util::decode_fixed64(payload.data() + 4);
      guard.guard_key.assign(payload.data() + 16, key_len);
      return std::pair{WriteCondition(std::move(guard)), consumed};
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quorvane::engine::batch
