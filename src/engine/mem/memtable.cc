#include "engine/mem/memtable.h"

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/log.h"

namespace quorvane::engine::mem {
namespace {

constexpr std::string_view kTarget = "quorvane::engine::mem::memtable";

std::atomic<uint64_t> landed_before_count{0};
std::atomic<uint64_t> last_landed_warning_ms{0};

uint32_t thread_seed() {
  thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<uint32_t>(gen());
}

uint64_t wall_ms() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void note_landed_before(std::string_view key) {
  const uint64_t count = landed_before_count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!util::log_enabled(util::LogLevel::Warn, kTarget)) return;
  const uint64_t now = wall_ms();
  uint64_t last = last_landed_warning_ms.load(std::memory_order_relaxed);
  if (now - last < 60000 && last != 0) return;
  if (!last_landed_warning_ms.compare_exchange_strong(last, now)) return;
  std::vector<std::string> prefix;
  for (size_t i = 0; i < std::min<size_t>(16, key.size()); ++i) {
    prefix.push_back(fmt::format("{:02x}", static_cast<uint8_t>(key[i])));
  }
  QV_LOG_WARN(kTarget,
              "[MemTable] seek landed BEFORE its search key ({} occurrence(s) so far); skipping the earlier "
              "entries, which is what the correct position would have yielded. key_prefix=[{}]",
              count, fmt::join(prefix, ", "));
}

}  // namespace

int compare_search_keys(const SearchKey& a, const SearchKey& b) {
  if (int c = a.key.compare(b.key); c != 0) return c < 0 ? -1 : 1;
  if (a.sequence != b.sequence) return a.sequence > b.sequence ? -1 : 1;
  if (a.value_type != b.value_type) return a.value_type > b.value_type ? -1 : 1;
  return 0;
}

bool search_key_matches(const SearchKey& node, std::string_view key, uint64_t read_sequence) {
  return node.key == key && node.sequence <= read_sequence &&
         node.value_type != static_cast<uint8_t>(ValueType::Delete);
}

uint64_t memtable_seek_landed_before_count() { return landed_before_count.load(std::memory_order_relaxed); }

MemTable::MemTable(ColumnFamilyId cf_id, uint64_t creation_sequence)
    : list(&compare_search_keys, &search_key_matches, thread_seed()), created_at(creation_sequence), cf(cf_id) {}

std::optional<std::string> MemTable::get_raw(uint64_t read_sequence, std::string_view key) const {
  if (read_sequence < created_at) return std::nullopt;
  const SkipNode* n =
      list.find_greater_or_equal({key, read_sequence, static_cast<uint8_t>(ValueType::PutWithTTL)});
  if (n == nullptr || !search_key_matches(n->search_key(), key, read_sequence)) return std::nullopt;
  return std::string(n->value_bytes());
}

std::vector<VersionRef> MemTable::seek(uint64_t read_sequence, std::string_view key) const {
  std::vector<VersionRef> out;
  for (const SkipNode* n = list.seek_user_key(key); n != nullptr; n = n->next(0)) {
    const std::string_view k = n->user_key();
    if (k == key) {
      if (n->sequence <= read_sequence) out.push_back({n->search_key(), n->value_bytes()});
    } else if (k > key) {
      break;
    } else {
      note_landed_before(key);
    }
  }
  return out;
}

void MemTable::note_position(uint64_t origin, uint64_t position) {
  std::lock_guard guard(index_lock);
  auto [it, inserted] = index_ranges.try_emplace(origin, position, position);
  if (!inserted) {
    it->second.first = std::min(it->second.first, position);
    it->second.second = std::max(it->second.second, position);
  }
}

std::pair<bool, uint64_t> MemTable::lowest_position(uint64_t origin) const {
  std::lock_guard guard(index_lock);
  auto it = index_ranges.find(origin);
  if (it == index_ranges.end()) return {false, 0};
  return {true, it->second.first};
}

bool MemTable::has_entries() const {
  std::lock_guard guard(index_lock);
  return !index_ranges.empty();
}

std::vector<std::pair<uint64_t, uint64_t>> MemTable::highest_positions() const {
  std::lock_guard guard(index_lock);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  out.reserve(index_ranges.size());
  for (const auto& [origin, range] : index_ranges) out.emplace_back(origin, range.second);
  return out;
}

}  // namespace quorvane::engine::mem
