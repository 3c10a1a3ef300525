#include "util/fault_fs.h"

#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <utility>

namespace quorvane::util {

struct FaultFileSystem::State {
  struct FileState {
    uint64_t size = 0;
    uint64_t durable = 0;
  };

  std::mutex mu;
  std::vector<Fault> faults;
  std::map<std::string, FileState> files;
  uint64_t epoch = 0;
  uint64_t syncs = 0;
  uint64_t appends = 0;

  // Under mu: the error to fail the call with (0 lets it through).
  int take_fault(FaultOp op, const std::string& path, std::optional<uint64_t>* tear_at,
                 std::function<void()>* hook = nullptr) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->op != op) continue;
      if (!it->path_contains.empty() && path.find(it->path_contains) == std::string::npos) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      int err = it->error;
      if (tear_at != nullptr) *tear_at = it->tear_at;
      if (hook != nullptr) *hook = it->hook;
      if (it->times != kForever && --it->times == 0) faults.erase(it);
      return err;
    }
    return 0;
  }
};

namespace {

std::unexpected<std::error_code> dead_handle() { return io_error(EIO); }

}  // namespace

class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(std::shared_ptr<FaultFileSystem::State> state, std::string path,
                    std::unique_ptr<WritableFile> base, uint64_t epoch)
      : state(std::move(state)), path(std::move(path)), base(std::move(base)), epoch(epoch) {}

  IoStatus append(std::string_view data) override {
    std::unique_lock lock(state->mu);
    if (epoch != state->epoch) return dead_handle();
    std::optional<uint64_t> tear_at;
    std::function<void()> hook;
    int err = state->take_fault(FaultOp::Append, path, &tear_at, &hook);
    if (hook) {
      lock.unlock();
      hook();
      lock.lock();
      if (epoch != state->epoch) return dead_handle();
    }
    auto& file = state->files[path];
    if (err != 0) {
      if (tear_at && *tear_at > file.size) {
        std::string_view part = data.substr(0, std::min<uint64_t>(data.size(), *tear_at - file.size));
        if (base->append(part) && base->flush()) file.size += part.size();
      }
      return io_error(err);
    }
    if (auto st = base->append(data); !st) return st;
    if (auto st = base->flush(); !st) return st;
    file.size += data.size();
    ++state->appends;
    return {};
  }

  IoStatus flush() override {
    std::lock_guard lock(state->mu);
    if (epoch != state->epoch) return dead_handle();
    return base->flush();
  }

  IoStatus sync() override {
    std::unique_lock lock(state->mu);
    if (epoch != state->epoch) return dead_handle();
    std::function<void()> hook;
    int err = state->take_fault(FaultOp::Sync, path, nullptr, &hook);
    if (hook) {
      lock.unlock();
      hook();
      lock.lock();
      if (epoch != state->epoch) return dead_handle();
    }
    if (err != 0) return io_error(err);
    if (auto st = base->sync(); !st) return st;
    auto& file = state->files[path];
    file.durable = file.size;
    ++state->syncs;
    return {};
  }

  IoStatus close() override {
    std::lock_guard lock(state->mu);
    return base->close();
  }

  uint64_t size() const override { return base->size(); }

 private:
  std::shared_ptr<FaultFileSystem::State> state;
  std::string path;
  std::unique_ptr<WritableFile> base;
  uint64_t epoch;
};

FaultFileSystem::FaultFileSystem(std::shared_ptr<FileSystem> base)
    : base(std::move(base)), state(std::make_shared<State>()) {}

void FaultFileSystem::inject(Fault fault) {
  std::lock_guard lock(state->mu);
  if (fault.times == 0) return;
  state->faults.push_back(std::move(fault));
}

void FaultFileSystem::clear_faults() {
  std::lock_guard lock(state->mu);
  state->faults.clear();
}

size_t FaultFileSystem::pending_faults() const {
  std::lock_guard lock(state->mu);
  return state->faults.size();
}

uint64_t FaultFileSystem::crash(CrashOptions options) {
  std::lock_guard lock(state->mu);
  std::optional<std::mt19937_64> rng;
  if (options.seed) rng.emplace(*options.seed);
  uint64_t dropped = 0;
  for (auto& [path, file] : state->files) {
    if (file.size <= file.durable) continue;
    uint64_t keep = file.durable;
    if (rng) keep += (*rng)() % (file.size - file.durable + 1);
    auto st = base->truncate(path, keep);
    if (!st && !is_not_found(st.error())) continue;
    dropped += file.size - keep;
    file.size = keep;
    file.durable = keep;
  }
  ++state->epoch;
  return dropped;
}

