#include "engine/version/compaction/compaction_accumulator.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/sst/table_builder.h"
#include "util/coding.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvane::engine::version::compaction {

namespace {
constexpr std::string_view kTarget = "quorvane::engine::version::compaction::accumulator";

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

std::string expire_prefixed(uint64_t expire_at, std::string_view payload) {
  std::string out;
  out.reserve(8 + payload.size());
  util::put_fixed64(&out, expire_at);
  out.append(payload);
  return out;
}

// Writes one entry into the sink; returns its byte count. The sink copies
// what it keeps, so the bytes are not copied into the merge's arena: an arena
// that is never reset during a merge would grow with the whole output.
DbResult<uint64_t> emit(MergeArena&, EntrySink& sink, std::string_view user_key, uint64_t seq, ValueType type,
                        std::string_view value) {
  thread_local std::string key;
  key.assign(user_key);
  util::put_fixed64_be(&key, pack_trailer(seq, type));
  if (auto st = sink.add(key, value); !st) return std::unexpected(st.error());
  return user_key.size() + 8 + value.size();
}

DbResult<uint64_t> emit_base(MergeArena& arena, EntrySink& sink, std::string_view user_key, uint64_t seq,
                             uint64_t expire_at, std::string_view bytes) {
  if (expire_at != 0) {
    return emit(arena, sink, user_key, seq, ValueType::PutWithTTL, expire_prefixed(expire_at, bytes));
  }
  return emit(arena, sink, user_key, seq, ValueType::Put, bytes);
}
}  // namespace

DbResult<void> TableBuilderSink::add(std::string_view internal_key, std::string_view value) {
  return builder.add(internal_key, value);
}

ExpiryPrefix split_expiry_prefix(std::string_view stored) {
  if (stored.size() < 8) return {0, stored};
  return {util::decode_fixed64(stored.data()), stored.substr(8)};
}

