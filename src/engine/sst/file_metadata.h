// FileMetaData: what the engine knows about one table file. The table builder
// returns it when a file is finished, version edits carry it in their new-file
// entries, versions arrange it in levels and the table cache opens files by it.
//
// Immutable once built except `being_compacted`, an atomic flag shared (by
// pointer) between every version and edit that holds the file, so a flag set
// through one version is seen through all of them. Records are shared between
// versions as FileMetaDataPtr and never copied on the read paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::engine::sst {

// Kind of table file. The byte value is what edits store (tag 9).
enum class FileType : uint8_t { Sst = 0, GraphSst = 1 };

// "Sst" / "GraphSst".
std::string_view file_type_name(FileType type);
// "sst" / "gsst".
std::string_view file_type_extension(FileType type);

// The number in decimal, zero-padded to at least six digits, a dot and the
// extension: 42 -> "000042.sst", 1234567 -> "1234567.gsst".
std::string table_file_name(uint64_t file_number, FileType type);

constexpr uint32_t kInitialAllowedSeeks = uint32_t{1} << 30;

struct FileMetaData {
  uint64_t file_number = 0;
  uint64_t file_size = 0;
  uint64_t num_entries = 0;
  std::string smallest_key;  // internal key
  std::string largest_key;   // internal key
  uint32_t allowed_seeks = kInitialAllowedSeeks;
  std::shared_ptr<std::atomic<bool>> being_compacted = std::make_shared<std::atomic<bool>>(false);
  FileType file_type = FileType::Sst;
  uint64_t covered_raft_index = 0;
  std::optional<uint32_t> graph_sub;

  // The user-key range: the keys without their last 8 bytes (a key shorter
  // than 8 bytes counts whole).
  std::string_view smallest_user_key() const;
  std::string_view largest_user_key() const;
  // smallest user key <= user_key <= largest user key, bytewise.
  bool contains_user_key(std::string_view user_key) const;

  bool is_being_compacted() const { return being_compacted->load(std::memory_order_acquire); }
};

using FileMetaDataPtr = std::shared_ptr<const FileMetaData>;

}  // namespace quorvane::engine::sst
