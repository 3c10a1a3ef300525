// The write side of a RaftWal: staging under tickets, the hand-off, the I/O
// thread's group commit, waiting for durability and re-establishing a writer
// after an I/O error.
#include <chrono>
#include <thread>

#include "raft/wal/files.h"
#include "raft/wal/raft_wal.h"
#include "util/log.h"

namespace quorvane::raft::wal {

using engine::DbError;

void RaftWal::raise_to(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t cur = cell.load();
  while (cur < value && !cell.compare_exchange_weak(cur, value)) {
  }
}

uint64_t RaftWal::stage_locked(std::string_view record) {
  staging.add_record(record);
  return ++staged;
}

uint64_t RaftWal::stage_record(std::string_view record) {
  std::lock_guard lock(staging_mu);
  return stage_locked(record);
}

std::string RaftWal::fresh_buffer() {
  {
    std::lock_guard p(pool_mu);
    if (!buffer_pool.empty()) {
      std::string b = std::move(buffer_pool.back());
      buffer_pool.pop_back();
      return b;
    }
  }
  std::string b;
  b.reserve(kStagingBufferBytes);
  return b;
}

void RaftWal::recycle_buffer(std::string&& buffer) {
  if (buffer.capacity() < kPooledBufferMinBytes) return;
  buffer.clear();
  std::lock_guard p(pool_mu);
  if (buffer_pool.size() < kBufferPoolMax) buffer_pool.push_back(std::move(buffer));
}

size_t RaftWal::pooled_buffers() const {
  std::lock_guard p(pool_mu);
  return buffer_pool.size();
}

size_t RaftWal::staging_capacity() const {
  std::lock_guard lock(staging_mu);
  return staging.buffer().capacity();
}

void RaftWal::restart_staging_locked(uint64_t length) {
  std::string buf = staging.take_buffer();
  staging = engine::wal::LogBufferWriter(length);
  (void)staging.exchange_buffer(std::move(buf));
}

uint64_t RaftWal::staged_ticket() const {
  std::lock_guard lock(staging_mu);
  return staged;
}

uint64_t RaftWal::staging_block_offset() const {
  std::lock_guard lock(staging_mu);
  return staging.block_offset();
}

void RaftWal::wake_waiters() {
  std::lock_guard lock(sync_mu);
  synced_changed.notify_all();
}

void RaftWal::publish_synced(uint64_t ticket) {
  std::lock_guard lock(sync_mu);
  raise_to(synced, ticket);
  synced_changed.notify_all();
}

uint64_t RaftWal::write_no_io_thread() { return hand_off(/*may_rotate=*/true); }

uint64_t RaftWal::hand_off(bool may_rotate) {
  std::string fresh = fresh_buffer();
  std::unique_lock lock(staging_mu);
  std::string bytes = staging.exchange_buffer(std::move(fresh));
  uint64_t t = staged;
  if (!no_io_thread) {
    {
      std::lock_guard q(io_mu);
      io_queue.emplace_back(std::move(bytes), t);
    }
    lock.unlock();
    work_ready.notify_one();
    return t;
  }

  // Direct mode: written here, under the staging lock; never fsynced.
  const size_t n = bytes.size();
  bool ok = false;
  if (!dead.load()) {
    std::lock_guard d(direct_mu);
    if (bytes.empty()) {
      ok = true;
    } else if (direct_file) {
      auto st = direct_file->append(bytes);
      if (st) st = direct_file->flush();
      if (st) {
        std::lock_guard a(active_mu);
        active.size += bytes.size();
        write_offset = active.size;
        ok = true;
      } else {
        QV_LOG_ERROR(kWalTarget, "[raft-wal] no-io-thread write error: {}", st.error().message());
      }
    } else {
      QV_LOG_ERROR(kWalTarget, "[raft-wal] no-io-thread write error: {}", "no open writer for the active segment");
    }
    if (!ok) {
      raise_to(failed, t);
      broken = true;
    }
  }
  lock.unlock();
  recycle_buffer(std::move(bytes));
  if (ok) {
    raise_to(written, t);
    raise_to(synced, t);
    wake_waiters();
    if (may_rotate && n > 0) rotate_segment();
    return t;
  }
  wake_waiters();
  if (!dead.load()) reestablish_direct_writer();
  return t;
}

engine::DbResult<void> RaftWal::wait_synced(uint64_t ticket) {
  std::unique_lock lock(sync_mu);
  while (true) {
    if (ticket == 0 && !dead.load()) return {};  // nothing was staged
    if (dead.load()) return std::unexpected(DbError::io(kWriterDeadText));
    if (ticket <= failed.load()) return std::unexpected(DbError::io(kIoFailedText));
    if (ticket <= synced.load()) return {};
    if (broken.load()) return std::unexpected(DbError::io(kIoFailedText));
    if (stop.load() && !no_io_thread) {
      std::lock_guard e(exit_mu);
      // Nothing will sync this ticket any more.
      if (exited && ticket > synced.load()) return std::unexpected(DbError::io(kIoFailedText));
    }
    synced_changed.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void RaftWal::spawn_io_thread() {
  {
    std::lock_guard e(exit_mu);
    io_running = true;
  }
  std::thread([self = shared_from_this()] { self->io_thread_loop(); }).detach();
}

void RaftWal::io_thread_loop() {
  while (true) {
    bool stopping = stop.load();
    std::deque<std::pair<std::string, uint64_t>> pass;
    {
      std::unique_lock q(io_mu);
      if (!stopping && io_queue.empty()) work_ready.wait_for(q, std::chrono::milliseconds(1));
      pass.swap(io_queue);
    }
    if (!pass.empty()) {
      uint64_t highest = pass.back().second;
      uint64_t highest_written = 0;
      uint64_t sum = 0;
      bool write_failed = false;
      {
        std::lock_guard f(active_file_mu);
        for (auto& [bytes, ticket] : pass) {
          if (ticket <= failed.load()) continue;
          auto st = bytes.empty() ? util::IoStatus{} : active_file->append(bytes);
          if (st && !bytes.empty()) st = active_file->flush();
          if (!st) {
            QV_LOG_ERROR(kWalTarget, "[raft-wal] I/O thread write error: {}", st.error().message());
            raise_to(failed, highest);
            broken = true;
            write_failed = true;
            break;
          }
          highest_written = std::max(highest_written, ticket);
          sum += bytes.size();
        }
      }
      if (!write_failed && sum != 0) {
        std::lock_guard a(active_mu);
        active.size += sum;
      }
      if (highest_written > 0) raise_to(written, highest_written);
      for (auto& item : pass) recycle_buffer(std::move(item.first));
      if (write_failed) {
        wake_waiters();
        reestablish_writer();
      }
    }

    uint64_t w = written.load();
    if (w > synced.load()) {
      std::unique_lock f(active_file_mu);
      if (no_fsync) {
        write_offset = active_file->size();
        f.unlock();
        publish_synced(w);
      } else if (stopping && skip_final_sync.load()) {
        // The last pass skips the flush: what it wrote is not durable, so it
        // is not reported durable either; its waiters fail once the thread
        // has ended.
        f.unlock();
      } else {
        auto st = active_file->sync();
        uint64_t len = active_file->size();
        f.unlock();
        if (st) {
          write_offset = len;
          publish_synced(w);
        } else {
          QV_LOG_ERROR(kWalTarget, "[raft-wal] I/O thread fsync error: {}", st.error().message());
          raise_to(failed, w);
          broken = true;
          wake_waiters();
          reestablish_writer();
        }
      }
    }

    if (stopping) {
      {
        std::lock_guard e(exit_mu);
        exited = true;
        io_running = false;
      }
      io_exited.notify_all();
      wake_waiters();
      return;
    }
  }
}

void RaftWal::reset_staging_locked(uint64_t length) {
  restart_staging_locked(length);
  raise_to(failed, staged);
}

void RaftWal::reestablish_writer() {
  if (dead.load()) return;
  std::string path;
  {
    std::lock_guard a(active_mu);
    path = active.path;
  }
  uint64_t l = write_offset.load();
  auto fail = [&](const std::error_code& ec) {
    dead = true;
    QV_LOG_ERROR(kWalTarget, "[raft-wal] WAL writer dead, restart required: could not re-establish writer for {}: {}",
                 path, ec.message());
    wake_waiters();
  };
  auto file_len = fs->file_size(path);
  if (!file_len) return fail(file_len.error());
  uint64_t m = std::min(*file_len, l);
  if (auto st = fs->truncate(path, m); !st) return fail(st.error());
  auto file = fs->new_appendable_file(path);
  if (!file) return fail(file.error());
  if (auto st = (*file)->sync(); !st) return fail(st.error());
  {
    std::lock_guard f(active_file_mu);
    active_file = std::move(*file);
  }
  {
    std::lock_guard a(active_mu);
    active.size = m;
  }
  {
    std::lock_guard s(staging_mu);
    reset_staging_locked(m);
  }
  broken = false;
  QV_LOG_WARN(kWalTarget,
              "[raft-wal] re-established WAL writer after I/O error: re-opened {}, truncated to last synced offset {} "
              "bytes",
              path, m);
  wake_waiters();
}

void RaftWal::reestablish_direct_writer() {
  std::lock_guard s(staging_mu);
  if (dead.load()) return;
  std::string path;
  {
    std::lock_guard a(active_mu);
    path = active.path;
  }
  uint64_t l = write_offset.load();
  auto fail = [&](const std::error_code& ec) {
    dead = true;
    {
      std::lock_guard d(direct_mu);
      direct_file.reset();
    }
    QV_LOG_ERROR(kWalTarget,
                 "[raft-wal] WAL writer dead, restart required: could not re-establish no-io-thread writer for {}: {}",
                 path, ec.message());
    wake_waiters();
  };
  auto file_len = fs->file_size(path);
  if (!file_len) return fail(file_len.error());
  uint64_t m = std::min(*file_len, l);
  if (auto st = fs->truncate(path, m); !st) return fail(st.error());
  auto file = fs->new_appendable_file(path);
  if (!file) return fail(file.error());
  {
    std::lock_guard d(direct_mu);
    direct_file = std::move(*file);
  }
  {
    std::lock_guard a(active_mu);
    active.size = m;
  }
  reset_staging_locked(m);
  broken = false;
  QV_LOG_WARN(kWalTarget, "[raft-wal] re-established no-io-thread WAL writer after I/O error: re-opened {}, truncated to {} bytes",
              path, m);
  wake_waiters();
}

void RaftWal::shutdown(bool skip_sync) {
  if (no_io_thread) return;
  skip_final_sync = skip_sync;
  stop = true;
  work_ready.notify_all();
  std::unique_lock e(exit_mu);
  io_exited.wait(e, [&] { return exited || !io_running; });
}

}  // namespace quorvane::raft::wal
