#include "network/gateway_service/records.h"

#include <span>

#include <fmt/format.h>

#include "metadata/json/json_reader.h"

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

using metadata::json::Found;
using metadata::json::FoundKind;
using metadata::json::JsonError;
using metadata::json::JsonReader;
using metadata::json::JsonResult;
using metadata::json::Number;

std::unexpected<JsonError> fail(JsonError error) { return std::unexpected(std::move(error)); }

// "invalid type: <found>, expected <word>" for the value at hand (scalars
// read whole to name them, brackets named without reading them).
std::unexpected<JsonError> wrong_kind(JsonReader& r, std::string_view word) {
  auto found = r.describe_value();
  if (!found) return fail(std::move(found.error()));
  if (found->kind == FoundKind::Seq || found->kind == FoundKind::Map) {
    // The bracket is not consumed; point at it.
    return fail(r.error_peek(fmt::format("invalid type: {}, expected {}", r.describe(*found), word)));
  }
  return fail(r.invalid_type(*found, word));
}

// Skips one well-formed value of any depth. Values of keys that name no
// field do not count against the nesting limit, so their brackets are kept
// on an explicit stack rather than the call stack.
JsonResult<void> skip_any(JsonReader& r) {
  std::vector<char> open;
  for (;;) {
    auto c = r.peek();
    if (!c) return fail(r.error_here("EOF while parsing a value"));
    if (*c == '{' || *c == '[') {
      r.bump();
      char close = *c == '{' ? '}' : ']';
      auto d = r.peek();
      if (!d) return fail(r.error_here(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (*d == close) {
        r.bump();
      } else {
        open.push_back(close);
        if (close == '}') {
          if (*d != '"') return fail(r.error_peek("key must be a string"));
          if (auto key = r.parse_string(); !key) return fail(std::move(key.error()));
          auto colon = r.peek();
          if (!colon) return fail(r.error_here("EOF while parsing an object"));
          if (*colon != ':') return fail(r.error_peek("expected `:`"));
          r.bump();
        }
        continue;
      }
    } else if (auto scalar = r.skip_value(); !scalar) {
      return scalar;
    }
    // After a value: close what ends here, or step to the next element.
    for (;;) {
      if (open.empty()) return {};
      char close = open.back();
      auto d = r.peek();
      if (!d) return fail(r.error_here(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
      if (*d == close) {
        r.bump();
        open.pop_back();
        continue;
      }
      if (*d != ',') return fail(r.error_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
      r.bump();
      auto n = r.peek();
      if (!n) return fail(r.error_here("EOF while parsing a value"));
      if (*n == close) return fail(r.error_peek("trailing comma"));
      if (close == '}') {
        if (*n != '"') return fail(r.error_peek("key must be a string"));
        if (auto key = r.parse_string(); !key) return fail(std::move(key.error()));
        auto colon = r.peek();
        if (!colon) return fail(r.error_here("EOF while parsing an object"));
        if (*colon != ':') return fail(r.error_peek("expected `:`"));
        r.bump();
      }
      break;
    }
  }
}

// The elements of a list whose '[' was just consumed, each read by
// `element`; the list takes one level of the nesting budget.
template <class F>
JsonResult<void> read_elements(JsonReader& r, F element) {
  if (auto e = r.enter(); !e) return e;
  auto d = r.peek();
  if (!d) return fail(r.error_here("EOF while parsing a list"));
  if (*d != ']') {
    for (;;) {
      if (auto e = element(); !e) return e;
      auto n = r.peek();
      if (!n) return fail(r.error_here("EOF while parsing a list"));
      if (*n == ']') break;
      if (*n != ',') return fail(r.error_peek("expected `,` or `]`"));
      r.bump();
      auto after = r.peek();
      if (!after) return fail(r.error_here("EOF while parsing a value"));
      if (*after == ']') return fail(r.error_peek("trailing comma"));
    }
  }
  r.bump();
  r.leave();
  return {};
}

bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

JsonResult<void> read_kind(JsonReader& r, Kind kind, Slot& slot) {
  auto c = r.peek();
  if (!c) return fail(r.error_here("EOF while parsing a value"));
  bool optional = kind == Kind::OptText || kind == Kind::OptU64 || kind == Kind::OptF64;
  if (optional && *c == 'n') {
    r.bump();
    return r.parse_ident("ull");
  }
  switch (kind) {
    case Kind::Text:
    case Kind::OptText: {
      if (*c != '"') return wrong_kind(r, expected_word(kind));
      auto text = r.parse_string();
      if (!text) return fail(std::move(text.error()));
      if (kind == Kind::Text) {
        slot.text = std::move(*text);
      } else {
        slot.opt_text = std::move(*text);
      }
      return {};
    }
    case Kind::U64:
    case Kind::OptU64: {
      if (!starts_number(*c)) return wrong_kind(r, "u64");
      auto n = r.parse_number();
      if (!n) return fail(std::move(n.error()));
      if (n->kind == Number::Kind::SInt) {
        return fail(r.error_here(fmt::format("invalid value: integer `{}`, expected u64", n->i)));
      }
      if (n->kind == Number::Kind::Float) {
        Found found;
        found.kind = FoundKind::Float;
        found.f = n->f;
        return fail(r.invalid_type(found, "u64"));
      }
      if (kind == Kind::U64) {
        slot.u = n->u;
      } else {
        slot.opt_u = n->u;
      }
      return {};
    }
    case Kind::Bool:
      if (*c != 't' && *c != 'f') return wrong_kind(r, "a boolean");
      r.bump();
      slot.b = *c == 't';
      return r.parse_ident(*c == 't' ? "rue" : "alse");
    case Kind::F32:
    case Kind::OptF64: {
      if (!starts_number(*c)) return wrong_kind(r, expected_word(kind));
      auto n = r.parse_number();
      if (!n) return fail(std::move(n.error()));
      double d = n->kind == Number::Kind::UInt   ? static_cast<double>(n->u)
                 : n->kind == Number::Kind::SInt ? static_cast<double>(n->i)
                                                 : n->f;
      if (kind == Kind::F32) {
        slot.f = static_cast<float>(d);
      } else {
        slot.opt_d = d;
      }
      return {};
    }
    case Kind::TextList: {
      if (*c != '[') return wrong_kind(r, "a sequence");
      r.bump();
      slot.list.clear();
      return read_elements(r, [&]() -> JsonResult<void> {
        Slot item;
        if (auto e = read_kind(r, Kind::Text, item); !e) return e;
        slot.list.push_back(std::move(item.text));
        return {};
      });
    }
  }
  return {};
}

template <class R>
JsonResult<R> object_form(JsonReader& r, const RecordDef<R>& def) {
  R out{};
  std::vector<bool> seen(def.fields.size(), false);
  auto c = r.peek();
  if (!c) return fail(r.error_here("EOF while parsing an object"));
  if (*c != '}') {
    for (;;) {
      auto k = r.peek();
      if (!k) return fail(r.error_here("EOF while parsing an object"));
      if (*k != '"') return fail(r.error_peek("key must be a string"));
      auto key = r.parse_string();
      if (!key) return fail(std::move(key.error()));
      size_t index = def.fields.size();
      for (size_t i = 0; i < def.fields.size(); ++i) {
        if (*key == def.fields[i].name) index = i;
      }
      if (index < def.fields.size() && seen[index]) {
        return fail(r.error_here(fmt::format("duplicate field `{}`", def.fields[index].name)));
      }
      auto colon = r.peek();
      if (!colon) return fail(r.error_here("EOF while parsing an object"));
      if (*colon != ':') return fail(r.error_peek("expected `:`"));
      r.bump();
      if (index == def.fields.size()) {
        if (auto e = skip_any(r); !e) return fail(std::move(e.error()));
      } else {
        seen[index] = true;
        Slot slot;
        if (auto e = read_kind(r, def.fields[index].kind, slot); !e) return fail(std::move(e.error()));
        def.fields[index].apply(out, slot);
      }
      auto n = r.peek();
      if (!n) return fail(r.error_here("EOF while parsing an object"));
      if (*n == '}') break;
      if (*n != ',') return fail(r.error_peek("expected `,` or `}`"));
      r.bump();
      auto after = r.peek();
      if (!after) return fail(r.error_here("EOF while parsing a value"));
      if (*after == '}') return fail(r.error_peek("trailing comma"));
    }
  }
  r.bump();
  for (size_t i = 0; i < def.fields.size(); ++i) {
    if (!seen[i] && !def.fields[i].default_in_object) {
      return fail(r.error_here(fmt::format("missing field `{}`", def.fields[i].name)));
    }
  }
  return out;
}

template <class R>
JsonResult<R> array_form(JsonReader& r, const RecordDef<R>& def) {
  R out{};
  bool ended = false;
  for (size_t i = 0; i < def.fields.size(); ++i) {
    if (!ended) {
      auto c = r.peek();
      if (!c) return fail(r.error_here("EOF while parsing a list"));
      if (i > 0 && *c != ']') {
        if (*c != ',') return fail(r.error_peek("expected `,` or `]`"));
        r.bump();
        auto after = r.peek();
        if (!after) return fail(r.error_here("EOF while parsing a value"));
        if (*after == ']') return fail(r.error_peek("trailing comma"));
      }
      ended = *r.peek() == ']';
    }
    if (ended) {
      if (def.fields[i].default_in_array) continue;
      return fail(r.error_peek(fmt::format("invalid length {}, expected {}", i, def.length_name)));
    }
    Slot slot;
    if (auto e = read_kind(r, def.fields[i].kind, slot); !e) return fail(std::move(e.error()));
    def.fields[i].apply(out, slot);
  }
  auto c = r.peek();
  if (!c) return fail(r.error_here("EOF while parsing a list"));
  if (*c == ']') {
    r.bump();
    return out;
  }
  if (*c == ',') {
    r.bump();
    auto after = r.peek();
    if (after && *after == ']') return fail(r.error_peek("trailing comma"));
    return fail(r.error_peek("trailing characters"));
  }
  return fail(r.error_peek("expected `,` or `]`"));
}

// One record in either form; the record and each list inside it take one
// level of the nesting budget.
template <class R>
JsonResult<R> read_record(JsonReader& r, const RecordDef<R>& def) {
  auto c = r.peek();
  if (!c) return fail(r.error_here("EOF while parsing a value"));
  if (*c != '{' && *c != '[') return wrong_kind(r, def.name);
  r.bump();
  if (auto e = r.enter(); !e) return fail(std::move(e.error()));
  auto record = *c == '{' ? object_form(r, def) : array_form(r, def);
  r.leave();
  return record;
}

JsonResult<void> finish(JsonReader& r) {
  if (r.peek()) return fail(r.error_peek("trailing characters"));
  return {};
}

template <class R>
std::expected<R, RecordDecodeError> decode_one(std::string_view bytes, const RecordDef<R>& def) {
  JsonReader reader(bytes);
  auto record = read_record(reader, def);
  if (!record) return std::unexpected(RecordDecodeError{record.error().display()});
  if (auto r = finish(reader); !r) return std::unexpected(RecordDecodeError{r.error().display()});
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
  JsonReader r(bytes);
  auto decoded = [&]() -> JsonResult<std::vector<EventRecord>> {
    auto c = r.peek();
    if (!c) return fail(r.error_here("EOF while parsing a value"));
    if (*c != '[') return wrong_kind(r, "a sequence");
    r.bump();
    std::vector<EventRecord> out;
    auto elements = read_elements(r, [&]() -> JsonResult<void> {
      auto record = read_record(r, kEvent);
      if (!record) return fail(std::move(record.error()));
      out.push_back(std::move(*record));
      return {};
    });
    if (!elements) return fail(std::move(elements.error()));
    if (auto e = finish(r); !e) return fail(std::move(e.error()));
    return out;
  }();
  if (!decoded) return std::unexpected(RecordDecodeError{decoded.error().display()});
  return std::move(*decoded);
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
