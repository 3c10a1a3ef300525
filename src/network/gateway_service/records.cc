#include "network/gateway_service/records.h"

#include <cmath>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

namespace quorvane::network::gateway_service {

namespace {

enum class Kind { Text, OptText, U64, OptU64, Bool, F32, OptF64, TextList };

// One field's decoded value; only the member of its kind is used.
struct Slot {
  std::string text;
  std::optional<std::string> opt_text;
  uint64_t u = 0;
  std::optional<uint64_t> opt_u;
  bool b = false;
  float f = 0;
  std::optional<double> opt_d;
  std::vector<std::string> list;
};

template <class R>
struct FieldDef {
  const char* name;
  Kind kind;
  bool default_in_object;  // absent key takes the struct's default
  bool default_in_array;   // absent element takes the struct's default
  void (*apply)(R&, Slot&);
};

template <class R>
struct RecordDef {
  const char* name;         // "struct EventRecord"
  const char* length_name;  // "struct EventRecord with 9 elements"
  std::span<const FieldDef<R>> fields;
};

struct Failure {
  std::string message;
  size_t at;
};

std::string_view expected_word(Kind kind) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptText:
      return "a string";
    case Kind::U64:
    case Kind::OptU64:
      return "u64";
    case Kind::Bool:
      return "a boolean";
    case Kind::F32:
      return "f32";
    case Kind::OptF64:
      return "f64";
    case Kind::TextList:
      return "a sequence";
  }
  return "a value";
}

// A JSON number as read: an integer that fits, or a double.
struct Number {
  enum { Unsigned, Negative, Float } type;
  uint64_t u = 0;
  int64_t i = 0;
  double d = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s(text) {}

  std::string_view s;
  size_t pos = 0;

  std::unexpected<Failure> fail(std::string message) const { return std::unexpected(Failure{std::move(message), pos}); }
  std::unexpected<Failure> fail_at(std::string message, size_t at) const { return std::unexpected(Failure{std::move(message), at}); }

