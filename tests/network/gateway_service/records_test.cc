#include "network/gateway_service/records.h"

#include <gtest/gtest.h>

namespace quorvane::network::gateway_service {
namespace {

template <class R>
std::string error_of(std::string_view text) {
  auto r = R::from_json(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error().message;
}

TEST(EventRecordDecode, FormsAndDefaults) {
  auto full = EventRecord::from_json(
      R"({"ledger":"l","subject":"s","predicate":"p","object":"o","fact_id":7,"modality":"m","extra":{"deep":[1,[2]]}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->fact_id, 7u);
  EXPECT_FALSE(full->date);
  EXPECT_FALSE(full->timestamp_ms);
  EXPECT_FALSE(full->source_node_id);
  auto with_null = EventRecord::from_json(
      R"({"ledger":"l","subject":"s","predicate":"p","object":"o","fact_id":7,"timestamp_ms":null,"modality":"m"})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(*with_null, *full);

  auto eight = EventRecord::from_json(R"(["l","s","p","o",7,"2024-01-01",5,"m"])");
  ASSERT_TRUE(eight) << eight.error().message;
  EXPECT_EQ(eight->date, "2024-01-01");
  EXPECT_EQ(eight->timestamp_ms, 5u);
  EXPECT_FALSE(eight->source_node_id);
  EXPECT_EQ(error_of<EventRecord>(R"(["l","s","p","o",7,null,5])"),
            "invalid length 7, expected struct EventRecord with 9 elements at line 1 column 26");
  EXPECT_EQ(error_of<EventRecord>(R"(["l","s","p","o",7,null,5,"m",1,2])"), "trailing characters at line 1 column 33");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":"l","subject":"s","predicate":"p","object":"o","fact_id":"7","modality":"m"})"),
            "invalid type: string \"7\", expected u64 at line 1 column 70");
  EXPECT_EQ(error_of<EventRecord>(R"({"fact_id":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 13");
  EXPECT_EQ(error_of<EventRecord>(R"({"fact_id":1.5})"), "invalid type: floating point `1.5`, expected u64 at line 1 column 14");
  EXPECT_EQ(error_of<EventRecord>(R"({"fact_id":18446744073709551616})").substr(0, 36), "invalid type: floating point `184467");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":"a","ledger":"a"})"), "duplicate field `ledger` at line 1 column 22");
  EXPECT_EQ(error_of<EventRecord>(R"({"Subject":"x","ledger":"l"})").substr(0, 25), "missing field `subject` a");
  EXPECT_EQ(error_of<EventRecord>("x{}"), "expected value at line 1 column 1");
  EXPECT_EQ(error_of<EventRecord>("12 {}"), "invalid type: integer `12`, expected struct EventRecord at line 1 column 2");
  EXPECT_EQ(error_of<EventRecord>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of<EventRecord>("[\"l\",\n\"s\",]"), "trailing comma at line 2 column 5");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":"a",})"), "trailing comma at line 1 column 15");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger" "a"})"), "expected `:` at line 1 column 11");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":tru})"), "expected ident at line 1 column 14");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":"a\q"})"), "invalid escape at line 1 column 14");
  EXPECT_EQ(error_of<EventRecord>("{\"ledger\":\"a\x01\"}"), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":"\udc00"})"), "lone leading surrogate in hex escape at line 1 column 17");
  EXPECT_EQ(error_of<EventRecord>(R"({1:2})"), "key must be a string at line 1 column 2");
  EXPECT_EQ(error_of<EventRecord>(R"({"ledger":"a")"), "EOF while parsing an object at line 1 column 13");
  // A key naming no field may hold anything, nested deeply, and repeat.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  auto skipped = EventRecord::from_json(R"( {"x":)" + deep + R"(,"x":1,"ledger":"l","subject":"s","predicate":"p","object":"o",)"
                                        R"("fact_id":0,"modality":"m"} )" "\n");
  EXPECT_TRUE(skipped) << skipped.error().message;
}

TEST(EventRecordDecode, ListForm) {
  auto list = EventRecord::list_from_json(R"([["l","s","p","o",1,null,null,"m"],{"ledger":"l","subject":"s","predicate":"p","object":"o","fact_id":2,"modality":"m"}])");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].fact_id, 2u);
  EXPECT_TRUE(EventRecord::list_from_json("[]")->empty());
  EXPECT_EQ(EventRecord::list_from_json(R"({"ledger":"l"})").error().message,
            "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(EventRecord::list_from_json(R"([["l","s","p","o",1,null,null,"m"],{"subject":"s"}])").error().message.substr(0, 24),
            "missing field `ledger` a");
}