std::optional<uint64_t> FaultFileSystem::durable_size(const std::string& path) const {
  std::lock_guard lock(state->mu);
  auto it = state->files.find(path);
  if (it == state->files.end()) return std::nullopt;
  return it->second.durable;
}

uint64_t FaultFileSystem::sync_count() const {
  std::lock_guard lock(state->mu);
  return state->syncs;
}

uint64_t FaultFileSystem::append_count() const {
  std::lock_guard lock(state->mu);
  return state->appends;
}

IoResult<std::unique_ptr<WritableFile>> FaultFileSystem::open_writable(const std::string& path, bool truncate_file) {
  std::lock_guard lock(state->mu);
  if (int err = state->take_fault(FaultOp::Open, path, nullptr); err != 0) return io_error(err);
  auto file = truncate_file ? base->new_writable_file(path) : base->new_appendable_file(path);
  if (!file) return std::unexpected(file.error());
  auto it = state->files.find(path);
  if (truncate_file) {
    state->files[path] = {};
  } else if (it == state->files.end()) {
    uint64_t existing = (*file)->size();
    state->files[path] = {existing, existing};
  }
  return std::make_unique<FaultWritableFile>(state, path, std::move(*file), state->epoch);
}

IoResult<std::unique_ptr<WritableFile>> FaultFileSystem::new_writable_file(const std::string& path) {
  return open_writable(path, true);
}

IoResult<std::unique_ptr<WritableFile>> FaultFileSystem::new_appendable_file(const std::string& path) {
  return open_writable(path, false);
}

IoResult<std::unique_ptr<RandomAccessFile>> FaultFileSystem::new_random_access_file(const std::string& path) {
  return base->new_random_access_file(path);
}

IoResult<std::unique_ptr<SequentialFile>> FaultFileSystem::new_sequential_file(const std::string& path) {
  return base->new_sequential_file(path);
}

IoResult<bool> FaultFileSystem::exists(const std::string& path) { return base->exists(path); }

IoResult<uint64_t> FaultFileSystem::file_size(const std::string& path) { return base->file_size(path); }

IoResult<std::vector<std::string>> FaultFileSystem::list_dir(const std::string& dir) { return base->list_dir(dir); }

IoStatus FaultFileSystem::create_dirs(const std::string& dir) { return base->create_dirs(dir); }

IoStatus FaultFileSystem::remove_file(const std::string& path) {
  std::lock_guard lock(state->mu);
  auto st = base->remove_file(path);
  if (st) state->files.erase(path);
  return st;
}

IoStatus FaultFileSystem::remove_dir_all(const std::string& dir) {
  std::lock_guard lock(state->mu);
  auto st = base->remove_dir_all(dir);
  if (st) {
    std::string prefix = dir.ends_with('/') ? dir : dir + "/";
    std::erase_if(state->files, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  }
  return st;
}

IoStatus FaultFileSystem::rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(state->mu);
  if (int err = state->take_fault(FaultOp::Rename, to, nullptr); err != 0) return io_error(err);
  auto st = base->rename(from, to);
  if (!st) return st;
  auto node = state->files.extract(from);
  state->files.erase(to);
  if (!node.empty()) {
    node.key() = to;
    state->files.insert(std::move(node));
  }
  return st;
}

IoStatus FaultFileSystem::truncate(const std::string& path, uint64_t size) {
  std::lock_guard lock(state->mu);
  if (int err = state->take_fault(FaultOp::Truncate, path, nullptr); err != 0) return io_error(err);
  auto st = base->truncate(path, size);
  if (!st) return st;
  if (auto it = state->files.find(path); it != state->files.end()) {
    it->second.size = size;
    it->second.durable = std::min(it->second.durable, size);
  }
  return st;
}

IoStatus FaultFileSystem::sync_dir(const std::string& dir) {
  {
    std::lock_guard lock(state->mu);
    if (int err = state->take_fault(FaultOp::SyncDir, dir, nullptr); err != 0) return io_error(err);
  }
  return base->sync_dir(dir);
}

IoResult<std::unique_ptr<FileLock>> FaultFileSystem::lock_file(const std::string& path) {
  return base->lock_file(path);
}

}  // namespace quorvane::util