uint64_t merged_expire_at(const std::vector<uint64_t>& expire_ats) {
  uint64_t out = 0;
  for (uint64_t e : expire_ats) {
    if (e == 0) return 0;
    out = std::max(out, e);
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len != 0 && i + len <= bytes.size() && util::is_valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

CompactionAccumulator::CompactionAccumulator(std::string key, std::vector<uint64_t> snapshot_seqs, uint64_t stop,
                                             MillisClock clock_fn)
    : user_key(std::move(key)), snapshots(std::move(snapshot_seqs)), stop_seq(stop), clock(std::move(clock_fn)) {}

uint64_t CompactionAccumulator::now_ms() const { return clock ? clock() : now_unix_ms(); }

size_t CompactionAccumulator::stripe_of(uint64_t seq) const {
  return static_cast<size_t>(std::lower_bound(snapshots.begin(), snapshots.end(), seq) - snapshots.begin());
}

bool CompactionAccumulator::push(const AccumulatorEntry& entry, std::string_view value, bool base_level) {
  const uint64_t seq = entry.seq;
  auto expired = [&](uint64_t expire_at) { return expire_at != 0 && now_ms() >= expire_at; };
  switch (entry.type) {
    case ValueType::Merge: {
      auto [expire_at, payload] = split_expiry_prefix(value);
      if (expired(expire_at)) {
        QV_LOG_DEBUG(kTarget, "[Compaction] expired Merge: user_key={} seq={} expire_at={}",
                     lossy_utf8(entry.user_key), seq, expire_at);
        return false;
      }
      max_seq = std::max(max_seq, seq);
      operands.emplace_back(payload);
      operand_expire_at.push_back(expire_at);
      operand_seqs.push_back(seq);
      return false;
    }
    case ValueType::Put:
      max_seq = std::max(max_seq, seq);
      base_seq = seq;
      base_value.emplace(value);
      base_expire_at = 0;
      return true;
    case ValueType::PutWithTTL: {
      max_seq = std::max(max_seq, seq);
      auto [expire_at, payload] = split_expiry_prefix(value);
      if (expired(expire_at)) {
        QV_LOG_DEBUG(kTarget, "[Compaction] expired PutWithTTL: user_key={} seq={} expire_at={}",
                     lossy_utf8(entry.user_key), seq, expire_at);
        const bool droppable = base_level && seq <= stop_seq;
        if (operands.empty()) {
          seen_delete = true;
          drop_tombstone = droppable;
        } else {
          tombstone_below = seq;
          tombstone_below_droppable = droppable;
        }
        return true;
      }
      base_seq = seq;
      base_value.emplace(payload);
      base_expire_at = expire_at;
      return true;
    }
    case ValueType::Delete:
      if (base_level && seq <= stop_seq) {
        if (operands.empty()) {
          seen_delete = true;
          drop_tombstone = true;
        } else {
          tombstone_below = seq;
          tombstone_below_droppable = true;
        }
        QV_LOG_DEBUG(kTarget,
                     "[Compaction] absorb drop: user_key={} seq={} type={} base_level={} stop_seq={} has_base={} "
                     "seen_delete={}",
                     lossy_utf8(entry.user_key), seq, value_type_name(entry.type), bool_text(base_level), stop_seq,
                     bool_text(base_value.has_value()), bool_text(seen_delete));
        return true;
      }
      max_seq = std::max(max_seq, seq);
      if (operands.empty()) {
        seen_delete = true;
      } else {
        tombstone_below = seq;
        tombstone_below_droppable = false;
      }
      return true;
  }
  return true;
}

FoldResult CompactionAccumulator::resolve(const MergeOperator* merge, bool base_level) const {
  return resolve_for(user_key ? std::string_view(*user_key) : std::string_view(), merge, base_level);
}

FoldResult CompactionAccumulator::resolve_for(std::string_view key, const MergeOperator* merge,
                                              bool base_level) const {
  if (seen_delete) {
    if (base_level && drop_tombstone) return fold::Noop{};
    return fold::Delete{};
  }
  if (!base_value) {
    if (operands.empty()) return fold::Noop{};
    if (operands.size() == 1) return fold::Merged{operands.front()};
    if (merge == nullptr) return fold::Operands{operands};
    std::string acc = operands.front();
    for (size_t i = 1; i < operands.size(); ++i) {
      auto next = merge->partial_merge(key, acc, operands[i]);
      if (!next) return fold::Operands{operands};
      acc = std::move(*next);
    }
    return fold::Merged{std::move(acc)};
  }
  if (operands.empty()) return fold::Value{*base_value};
  if (merge != nullptr) {
    if (auto full = merge->full_merge(key, *base_value, operands)) return fold::Value{std::move(*full)};
  }
  return fold::Unmerged{operands, *base_value, base_seq, base_expire_at};
}

void CompactionAccumulator::reset() {
  operands.clear();
  operand_expire_at.clear();
  operand_seqs.clear();
  max_seq = 0;
  base_value.reset();
  base_seq = 0;
  base_expire_at = 0;
  seen_delete = false;
  drop_tombstone = false;
  tombstone_below.reset();
  tombstone_below_droppable = false;
}

DbResult<uint64_t> CompactionAccumulator::write_tombstone_below(MergeArena& arena, EntrySink& sink) {
  if (!tombstone_below || tombstone_below_droppable) return 0;
  return emit(arena, sink, *user_key, *tombstone_below, ValueType::Delete, {});
}

DbResult<uint64_t> CompactionAccumulator::write_striped(MergeArena& arena, const MergeOperator* merge,
                                                        EntrySink& sink) {
  const std::string_view key = *user_key;
  uint64_t written = 0;
  auto add = [&](DbResult<uint64_t> r) -> DbResult<void> {
    if (!r) return std::unexpected(r.error());
    written += *r;
    return {};
  };
  auto write_operands = [&](size_t from, size_t to) -> DbResult<void> {
    for (size_t i = from; i < to; ++i) {
      if (auto st = add(emit(arena, sink, key, operand_seqs[i], ValueType::Merge,
                             expire_prefixed(operand_expire_at[i], operands[i])));
          !st) {
        return st;
      }
    }
    return {};
  };

  // Operands are newest first, so their stripes never increase along the list.
  const size_t base_stripe = base_value ? stripe_of(base_seq) : 0;
  size_t i = 0;
  bool base_written = !base_value.has_value();
  while (i < operands.size()) {
    const size_t stripe = stripe_of(operand_seqs[i]);
    size_t end = i + 1;
    while (end < operands.size() && stripe_of(operand_seqs[end]) == stripe) ++end;
    const bool with_base = !base_written && stripe == base_stripe;
    if (with_base) {
      std::vector<std::string> group(operands.begin() + static_cast<ptrdiff_t>(i),
                                     operands.begin() + static_cast<ptrdiff_t>(end));
      std::optional<std::string> full;
      if (merge != nullptr) full = merge->full_merge(key, *base_value, group);
      if (full) {
        if (auto st = add(emit_base(arena, sink, key, operand_seqs[i], base_expire_at, *full)); !st) {
          return std::unexpected(st.error());
        }
      } else {
        if (auto st = write_operands(i, end); !st) return std::unexpected(st.error());
        if (auto st = add(emit_base(arena, sink, key, base_seq, base_expire_at, *base_value)); !st) {
          return std::unexpected(st.error());
        }
      }
      base_written = true;
    } else if (end - i == 1 || merge == nullptr) {
      if (auto st = write_operands(i, end); !st) return std::unexpected(st.error());
    } else {
      std::string acc = operands[i];
      bool folded = true;
      for (size_t j = i + 1; j < end && folded; ++j) {
        auto next = merge->partial_merge(key, acc, operands[j]);
        if (next) {
          acc = std::move(*next);
        } else {
          folded = false;
        }
      }
      if (folded) {
        std::vector<uint64_t> expires(operand_expire_at.begin() + static_cast<ptrdiff_t>(i),
                                      operand_expire_at.begin() + static_cast<ptrdiff_t>(end));
        if (auto st = add(emit(arena, sink, key, operand_seqs[i], ValueType::Merge,
                               expire_prefixed(merged_expire_at(expires), acc)));
            !st) {
          return std::unexpected(st.error());
        }
      } else if (auto st = write_operands(i, end); !st) {
        return std::unexpected(st.error());
      }
    }
    i = end;
  }
  if (!base_written) {
    if (auto st = add(emit_base(arena, sink, key, base_seq, base_expire_at, *base_value)); !st) {
      return std::unexpected(st.error());
    }
  }
  if (auto st = add(write_tombstone_below(arena, sink)); !st) return std::unexpected(st.error());
  return written;
}

DbResult<uint64_t> CompactionAccumulator::flush(MergeArena& arena, const MergeOperator* merge, EntrySink& sink,
                                                bool zero_seq_allowed, bool base_level) {
  if (!user_key) return 0;
  const std::string_view key = *user_key;

  // Stripes: several pending entries (operands, or operands over a base) that
  // pinned snapshots separate are never folded across a snapshot.
  if (!seen_delete && !snapshots.empty() && (operands.size() + (base_value ? 1 : 0)) >= 2) {
    const size_t top = stripe_of(operand_seqs.front());
    const size_t bottom = base_value ? stripe_of(base_seq) : stripe_of(operand_seqs.back());
    if (top != bottom) {
      auto written = write_striped(arena, merge, sink);
      if (!written) return written;
      reset();
      return written;
    }
  }

  uint64_t written = 0;
  auto add = [&](DbResult<uint64_t> r) -> DbResult<void> {
    if (!r) return std::unexpected(r.error());
    written += *r;
    return {};
  };
  auto write_operands = [&](const std::vector<std::string>& ops) -> DbResult<void> {
    for (size_t i = 0; i < ops.size(); ++i) {
      if (auto st = add(emit(arena, sink, key, operand_seqs[i], ValueType::Merge,
                             expire_prefixed(operand_expire_at[i], ops[i])));
          !st) {
        return st;
      }
    }
    return {};
  };

  FoldResult result = resolve(merge, base_level);
  DbResult<void> st;
  if (auto* v = std::get_if<fold::Value>(&result)) {
    const uint64_t seq = (base_expire_at == 0 && zero_seq_allowed) ? 0 : max_seq;
    st = add(emit_base(arena, sink, key, seq, base_expire_at, v->bytes));
  } else if (auto* m = std::get_if<fold::Merged>(&result)) {
    st = add(emit(arena, sink, key, max_seq, ValueType::Merge,
                  expire_prefixed(merged_expire_at(operand_expire_at), m->bytes)));
  } else if (auto* ops = std::get_if<fold::Operands>(&result)) {
    st = write_operands(ops->operands);
  } else if (auto* u = std::get_if<fold::Unmerged>(&result)) {
    st = write_operands(u->operands);
    if (st) st = add(emit_base(arena, sink, key, u->base_seq, u->base_expire_at, u->base_value));
  } else if (std::holds_alternative<fold::Delete>(result)) {
    st = add(emit(arena, sink, key, max_seq, ValueType::Delete, {}));
  } else {
    QV_LOG_DEBUG(kTarget, "[Compaction] flush Noop: user_key={} (no data after filtering)", lossy_utf8(key));
  }
  if (st) st = add(write_tombstone_below(arena, sink));
  if (!st) return std::unexpected(st.error());
  reset();
  return written;
}

}  // namespace quorvane::engine::version::compaction
