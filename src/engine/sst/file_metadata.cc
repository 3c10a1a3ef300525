#include "engine/sst/file_metadata.h"

#include <fmt/format.h>

#include "engine/format/internal_key.h"

namespace quorvane::engine::sst {

std::string_view file_type_name(FileType type) { return type == FileType::GraphSst ? "GraphSst" : "Sst"; }

std::string_view file_type_extension(FileType type) { return type == FileType::GraphSst ? "gsst" : "sst"; }

std::string table_file_name(uint64_t file_number, FileType type) {
  return fmt::format("{:06}.{}", file_number, file_type_extension(type));
}

std::string_view FileMetaData::smallest_user_key() const { return extract_user_key(smallest_key); }

std::string_view FileMetaData::largest_user_key() const { return extract_user_key(largest_key); }

bool FileMetaData::contains_user_key(std::string_view user_key) const {
  return smallest_user_key() <= user_key && user_key <= largest_user_key();
}

}  // namespace quorvane::engine::sst