TEST(PreferenceEvidenceRecordDecode, DefaultsAndKinds) {
  for (const char* empty : {"{}", "[]", " [ ] "}) {
    auto r = PreferenceEvidenceRecord::from_json(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_EQ(*r, PreferenceEvidenceRecord{});
  }
  EXPECT_EQ(error_of<PreferenceEvidenceRecord>(R"({"domain":null})"), "invalid type: null, expected a string at line 1 column 14");
  auto one = PreferenceEvidenceRecord::from_json(R"({"extraction_confidence":1,"explicit":true,"anchor_terms":["a","b"],"valid_from":3})");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->extraction_confidence, 1.0f);
  EXPECT_TRUE(one->explicit_);
  EXPECT_EQ(one->anchor_terms, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(one->valid_from, 3u);
  EXPECT_EQ(error_of<PreferenceEvidenceRecord>(R"({"extraction_confidence":"1"})"),
            "invalid type: string \"1\", expected f32 at line 1 column 28");
  EXPECT_EQ(error_of<PreferenceEvidenceRecord>(R"({"is_latest":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 14");
  EXPECT_EQ(error_of<PreferenceEvidenceRecord>(R"({"anchor_terms":["a",2]})"),
            "invalid type: integer `2`, expected a string at line 1 column 22");
  auto short_array = PreferenceEvidenceRecord::from_json(R"([5,"travel"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->record_id, 5u);
  EXPECT_EQ(short_array->domain, "travel");
}

TEST(PredicateClusterRecordDecode, MissingFieldsInOrder) {
  EXPECT_TRUE(PredicateClusterRecord::from_json(R"({"canonical":"c","variants":[],"count":1,"method":"m"})"));
  EXPECT_EQ(error_of<PredicateClusterRecord>(R"({"canonical":"c","variants":[],"count":1})"),
            "missing field `method` at line 1 column 41");
  EXPECT_EQ(error_of<PredicateClusterRecord>(R"({"canonical":"c","count":1})").substr(0, 24), "missing field `variants`");
  EXPECT_EQ(error_of<PredicateClusterRecord>(R"(["c",[]])"),
            "invalid length 2, expected struct PredicateClusterRecord with 4 elements at line 1 column 8");
}

TEST(StructuredAttributeRecordDecode, ArrayLengthsAndOptionals) {
  std::string fifteen = R"(["s","p","o","t",5,null,null,"src",1,2,null,null,null,null,true])";
  auto full = StructuredAttributeRecord::from_json(fifteen);
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->normalized_number, 5.0);
  EXPECT_TRUE(full->is_latest);
  EXPECT_EQ(error_of<StructuredAttributeRecord>(R"(["s","p","o","t",5,null,null,"src",1,2,null,null,null,null])").substr(0, 68),
            "invalid length 14, expected struct StructuredAttributeRecord with 15");
  EXPECT_EQ(error_of<StructuredAttributeRecord>(R"(["s","p","o","t",5,null,null,"src",1,2,null])").substr(0, 17), "invalid length 14");
  EXPECT_EQ(error_of<StructuredAttributeRecord>(R"(["s","p","o","t",5,null,null,"src",1,2])").substr(0, 17), "invalid length 10");
  auto object = StructuredAttributeRecord::from_json(
      R"({"subject":"s","predicate":"p","object":"o","object_type":"t","source":"x","fact_id":1,"session_id":2,"is_latest":false})");
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_FALSE(object->date_source);
  EXPECT_FALSE(object->normalized_number);
  EXPECT_EQ(error_of<StructuredAttributeRecord>(
                R"({"subject":"s","predicate":"p","object":"o","object_type":"t","source":"x","fact_id":1,"session_id":2})")
                .substr(0, 25),
            "missing field `is_latest`");
  EXPECT_EQ(error_of<StructuredAttributeRecord>(R"({"normalized_number":"5"})"),
            "invalid type: string \"5\", expected f64 at line 1 column 24");
}

}  // namespace
}  // namespace quorvane::network::gateway_service
