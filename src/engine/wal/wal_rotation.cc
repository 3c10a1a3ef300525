#include "engine/wal/wal_rotation.h"

#include <fmt/format.h>

#include "util/log.h"

namespace quorvane::engine::wal {
namespace {

constexpr std::string_view kTarget = "quorvane::db::wal_rotation";

std::unexpected<DbError> io(const std::error_code& ec) { return std::unexpected(DbError::io(ec)); }

}  // namespace

std::string wal_file_name(uint64_t log_number) { return fmt::format("{:06}.wal", log_number); }

std::optional<uint64_t> parse_wal_file_name(std::string_view name) {
  if (!name.ends_with(".wal")) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - 4);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

WalRotation::WalRotation(std::shared_ptr<util::FileSystem> fs, std::string dir, bool sync_writes)
    : fs(std::move(fs)), directory(std::move(dir)), sync_on_batch(sync_writes) {}

std::string WalRotation::path_of(uint64_t number) const { return directory + "/" + wal_file_name(number); }

DbResult<std::shared_ptr<WalSegment>> WalRotation::create_segment(uint64_t number) {
  auto file = fs->new_writable_file(path_of(number));
  if (!file) return io(file.error());
  return std::make_shared<WalSegment>(number, std::move(*file));
}

void WalRotation::prepare_next(uint64_t number) {
  auto next = create_segment(number);
  if (!next) return;  // the next rotation creates the file itself
  sync_wal_dir(directory);
  std::lock_guard guard(prepared_lock);
  prepared.emplace(number, std::move(*next));
}

DbResult<std::unique_ptr<WalRotation>> WalRotation::open(std::shared_ptr<util::FileSystem> fs, std::string dir,
                                                         bool sync_writes) {
  if (auto st = fs->create_dirs(dir); !st) return io(st.error());
  auto names = fs->list_dir(dir);
  if (!names) return io(names.error());
  uint64_t largest = 0;
  for (const auto& name : *names) {
    if (auto n = parse_wal_file_name(name)) largest = std::max(largest, *n);
  }
  std::unique_ptr<WalRotation> rot(new WalRotation(std::move(fs), std::move(dir), sync_writes));
  const uint64_t first = largest + 1;
  auto segment = rot->create_segment(first);
  if (!segment) return std::unexpected(segment.error());
  rot->current = *segment;
  rot->current_log_number.store(first, std::memory_order_release);
  rot->live.emplace(first, std::move(*segment));
  rot->prepare_next(first + 1);
  rot->sync_wal_dir(rot->directory);
  return rot;
}

std::unexpected<DbError> WalRotation::roll_back(const std::error_code& error) {
  const uint64_t number = current->log_number;
  const uint64_t good_len = current->good_len;
  const std::string path = path_of(number);
  auto reopen = [&]() -> util::IoResult<std::shared_ptr<WalSegment>> {
    // The old handle (and whatever it still buffers) goes before the cut.
    (void)current->writer.file().close();
    if (auto st = fs->truncate(path, good_len); !st) return std::unexpected(st.error());
    auto file = fs->new_appendable_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto st = (*file)->sync(); !st) return std::unexpected(st.error());
    return std::make_shared<WalSegment>(number, std::move(*file), good_len);
  };
  auto fresh = reopen();
  if (!fresh) {
    broken = DbError::io(fmt::format("write-ahead log segment {} is unusable after a failed append ({}); cutting it "
                                     "back to {} bytes failed: {}",
                                     path, error.message(), good_len, fresh.error().message()),
                         error);
    QV_LOG_ERROR(kTarget, "[WAL] {}", broken->message);
    return std::unexpected(DbError::io(error));
  }
  QV_LOG_WARN(kTarget, "[WAL] append to {} failed ({}); cut back to {} bytes", path, error.message(), good_len);
  {
    std::lock_guard live_guard(live_lock);
    if (auto it = live.find(number); it != live.end()) it->second = *fresh;
  }
  current = std::move(*fresh);
  return std::unexpected(DbError::io(error));
}

DbResult<void> WalRotation::append(std::string_view record, bool sync) {
  std::lock_guard guard(io_lock);
  if (broken) return std::unexpected(*broken);
  LogWriter& w = current->writer;
  if (auto st = w.add_record(record); !st) return roll_back(st.error());
  if (auto st = w.file().flush(); !st) return roll_back(st.error());
  if (sync) {
    if (auto st = w.file().sync(); !st) return roll_back(st.error());
  }
  current->good_len = w.file().size();
  return {};
}

DbResult<void> WalRotation::append_batch(std::span<const std::string_view> records) {
  std::lock_guard guard(io_lock);
  if (broken) return std::unexpected(*broken);
  LogWriter& w = current->writer;
  for (std::string_view r : records) {
    if (r.empty()) continue;
    if (auto st = w.add_record(r); !st) return roll_back(st.error());
  }
  if (auto st = w.file().flush(); !st) return roll_back(st.error());
  if (sync_on_batch) {
    if (auto st = w.file().sync(); !st) return roll_back(st.error());
  }
  current->good_len = w.file().size();
  return {};
}

DbResult<void> WalRotation::sync() {
  std::lock_guard guard(io_lock);
  if (broken) return std::unexpected(*broken);
  if (auto st = current->writer.file().sync(); !st) return io(st.error());
  return {};
}

DbResult<uint64_t> WalRotation::rotate() {
  std::lock_guard guard(io_lock);
  if (broken) return std::unexpected(*broken);
  if (auto st = current->writer.file().flush(); !st) return io(st.error());
  if (auto st = current->writer.file().sync(); !st) return io(st.error());
  const uint64_t next = current_log_number.load(std::memory_order_relaxed) + 1;
  std::shared_ptr<WalSegment> segment;
  {
    std::lock_guard prep(prepared_lock);
    if (prepared && prepared->first == next) segment = std::move(prepared->second);
    prepared.reset();
    if (!segment) {
      auto created = create_segment(next);
      if (!created) return std::unexpected(created.error());
      segment = std::move(*created);
      sync_wal_dir(directory);
    }
  }
  {
    std::lock_guard live_guard(live_lock);
    live[next] = segment;
  }
  current = std::move(segment);
  current_log_number.store(next, std::memory_order_release);
  prepare_next(next + 1);
  return next;
}

void WalRotation::delete_obsolete_logs(uint64_t min_log) {
  std::lock_guard guard(live_lock);
  while (!live.empty() && live.begin()->first < min_log) {
    const uint64_t number = live.begin()->first;
    live.erase(live.begin());
    const std::string path = path_of(number);
    if (auto st = fs->remove_file(path); !st) {
      QV_LOG_WARN(kTarget, "[WAL] failed to delete {}: {}", path, st.error().message());
    } else {
      QV_LOG_DEBUG(kTarget, "[WAL] deleted log_number={}", number);
    }
  }
}

void WalRotation::sync_wal_dir(const std::string& dir) {
  if (auto st = fs->sync_dir(dir); !st) {
    QV_LOG_WARN(kTarget, "[WAL] couldn't fsync wal_dir {} after segment create: {}", dir, st.error().message());
  }
}

std::vector<uint64_t> WalRotation::live_logs() const {
  std::lock_guard guard(live_lock);
  std::vector<uint64_t> out;
  for (const auto& [n, s] : live) out.push_back(n);
  return out;
}

std::optional<uint64_t> WalRotation::prepared_log() const {
  std::lock_guard guard(prepared_lock);
  if (!prepared) return std::nullopt;
  return prepared->first;
}

}  // namespace quorvane::engine::wal