  void skip_ws() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  }
  bool at_end() const { return pos >= s.size(); }
  char peek() const { return s[pos]; }

  std::expected<void, Failure> ident(std::string_view word) {
    for (char c : word) {
      if (pos >= s.size()) return fail("EOF while parsing a value");
      if (s[pos] != c) return fail("expected ident");
      ++pos;
    }
    return {};
  }

  std::expected<uint32_t, Failure> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos >= s.size()) return fail("EOF while parsing a string");
      char c = s[pos];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return fail("invalid escape");
      v = v * 16 + static_cast<uint32_t>(d);
      ++pos;
    }
    return v;
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote.
  std::expected<std::string, Failure> string() {
    ++pos;
    std::string out;
    for (;;) {
      if (pos >= s.size()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos;
        continue;
      }
      ++pos;
      if (pos >= s.size()) return fail("EOF while parsing a string");
      char e = s[pos++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          uint32_t cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos + 1 >= s.size() || s[pos] != '\\' || s[pos + 1] != 'u') {
              if (pos >= s.size()) return fail("unexpected end of hex escape");
              return fail("unexpected end of hex escape");
            }
            pos += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) return fail("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // At '-' or a digit.
  std::expected<Number, Failure> number() {
    size_t start = pos;
    bool negative = s[pos] == '-';
    if (negative) ++pos;
    if (pos >= s.size()) return fail("EOF while parsing a value");
    if (s[pos] < '0' || s[pos] > '9') return fail("invalid number");
    if (s[pos] == '0') {
      ++pos;
    } else {
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    }
    bool is_float = false;
    if (pos < s.size() && s[pos] == '.') {
      is_float = true;
      ++pos;
      if (pos >= s.size()) return fail("EOF while parsing a value");
      if (s[pos] < '0' || s[pos] > '9') return fail("invalid number");
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    }
    if (pos < s.size() && (s[pos] == 'e' || s[pos] == 'E')) {
      is_float = true;
      ++pos;
      if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
      if (pos >= s.size()) return fail("EOF while parsing a value");
      if (s[pos] < '0' || s[pos] > '9') return fail("invalid number");
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    }
    std::string text(s.substr(start, pos - start));
    Number n;
    if (!is_float) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          n.type = Number::Negative;
          n.i = v;
          if (v == 0) {  // "-0" is the unsigned zero
            n.type = Number::Unsigned;
            n.u = 0;
          }
          return n;
        }
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          n.type = Number::Unsigned;
          n.u = v;
          return n;
        }
      }
    }
    n.type = Number::Float;
    n.d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(n.d)) return fail_at("number out of range", start);
    return n;
  }

  // Skips one well-formed value of any depth (brackets on an explicit stack).
  std::expected<void, Failure> skip_value() {
    std::vector<char> open;
    for (;;) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing a value");
      char c = peek();
      if (c == '{' || c == '[') {
        open.push_back(c);
        ++pos;
        skip_ws();
        if (at_end()) return fail(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        if (peek() == (c == '{' ? '}' : ']')) {
          ++pos;
          open.pop_back();
        } else {
          if (c == '{') {
            if (auto k = object_key(); !k) return std::unexpected(k.error());
          }
          continue;
        }
      } else {
        if (auto r = scalar(); !r) return r;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return {};
        skip_ws();
        char kind = open.back();
        if (at_end()) return fail(kind == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        char d = peek();
        if (d == (kind == '{' ? '}' : ']')) {
          ++pos;
          open.pop_back();
          continue;
        }
        if (d != ',') return fail(kind == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == (kind == '{' ? '}' : ']')) return fail("trailing comma");
        if (kind == '{') {
          if (auto k = object_key(); !k) return std::unexpected(k.error());
        }
        break;
      }
    }
  }

  // A key and its ':' (white space skipped before both).
  std::expected<std::string, Failure> object_key() {
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '"') return fail("key must be a string");
    auto key = string();
    if (!key) return key;
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != ':') return fail("expected `:`");
    ++pos;
    return key;
  }

  std::expected<void, Failure> scalar() {
    char c = peek();
    if (c == '"') {
      auto r = string();
      if (!r) return std::unexpected(r.error());
      return {};
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto r = number();
      if (!r) return std::unexpected(r.error());
      return {};
    }
    if (c == 't') return ident("true");
    if (c == 'f') return ident("false");
    if (c == 'n') return ident("null");
    return fail("expected value");
  }

  // "invalid type: <found>, expected <word>" for the value at pos, reading a
  // scalar to name it; brackets are named without reading them.
  std::unexpected<Failure> invalid_type(std::string_view word) {
    size_t at = pos;
    char c = peek();
    std::string found;
    if (c == '[') {
      found = "sequence";
    } else if (c == '{') {
      found = "map";
    } else if (c == '"') {
      auto text = string();
      if (!text) return std::unexpected(text.error());
      found = fmt::format("string \"{}\"", *text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      if (n->type == Number::Unsigned) found = fmt::format("integer `{}`", n->u);
      else if (n->type == Number::Negative) found = fmt::format("integer `{}`", n->i);
      else found = fmt::format("floating point `{}`", n->d);
    } else if (c == 't' || c == 'f') {
      auto r = ident(c == 't' ? "true" : "false");
      if (!r) return std::unexpected(r.error());
      found = fmt::format("boolean `{}`", c == 't' ? "true" : "false");
    } else if (c == 'n') {
      auto r = ident("null");
      if (!r) return std::unexpected(r.error());
      found = "null";
    } else {
      return fail("expected value");
    }
    return fail_at(fmt::format("invalid type: {}, expected {}", found, word), at);
  }

  std::expected<void, Failure> read_kind(Kind kind, Slot& slot) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    bool optional = kind == Kind::OptText || kind == Kind::OptU64 || kind == Kind::OptF64;
    if (optional && c == 'n') return ident("null");
    switch (kind) {
      case Kind::Text:
      case Kind::OptText: {
        if (c != '"') return invalid_type(expected_word(kind));
        auto text = string();
        if (!text) return std::unexpected(text.error());
        if (kind == Kind::Text) slot.text = std::move(*text);
        else slot.opt_text = std::move(*text);
        return {};
      }
      case Kind::U64:
      case Kind::OptU64: {
        if (c != '-' && (c < '0' || c > '9')) return invalid_type("u64");
        size_t at = pos;
        auto n = number();
        if (!n) return std::unexpected(n.error());
        if (n->type == Number::Negative) return fail_at(fmt::format("invalid value: integer `{}`, expected u64", n->i), at);
        if (n->type == Number::Float) return fail_at(fmt::format("invalid type: floating point `{}`, expected u64", n->d), at);
        if (kind == Kind::U64) slot.u = n->u;
        else slot.opt_u = n->u;
        return {};
      }
      case Kind::Bool:
        if (c == 't') {
          slot.b = true;
          return ident("true");
        }
        if (c == 'f') {
          slot.b = false;
          return ident("false");
        }
        return invalid_type("a boolean");
      case Kind::F32:
      case Kind::OptF64: {
        if (c != '-' && (c < '0' || c > '9')) return invalid_type(expected_word(kind));
        auto n = number();
        if (!n) return std::unexpected(n.error());
        double d = n->type == Number::Unsigned ? static_cast<double>(n->u)
                   : n->type == Number::Negative ? static_cast<double>(n->i) : n->d;
        if (kind == Kind::F32) slot.f = static_cast<float>(d);
        else slot.opt_d = d;
        return {};
      }
      case Kind::TextList: {
        if (c != '[') return invalid_type("a sequence");
        ++pos;
        slot.list.clear();
        skip_ws();
        if (at_end()) return fail("EOF while parsing a list");
        if (peek() == ']') {
          ++pos;
          return {};
        }
        for (;;) {
          Slot item;
          if (auto r = read_kind(Kind::Text, item); !r) return r;
          slot.list.push_back(std::move(item.text));
          skip_ws();
          if (at_end()) return fail("EOF while parsing a list");
          if (peek() == ']') {
            ++pos;
            return {};
          }
          if (peek() != ',') return fail("expected `,` or `]`");
          ++pos;
          skip_ws();
          if (at_end()) return fail("EOF while parsing a value");
          if (peek() == ']') return fail("trailing comma");
        }
      }
    }
    return {};
  }

  // One record, at its first non-blank byte or before it.
  template <class R>
  std::expected<R, Failure> record(const RecordDef<R>& def) {
    skip_ws();
    if (at_end()) return fail("EOF while parsing a value");
    char c = peek();
    if (c == '{') return object_form(def);
    if (c == '[') return array_form(def);
    return invalid_type(def.name);
  }

  template <class R>
  std::expected<R, Failure> object_form(const RecordDef<R>& def) {
    ++pos;
    R out{};
    std::vector<bool> seen(def.fields.size(), false);
    skip_ws();
    if (at_end()) return fail("EOF while parsing an object");
    if (peek() != '}') {
      for (;;) {
        size_t key_at = pos;
        auto key = object_key();
        if (!key) return std::unexpected(key.error());
        size_t index = def.fields.size();
        for (size_t i = 0; i < def.fields.size(); ++i) {
          if (*key == def.fields[i].name) index = i;
        }
        if (index == def.fields.size()) {
          if (auto r = skip_value(); !r) return std::unexpected(r.error());
        } else {
          if (seen[index]) return fail_at(fmt::format("duplicate field `{}`", def.fields[index].name), key_at);
          seen[index] = true;
          Slot slot;
          if (auto r = read_kind(def.fields[index].kind, slot); !r) return std::unexpected(r.error());
          def.fields[index].apply(out, slot);
        }
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') break;
        if (peek() != ',') return fail("expected `,` or `}`");
        ++pos;
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        if (peek() == '}') return fail("trailing comma");
      }
    }
    ++pos;
    for (size_t i = 0; i < def.fields.size(); ++i) {
      if (!seen[i] && !def.fields[i].default_in_object) return fail(fmt::format("missing field `{}`", def.fields[i].name));
    }
    return out;
  }

  template <class R>
  std::expected<R, Failure> array_form(const RecordDef<R>& def) {
    ++pos;
    R out{};
    bool ended = false;
    for (size_t i = 0; i < def.fields.size(); ++i) {
      skip_ws();
      if (!ended) {
        if (at_end()) return fail("EOF while parsing a list");
        if (i > 0 && peek() != ']') {
          if (peek() != ',') return fail("expected `,` or `]`");
          ++pos;
          skip_ws();
          if (at_end()) return fail("EOF while parsing a value");
          if (peek() == ']') return fail("trailing comma");
        }
        if (peek() == ']') ended = true;
      }
      if (ended) {
        if (def.fields[i].default_in_array) continue;
        return fail(fmt::format("invalid length {}, expected {}", i, def.length_name));
      }
      Slot slot;
      if (auto r = read_kind(def.fields[i].kind, slot); !r) return std::unexpected(r.error());
      def.fields[i].apply(out, slot);
    }
    skip_ws();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos;
      return out;
    }
    if (peek() == ',') {
      ++pos;
      skip_ws();
      if (!at_end() && peek() == ']') return fail("trailing comma");
      return fail("trailing characters");
    }
    return fail("expected `,` or `]`");
  }

  std::expected<void, Failure> finish() {
    skip_ws();
    if (!at_end()) return fail("trailing characters");
    return {};
  }
};

