#include "engine/vector/config.h"

#include <array>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::engine::vector {

namespace {

using nlohmann::json;

std::string_view width_name(PqCodeWidth w) { return w == PqCodeWidth::Bits4 ? "Bits4" : "Bits8"; }

std::string json_type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::expected<uint64_t, std::string> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: {}, expected u64", json_type_text(v)));
  return std::unexpected(fmt::format("invalid type: {}, expected u64", json_type_text(v)));
}

std::expected<PqCodeWidth, std::string> read_width(const json& v) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    name = v.begin().key();
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected enum PqCodeWidth", json_type_text(v)));
  }
  if (name == "Bits8") return PqCodeWidth::Bits8;
  if (name == "Bits4") return PqCodeWidth::Bits4;
  return std::unexpected(fmt::format("unknown variant `{}`, expected `Bits8` or `Bits4`", name));
}

// One field of a record: its key, whether it may be absent, and how its
// value is stored.
struct Field {
  const char* name;
  bool optional;
  std::function<std::expected<void, std::string>(const json&)> read;
};

// Parses exactly one JSON value, refusing repeated keys of the top-level
// object, then fills the fields by key or by position.
std::expected<void, std::string> read_record(std::string_view text, const char* record, std::vector<Field>& fields) {
  std::set<std::string> seen;
  std::string duplicate;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Re-parse to obtain the reader's description of the fault.
    try {
      json probe = json::parse(text.begin(), text.end());
      (void)probe;
    } catch (const json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("invalid JSON"));
  }
  if (!duplicate.empty()) return std::unexpected(fmt::format("duplicate field `{}`", duplicate));
  size_t required = 0;
  for (const auto& f : fields) required += f.optional ? 0 : 1;
  if (doc.is_object()) {
    for (auto& f : fields) {
      auto it = doc.find(f.name);
      if (it == doc.end()) {
        if (f.optional) continue;
        return std::unexpected(fmt::format("missing field `{}`", f.name));
      }
      if (auto st = f.read(*it); !st) return st;
    }
    return {};
  }
  if (doc.is_array()) {
    if (doc.size() < required || doc.size() > fields.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", doc.size(), record, fields.size()));
    }
    for (size_t i = 0; i < doc.size(); ++i) {
      if (auto st = fields[i].read(doc[i]); !st) return st;
    }
    return {};
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct {}", json_type_text(doc), record));
}

Field u64_field(const char* name, uint64_t* out) {
  return Field{name, false, [out](const json& v) -> std::expected<void, std::string> {
                 auto r = read_u64(v);
                 if (!r) return std::unexpected(r.error());
                 *out = *r;
                 return {};
               }};
}

Field metric_field(DistanceMetric* out) {
  return Field{"metric", false, [out](const json& v) -> std::expected<void, std::string> {
                 auto r = metric_from_json(v);
                 if (!r) return std::unexpected(r.error());
                 *out = *r;
                 return {};
               }};
}

}  // namespace

std::string config_to_json(const SqConfig& c) {
  return fmt::format(R"({{"dim":{},"metric":"{}"}})", c.dim, metric_name(c.metric));
}

std::string config_to_json(const PqConfig& c) {
  return fmt::format(R"({{"dim":{},"num_sub":{},"num_centroids":{},"metric":"{}","max_iter":{},"code_width":"{}"}})",
                     c.dim, c.num_sub, c.num_centroids, metric_name(c.metric), c.max_iter, width_name(c.code_width));
}

std::string config_to_json(const RabitqConfig& c) {
  return fmt::format(R"({{"dim":{},"metric":"{}","seed":{}}})", c.dim, metric_name(c.metric), c.seed);
}

std::expected<SqConfig, std::string> parse_sq_config(std::string_view text) {
  SqConfig c;
  std::vector<Field> fields{u64_field("dim", &c.dim), metric_field(&c.metric)};
  if (auto st = read_record(text, "SqConfig", fields); !st) return std::unexpected(st.error());
  return c;
}

std::expected<PqConfig, std::string> parse_pq_config(std::string_view text) {
  PqConfig c;
  std::vector<Field> fields{u64_field("dim", &c.dim),
                            u64_field("num_sub", &c.num_sub),
                            u64_field("num_centroids", &c.num_centroids),
                            metric_field(&c.metric),
                            u64_field("max_iter", &c.max_iter),
                            Field{"code_width", true, [&c](const json& v) -> std::expected<void, std::string> {
                                    auto r = read_width(v);
                                    if (!r) return std::unexpected(r.error());
                                    c.code_width = *r;
                                    return {};
                                  }}};
  if (auto st = read_record(text, "PqConfig", fields); !st) return std::unexpected(st.error());
  return c;
}

std::expected<RabitqConfig, std::string> parse_rabitq_config(std::string_view text) {
  RabitqConfig c;
  std::vector<Field> fields{u64_field("dim", &c.dim), metric_field(&c.metric), u64_field("seed", &c.seed)};
  if (auto st = read_record(text, "RabitqConfig", fields); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace quorvane::engine::vector
