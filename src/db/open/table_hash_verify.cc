#include "db/open/table_hash_verify.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <vector>

#include <xxhash.h>

#include "db/open/numbered_file.h"
#include "engine/sst/table_format.h"
#include "util/coding.h"
#include "util/log.h"

namespace quorvane::db::open {
namespace {

constexpr std::string_view kTarget = "quorvane::db::db_impl::recovery";
constexpr uint64_t kTailSize = engine::sst::kFileHashRecordSize + engine::sst::kFooterSize;  // 64
constexpr size_t kChunk = 1 << 20;

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The text after the last dot.
std::string_view extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

FileHashResult verify_whole_file_hash(const util::RandomAccessFile& file, uint64_t size) {
  if (size < kTailSize) return {FileHashOutcome::NoHashTrailer, {}};
  const uint64_t hashed = size - kTailSize;
  char record[engine::sst::kFileHashRecordSize];
  auto rec = file.read_at(hashed, sizeof record, record);
  if (!rec) return {FileHashOutcome::IoError, rec.error().message()};
  if (rec->size() != sizeof record) return {FileHashOutcome::IoError, "short read of the hash record"};
  if (rec->substr(8) != engine::sst::kFileHashMagic) return {FileHashOutcome::NoHashTrailer, {}};
  const uint64_t stored = util::decode_fixed64(rec->data());

  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  XXH3_64bits_reset(state.get());
  std::vector<char> buffer(kChunk);
  for (uint64_t offset = 0; offset < hashed;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, hashed - offset));
    auto chunk = file.read_at(offset, want, buffer.data());
    if (!chunk) return {FileHashOutcome::IoError, chunk.error().message()};
    if (chunk->size() != want) return {FileHashOutcome::IoError, "file shrank while it was read"};
    XXH3_64bits_update(state.get(), chunk->data(), chunk->size());
    offset += want;
  }
  return {XXH3_64bits_digest(state.get()) == stored ? FileHashOutcome::Match : FileHashOutcome::Mismatch, {}};
}

HashVerifyReport verify_sst_hashes(util::FileSystem& fs, const std::string& sst_dir,
                                   const std::atomic<bool>& closed) {
  const auto start = std::chrono::steady_clock::now();
  HashVerifyReport report;
  std::vector<std::string> dirs{sst_dir};
  if (auto names = fs.list_dir(sst_dir)) {
    for (const auto& name : *names) {
      if (name.size() >= 3 && name.starts_with("cf-") && is_real_directory(join_path(sst_dir, name))) {
        dirs.push_back(join_path(sst_dir, name));
      }
    }
  }
  for (const auto& dir : dirs) {
    auto names = fs.list_dir(dir);
    if (!names) continue;
    for (const auto& name : *names) {
      if (closed.load(std::memory_order_acquire)) {
        QV_LOG_INFO(kTarget, "[DB] sst-hash-verify aborted: DB closed");
        report.aborted = true;
        return report;
      }
      const std::string path = join_path(dir, name);
      if (extension(name) != "sst" || !is_regular_file(path)) continue;
      auto file = fs.new_random_access_file(path);
      if (!file) {
        report.unreadable += 1;
        QV_LOG_DEBUG(kTarget, "[DB] sst-hash-verify: {} unreadable: {}", path, file.error().message());
        continue;
      }
      auto size = (*file)->size();
      if (!size) {
        report.unreadable += 1;
        QV_LOG_DEBUG(kTarget, "[DB] sst-hash-verify: {} unreadable: {}", path, size.error().message());
        continue;
      }
      auto result = verify_whole_file_hash(**file, *size);
      switch (result.outcome) {
        case FileHashOutcome::Match:
          report.ok += 1;
          break;
        case FileHashOutcome::NoHashTrailer:
          report.legacy += 1;
          break;
        case FileHashOutcome::Mismatch:
          report.corrupt += 1;
          report.corrupt_paths.push_back(path);
          QV_LOG_WARN(kTarget,
                      "[DB] sst-hash-verify: {} does NOT match its whole-file hash — local corruption (bit rot / "
                      "truncation / torn write)",
                      path);
          break;
        case FileHashOutcome::IoError:
          report.unreadable += 1;
          QV_LOG_DEBUG(kTarget, "[DB] sst-hash-verify: {} unreadable: {}", path, result.error);
          break;
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  QV_LOG_INFO(kTarget, "[DB] sst-hash-verify done in {:.1f}s: {} ok, {} legacy (no hash), {} CORRUPT, {} unreadable",
              secs, report.ok, report.legacy, report.corrupt, report.unreadable);
  return report;
}

}  // namespace quorvane::db::open
