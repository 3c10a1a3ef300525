#include "db/options/db_options.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/fs.h"
#include "util/text.h"

namespace quorvane::db::options {

namespace {

using nlohmann::json;
using engine::DbError;

struct ParseError {
  std::string message;
};

[[noreturn]] void fail(const std::string& path, std::string_view what) {
  throw ParseError{fmt::format("{}: {}", path.empty() ? "<root>" : path, what)};
}

std::string join_path(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// ---- format readers into one tree ----

json from_yaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return nullptr;
    case YAML::NodeType::Sequence: {
      json arr = json::array();
      for (const auto& item : node) arr.push_back(from_yaml(item));
      return arr;
    }
    case YAML::NodeType::Map: {
      json obj = json::object();
      for (const auto& kv : node) obj[kv.first.as<std::string>()] = from_yaml(kv.second);
      return obj;
    }
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return text;  // quoted: always a string
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  if (text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
  uint64_t u;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u); ec == std::errc() && p == text.data() + text.size()) {
    return u;
  }
  int64_t i;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i); ec == std::errc() && p == text.data() + text.size()) {
    return i;
  }
  double d;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d); ec == std::errc() && p == text.data() + text.size()) {
    return d;
  }
  return text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

json from_ini(std::string_view text) {
  json root = json::object();
  json* section = &root;
  size_t line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') fail(fmt::format("line {}", line_no), "unterminated section header");
      std::string_view name = trim(line.substr(1, line.size() - 2));
      section = &root;
      while (!name.empty()) {
        size_t dot = name.find('.');
        std::string part(trim(name.substr(0, dot)));
        json& next = (*section)[part];
        if (next.is_null()) next = json::object();
        if (!next.is_object()) fail(fmt::format("line {}", line_no), "section name clashes with a key");
        section = &next;
        name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
      }
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail(fmt::format("line {}", line_no), "expected key = value");
    std::string key(trim(line.substr(0, eq)));
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    (*section)[key] = std::string(value);
  }
  return root;
}

// ---- typed reading ----

class Reader {
 public:
  explicit Reader(bool text_values) : text(text_values) {}

  uint64_t u64(const json& v, const std::string& path) const {
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer()) {
      if (v.get<int64_t>() < 0) fail(path, "expected an unsigned integer");
      return static_cast<uint64_t>(v.get<int64_t>());
    }
    if (text && v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      uint64_t out;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
    }
    fail(path, "expected an unsigned integer");
  }
  int32_t i32(const json& v, const std::string& path) const {
    int64_t out = 0;
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(path, "expected a signed 32-bit integer");
      }
      out = v.get<int64_t>();
    } else if (text && v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec != std::errc() || p != s.data() + s.size() || s.empty()) fail(path, "expected a signed 32-bit integer");
    } else {
      fail(path, "expected a signed 32-bit integer");
    }
    if (out < std::numeric_limits<int32_t>::min() || out > std::numeric_limits<int32_t>::max()) {
      fail(path, "expected a signed 32-bit integer");
    }
    return static_cast<int32_t>(out);
  }
  double f64(const json& v, const std::string& path) const {
    if (v.is_number()) return v.get<double>();
    if (text && v.is_string()) {
      const std::string& s = v.get_ref<const std::string&>();
      double out;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
      if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
    }
    fail(path, "expected a number");
  }
  bool boolean(const json& v, const std::string& path) const {
    if (v.is_boolean()) return v.get<bool>();
    if (text && v.is_string()) {
      std::string s = v.get<std::string>();
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "true") return true;
      if (s == "false") return false;
    }
    fail(path, "expected a boolean");
  }
  std::string string(const json& v, const std::string& path) const {
    if (v.is_string()) return v.get<std::string>();
    fail(path, "expected a string");
  }
  std::vector<uint64_t> u64_list(const json& v, const std::string& path) const {
    std::vector<uint64_t> out;
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); ++i) out.push_back(u64(v[i], fmt::format("{}[{}]", path, i)));
      return out;
    }
    if (text && v.is_string()) {
      std::string_view s = v.get_ref<const std::string&>();
      size_t i = 0;
      while (!s.empty()) {
        size_t comma = s.find(',');
        out.push_back(u64(json(std::string(trim(s.substr(0, comma)))), fmt::format("{}[{}]", path, i++)));
        s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
      }
      return out;
    }
    fail(path, "expected a list of unsigned integers");
  }
  CompressionType compression(const json& v, const std::string& path) const {
    auto t = engine::sst::compression_type_from_name(string(v, path));
    if (!t) fail(path, fmt::format("unknown compression type \"{}\"", v.get<std::string>()));
    return *t;
  }
  GraphSstCompactionStrategy strategy(const json& v, const std::string& path) const {
    std::string s = string(v, path);
    if (s == "file_count") return GraphSstCompactionStrategy::FileCount;
    if (s == "size_tiered") return GraphSstCompactionStrategy::SizeTiered;
    fail(path, fmt::format("unknown graph compaction strategy \"{}\"", s));
  }
  const json& table(const json& v, const std::string& path) const {
    if (!v.is_object()) fail(path, "expected a table");
    return v;
  }
  // The value of a key, or null when absent (or null).
  static const json* get(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& required(const json& obj, std::string_view key, const std::string& path) const {
    const json* v = get(obj, key);
    if (!v) fail(path, fmt::format("missing field `{}`", key));
    return *v;
  }

 private:
  bool text;
};