RecordDecodeError located(std::string_view text, const Failure& failure) {
  size_t at = std::min(failure.at, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return RecordDecodeError{fmt::format("{} at line {} column {}", failure.message, line, column)};
}

template <class R>
std::expected<R, RecordDecodeError> decode_one(std::string_view bytes, const RecordDef<R>& def) {
  Reader reader(bytes);
  auto record = reader.record(def);
  if (!record) return std::unexpected(located(bytes, record.error()));
  if (auto r = reader.finish(); !r) return std::unexpected(located(bytes, r.error()));
  return std::move(*record);
}

#define QV_FIELD(R, member, kind_, obj, arr, slot_member) \
  FieldDef<R> { #member, Kind::kind_, obj, arr, [](R& r, Slot& s) { r.member = std::move(s.slot_member); } }

constexpr bool kFails = false;
constexpr bool kDefault = true;

const FieldDef<EventRecord> kEventFields[] = {
    QV_FIELD(EventRecord, ledger, Text, kFails, kFails, text),
    QV_FIELD(EventRecord, subject, Text, kFails, kFails, text),
    QV_FIELD(EventRecord, predicate, Text, kFails, kFails, text),
    QV_FIELD(EventRecord, object, Text, kFails, kFails, text),
    QV_FIELD(EventRecord, fact_id, U64, kFails, kFails, u),
    QV_FIELD(EventRecord, date, OptText, kDefault, kFails, opt_text),
    QV_FIELD(EventRecord, timestamp_ms, OptU64, kDefault, kFails, opt_u),
    QV_FIELD(EventRecord, modality, Text, kFails, kFails, text),
    QV_FIELD(EventRecord, source_node_id, OptU64, kDefault, kDefault, opt_u),
};
const RecordDef<EventRecord> kEvent{"struct EventRecord", "struct EventRecord with 9 elements", kEventFields};

const FieldDef<PreferenceEvidenceRecord> kPreferenceFields[] = {
    QV_FIELD(PreferenceEvidenceRecord, record_id, U64, kDefault, kDefault, u),
    QV_FIELD(PreferenceEvidenceRecord, domain, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, slot, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, bucket, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, subject, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, value, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, normalized_value, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, anchor_terms, TextList, kDefault, kDefault, list),
    QV_FIELD(PreferenceEvidenceRecord, source, Text, kDefault, kDefault, text),
    QV_FIELD(PreferenceEvidenceRecord, fact_id, U64, kDefault, kDefault, u),
    QV_FIELD(PreferenceEvidenceRecord, session_id, U64, kDefault, kDefault, u),
    QV_FIELD(PreferenceEvidenceRecord, date, OptText, kDefault, kDefault, opt_text),
    QV_FIELD(PreferenceEvidenceRecord, valid_from, OptU64, kDefault, kDefault, opt_u),
    QV_FIELD(PreferenceEvidenceRecord, valid_until, OptU64, kDefault, kDefault, opt_u),
    QV_FIELD(PreferenceEvidenceRecord, is_latest, Bool, kDefault, kDefault, b),
    QV_FIELD(PreferenceEvidenceRecord, extraction_confidence, F32, kDefault, kDefault, f),
    FieldDef<PreferenceEvidenceRecord>{"explicit", Kind::Bool, kDefault, kDefault,
                                       [](PreferenceEvidenceRecord& r, Slot& s) { r.explicit_ = s.b; }},
};
const RecordDef<PreferenceEvidenceRecord> kPreference{"struct PreferenceEvidenceRecord",
                                                      "struct PreferenceEvidenceRecord with 17 elements", kPreferenceFields};

const FieldDef<PredicateClusterRecord> kClusterFields[] = {
    QV_FIELD(PredicateClusterRecord, canonical, Text, kFails, kFails, text),
    QV_FIELD(PredicateClusterRecord, variants, TextList, kFails, kFails, list),
    QV_FIELD(PredicateClusterRecord, count, U64, kFails, kFails, u),
    QV_FIELD(PredicateClusterRecord, method, Text, kFails, kFails, text),
};
const RecordDef<PredicateClusterRecord> kCluster{"struct PredicateClusterRecord",
                                                 "struct PredicateClusterRecord with 4 elements", kClusterFields};

const FieldDef<StructuredAttributeRecord> kAttributeFields[] = {
    QV_FIELD(StructuredAttributeRecord, subject, Text, kFails, kFails, text),
    QV_FIELD(StructuredAttributeRecord, predicate, Text, kFails, kFails, text),
    QV_FIELD(StructuredAttributeRecord, object, Text, kFails, kFails, text),
    QV_FIELD(StructuredAttributeRecord, object_type, Text, kFails, kFails, text),
    QV_FIELD(StructuredAttributeRecord, normalized_number, OptF64, kDefault, kFails, opt_d),
    QV_FIELD(StructuredAttributeRecord, normalized_unit, OptText, kDefault, kFails, opt_text),
    QV_FIELD(StructuredAttributeRecord, normalized_date, OptText, kDefault, kFails, opt_text),
    QV_FIELD(StructuredAttributeRecord, source, Text, kFails, kFails, text),
    QV_FIELD(StructuredAttributeRecord, fact_id, U64, kFails, kFails, u),
    QV_FIELD(StructuredAttributeRecord, session_id, U64, kFails, kFails, u),
    QV_FIELD(StructuredAttributeRecord, date, OptText, kDefault, kFails, opt_text),
    QV_FIELD(StructuredAttributeRecord, date_source, OptText, kDefault, kDefault, opt_text),
    QV_FIELD(StructuredAttributeRecord, object_date_provenance, OptText, kDefault, kDefault, opt_text),
    QV_FIELD(StructuredAttributeRecord, date_precision, OptText, kDefault, kDefault, opt_text),
    QV_FIELD(StructuredAttributeRecord, is_latest, Bool, kFails, kFails, b),
};
const RecordDef<StructuredAttributeRecord> kAttribute{"struct StructuredAttributeRecord",
                                                      "struct StructuredAttributeRecord with 15 elements", kAttributeFields};

#undef QV_FIELD

}  // namespace

std::expected<EventRecord, RecordDecodeError> EventRecord::from_json(std::string_view bytes) {
  return decode_one(bytes, kEvent);
}

std::expected<std::vector<EventRecord>, RecordDecodeError> EventRecord::list_from_json(std::string_view bytes) {
  Reader reader(bytes);
  auto fail = [&](const Failure& f) { return std::unexpected(located(bytes, f)); };
  reader.skip_ws();
  if (reader.at_end()) return fail(Failure{"EOF while parsing a value", reader.pos});
  if (reader.peek() != '[') {
    auto r = reader.invalid_type("a sequence");
    return fail(r.error());
  }
  ++reader.pos;
  std::vector<EventRecord> out;
  reader.skip_ws();
  if (reader.at_end()) return fail(Failure{"EOF while parsing a list", reader.pos});
  if (reader.peek() != ']') {
    for (;;) {
      auto record = reader.record(kEvent);
      if (!record) return fail(record.error());
      out.push_back(std::move(*record));
      reader.skip_ws();
      if (reader.at_end()) return fail(Failure{"EOF while parsing a list", reader.pos});
      if (reader.peek() == ']') break;
      if (reader.peek() != ',') return fail(Failure{"expected `,` or `]`", reader.pos});
      ++reader.pos;
      reader.skip_ws();
      if (reader.at_end()) return fail(Failure{"EOF while parsing a value", reader.pos});
      if (reader.peek() == ']') return fail(Failure{"trailing comma", reader.pos});
    }
  }
  ++reader.pos;
  if (auto r = reader.finish(); !r) return fail(r.error());
  return out;
}

std::expected<PreferenceEvidenceRecord, RecordDecodeError> PreferenceEvidenceRecord::from_json(std::string_view bytes) {
  return decode_one(bytes, kPreference);
}

std::expected<PredicateClusterRecord, RecordDecodeError> PredicateClusterRecord::from_json(std::string_view bytes) {
  return decode_one(bytes, kCluster);
}

std::expected<StructuredAttributeRecord, RecordDecodeError> StructuredAttributeRecord::from_json(std::string_view bytes) {
  return decode_one(bytes, kAttribute);
}

}  // namespace quorvane::network::gateway_service