template <typename T, typename F>
void opt(const json& obj, std::string_view key, const std::string& path, std::optional<T>& out, F read) {
  if (const json* v = Reader::get(obj, key)) out = read(*v, join_path(path, key));
}

ColumnFamilyOptions read_cf(const Reader& r, const json& v, const std::string& path) {
  const json& t = r.table(v, path);
  ColumnFamilyOptions cf;
  cf.level_compaction_dynamic_size =
      r.boolean(r.required(t, "level_compaction_dynamic_size", path), join_path(path, "level_compaction_dynamic_size"));
  const json* mult = Reader::get(t, "level_multiplier");
  cf.level_multiplier = mult ? r.f64(*mult, join_path(path, "level_multiplier")) : 10.0;
  cf.target_file_size = r.u64(r.required(t, "target_file_size", path), join_path(path, "target_file_size"));
  cf.compression = r.compression(r.required(t, "compression", path), join_path(path, "compression"));
  return cf;
}

OptionsFile read_options(const Reader& r, const json& v, const std::string& path) {
  const json& t = r.table(v, path);
  OptionsFile o;
  auto u = [&](const json& x, const std::string& p) { return r.u64(x, p); };
  auto b = [&](const json& x, const std::string& p) { return r.boolean(x, p); };
  auto f = [&](const json& x, const std::string& p) { return r.f64(x, p); };
  opt(t, "write_buffer_size", path, o.write_buffer_size, u);
  opt(t, "max_write_buffer_number", path, o.max_write_buffer_number, u);
  opt(t, "allow_concurrent_memtable_write", path, o.allow_concurrent_memtable_write, b);
  opt(t, "db_write_buffer_size", path, o.db_write_buffer_size, u);
  opt(t, "level0_file_num_compaction_trigger", path, o.level0_file_num_compaction_trigger, u);
  opt(t, "level0_slowdown_writes_trigger", path, o.level0_slowdown_writes_trigger, u);
  opt(t, "level0_stop_writes_trigger", path, o.level0_stop_writes_trigger, u);
  opt(t, "compaction_backlog_slowdown_cfs", path, o.compaction_backlog_slowdown_cfs, u);
  opt(t, "compaction_backlog_stop_cfs", path, o.compaction_backlog_stop_cfs, u);
  opt(t, "max_background_compactions", path, o.max_background_compactions, u);
  opt(t, "max_background_flushes", path, o.max_background_flushes, u);
  opt(t, "max_subcompactions", path, o.max_subcompactions, u);
  opt(t, "compaction_rate_limit_bytes_per_sec", path, o.compaction_rate_limit_bytes_per_sec, u);
  opt(t, "graph_sst_file_num_compaction_trigger", path, o.graph_sst_file_num_compaction_trigger, u);
  opt(t, "graph_sst_tombstone_ratio_compaction_trigger", path, o.graph_sst_tombstone_ratio_compaction_trigger, f);
  opt(t, "graph_sst_max_compaction_inputs", path, o.graph_sst_max_compaction_inputs, u);
  opt(t, "graph_sst_small_file_bytes", path, o.graph_sst_small_file_bytes, u);
  opt(t, "graph_sst_small_file_num_trigger", path, o.graph_sst_small_file_num_trigger, u);
  opt(t, "graph_sst_l0_min_merge", path, o.graph_sst_l0_min_merge, u);
  opt(t, "graph_sst_small_family_total_bytes", path, o.graph_sst_small_family_total_bytes, u);
  opt(t, "graph_sst_small_family_file_num", path, o.graph_sst_small_family_file_num, u);
  opt(t, "graph_sst_small_sweep_file_bytes", path, o.graph_sst_small_sweep_file_bytes, u);
  opt(t, "graph_sst_compaction_strategy", path, o.graph_sst_compaction_strategy,
      [&](const json& x, const std::string& p) { return r.strategy(x, p); });
  opt(t, "graph_sst_size_tier_ratio", path, o.graph_sst_size_tier_ratio, f);
  opt(t, "graph_sst_size_tier_min_run", path, o.graph_sst_size_tier_min_run, u);
  opt(t, "graph_sst_size_tier_max_segment_bytes", path, o.graph_sst_size_tier_max_segment_bytes, u);
  opt(t, "compression", path, o.compression, [&](const json& x, const std::string& p) { return r.compression(x, p); });
  opt(t, "block_cache_size", path, o.block_cache_size, u);
  opt(t, "optimize_filters_for_hits", path, o.optimize_filters_for_hits, b);
  opt(t, "enable_write_ahead_log", path, o.enable_write_ahead_log, b);
  opt(t, "write_sync", path, o.write_sync, b);
  opt(t, "max_open_files", path, o.max_open_files, [&](const json& x, const std::string& p) { return r.i32(x, p); });
  opt(t, "max_manifest_file_size", path, o.max_manifest_file_size, u);
  opt(t, "compaction_readahead_bytes", path, o.compaction_readahead_bytes, u);
  opt(t, "scan_readahead_bytes", path, o.scan_readahead_bytes, u);
  opt(t, "cross_shard_txn_enabled", path, o.cross_shard_txn_enabled, b);
  return o;
}

CompactionStyleConfigFile read_style(const Reader& r, const json& v, const std::string& path) {
  const json& t = r.table(v, path);
  if (t.size() != 1) fail(path, "expected exactly one of `Level` or `Universal`");
  if (const json* level = Reader::get(t, "Level")) {
    std::string p = join_path(path, "Level");
    const json& lt = r.table(*level, p);
    return LevelStyle{r.u64_list(r.required(lt, "max_level_sizes", p), join_path(p, "max_level_sizes"))};
  }
  if (const json* uni = Reader::get(t, "Universal")) {
    std::string p = join_path(path, "Universal");
    const json& ut = r.table(*uni, p);
    return UniversalStyle{r.u64(r.required(ut, "max_file_count", p), join_path(p, "max_file_count")),
                          r.u64(r.required(ut, "max_total_size", p), join_path(p, "max_total_size"))};
  }
  fail(path, fmt::format("unknown variant `{}`, expected `Level` or `Universal`", t.begin().key()));
}

DbConfigFile read_config(const json& root, bool text_values) {
  Reader r(text_values);
  DbConfigFile out;
  if (root.is_null()) return out;  // an empty file
  const json& t = r.table(root, "");
  opt(t, "create_if_missing", "", out.create_if_missing, [&](const json& x, const std::string& p) { return r.boolean(x, p); });
  auto s = [&](const json& x, const std::string& p) { return r.string(x, p); };
  opt(t, "wal_dir", "", out.wal_dir, s);
  opt(t, "sst_dir", "", out.sst_dir, s);
  opt(t, "manifest_dir", "", out.manifest_dir, s);
  opt(t, "options", "", out.options, [&](const json& x, const std::string& p) { return read_options(r, x, p); });
  opt(t, "system_cf", "", out.system_cf, [&](const json& x, const std::string& p) { return read_cf(r, x, p); });
  opt(t, "user_cf", "", out.user_cf, [&](const json& x, const std::string& p) { return read_cf(r, x, p); });
  opt(t, "write", "", out.write, [&](const json& x, const std::string& p) {
    return WriteOptionsFile{r.boolean(r.required(r.table(x, p), "sync", p), join_path(p, "sync"))};
  });
  opt(t, "compaction_style", "", out.compaction_style,
      [&](const json& x, const std::string& p) { return read_style(r, x, p); });
  return out;
}

}  // namespace

CompactionStyleConfigFile default_compaction_style() {
  return LevelStyle{{67108864ull, 671088640ull, 6710886400ull, 67108864000ull, 671088640000ull, 6710886400000ull}};
}

std::string_view graph_strategy_name(GraphSstCompactionStrategy s) {
  return s == GraphSstCompactionStrategy::SizeTiered ? "size_tiered" : "file_count";
}

DbResult<DbConfigFile> DbConfigFile::parse(std::string_view contents, std::string_view format) {
  try {
    json root;
    bool text_values = false;
    if (format == "yaml") {
      root = from_yaml(YAML::Load(std::string(contents)));
    } else if (format == "json") {
      root = trim(contents).empty() ? json(nullptr) : json::parse(contents);
    } else if (format == "ini") {
      root = from_ini(contents);
      text_values = true;
    } else {
      return std::unexpected(DbError::config(fmt::format("unknown options file format {}", format)));
    }
    return read_config(root, text_values);
  } catch (const ParseError& e) {
    return std::unexpected(DbError::config(e.message));
  } catch (const std::exception& e) {
    return std::unexpected(DbError::config(e.what()));
  }
}

DbResult<DbConfigFile> DbConfigFile::load(const std::string& db_dir) {
  auto fs = util::default_file_system();
  struct Candidate {
    std::string_view name;
    std::string_view format;
  };
  for (Candidate c : {Candidate{"config.yaml", "yaml"}, Candidate{"config.json", "json"}, Candidate{"config.ini", "ini"}}) {
    std::string path = db_dir + "/" + std::string(c.name);
    if (!util::is_valid_utf8(path)) {
      return std::unexpected(DbError::config(fmt::format("config path is not valid UTF-8: {}", path)));
    }
    auto exists = fs->exists(path);
    if (!exists && !util::is_not_found(exists.error())) {
      return std::unexpected(
          DbError::config(fmt::format("options file {} cannot be checked: {}", path, exists.error().message())));
    }
    if (!exists || !*exists) continue;
    auto contents = util::read_file(*fs, path);
    if (!contents) {
      return std::unexpected(DbError::config(fmt::format("options file {} cannot be read: {}", path, contents.error().message())));
    }
    auto parsed = parse(*contents, c.format);
    if (!parsed) {
      return std::unexpected(DbError::config(fmt::format("options file {} is invalid: {}", path, parsed.error().message)));
    }
    parsed->source = path;
    return parsed;
  }
  return DbConfigFile{};
}

DbOptions DbOptions::from_config_file(const DbConfigFile& file) {
  DbOptions o;
  if (file.create_if_missing) o.create_if_missing = *file.create_if_missing;
  if (file.wal_dir) o.wal_dir = file.wal_dir;
  if (file.sst_dir) o.sst_dir = file.sst_dir;
  if (file.manifest_dir) o.manifest_dir = file.manifest_dir;
  if (file.write) o.write_sync = file.write->sync;
  if (file.options) {
    const OptionsFile& f = *file.options;
    auto set = [](auto& field, const auto& value) {
      if (value) field = *value;
    };
    set(o.write_buffer_size, f.write_buffer_size);
    set(o.max_write_buffer_number, f.max_write_buffer_number);
    set(o.allow_concurrent_memtable_write, f.allow_concurrent_memtable_write);
    set(o.db_write_buffer_size, f.db_write_buffer_size);
    set(o.level0_file_num_compaction_trigger, f.level0_file_num_compaction_trigger);
    set(o.level0_slowdown_writes_trigger, f.level0_slowdown_writes_trigger);
    set(o.level0_stop_writes_trigger, f.level0_stop_writes_trigger);
    set(o.compaction_backlog_slowdown_cfs, f.compaction_backlog_slowdown_cfs);
    set(o.compaction_backlog_stop_cfs, f.compaction_backlog_stop_cfs);
    set(o.max_background_compactions, f.max_background_compactions);
    set(o.max_background_flushes, f.max_background_flushes);
    set(o.max_subcompactions, f.max_subcompactions);
    set(o.compaction_rate_limit_bytes_per_sec, f.compaction_rate_limit_bytes_per_sec);
    set(o.graph_sst_file_num_compaction_trigger, f.graph_sst_file_num_compaction_trigger);
    set(o.graph_sst_tombstone_ratio_compaction_trigger, f.graph_sst_tombstone_ratio_compaction_trigger);
    set(o.graph_sst_max_compaction_inputs, f.graph_sst_max_compaction_inputs);
    set(o.graph_sst_small_file_bytes, f.graph_sst_small_file_bytes);
    set(o.graph_sst_small_file_num_trigger, f.graph_sst_small_file_num_trigger);
    set(o.graph_sst_l0_min_merge, f.graph_sst_l0_min_merge);
    set(o.graph_sst_small_family_total_bytes, f.graph_sst_small_family_total_bytes);
    set(o.graph_sst_small_family_file_num, f.graph_sst_small_family_file_num);
    set(o.graph_sst_small_sweep_file_bytes, f.graph_sst_small_sweep_file_bytes);
    set(o.graph_sst_compaction_strategy, f.graph_sst_compaction_strategy);
    set(o.graph_sst_size_tier_ratio, f.graph_sst_size_tier_ratio);
    set(o.graph_sst_size_tier_min_run, f.graph_sst_size_tier_min_run);
    set(o.graph_sst_size_tier_max_segment_bytes, f.graph_sst_size_tier_max_segment_bytes);
    set(o.compression, f.compression);
    set(o.block_cache_size, f.block_cache_size);
    set(o.optimize_filters_for_hits, f.optimize_filters_for_hits);
    set(o.enable_write_ahead_log, f.enable_write_ahead_log);
    set(o.max_open_files, f.max_open_files);
    set(o.max_manifest_file_size, f.max_manifest_file_size);
    set(o.compaction_readahead_bytes, f.compaction_readahead_bytes);
    set(o.scan_readahead_bytes, f.scan_readahead_bytes);
    set(o.cross_shard_txn_enabled, f.cross_shard_txn_enabled);
  }
  if (file.system_cf) o.system_cf = *file.system_cf;
  if (file.user_cf) o.user_cf = *file.user_cf;
  return o;
}

}  // namespace quorvane::db::options
