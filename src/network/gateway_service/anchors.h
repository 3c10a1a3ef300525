// Text routines shared by the gateway's search, ingest and session ranking:
// filler detection, anchor-word matching and trimming, two question
// patterns, and the priority order of node records. Pure functions; the
// patterns and word sets are built once per process on first use and shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvane::network::gateway_service {

// Lower-cased, every character that is neither alphanumeric nor white space
// replaced by a blank (one blank per character).
std::string normalize_match_text(std::string_view text);

// True for low-content text: prompt-sharing chatter, nothing but white
// space, fewer than 20 bytes (after a leading "[tag] "), or fewer than 4
// distinct white-space separated tokens.
bool is_boilerplate_text(std::string_view text);

// The noun lemma of a word (lower case), supplied by the model-based
// extractors; may be empty when none is loaded.
using NounLemmatizer = std::function<std::string(std::string_view word)>;

// True when `terms` holds the word, its one singular candidate ("-ies" ->
// "-y" from 5 bytes, "-es" from 5 bytes, "-s" from 4 bytes), or its noun
// lemma when that differs from the word.
bool contains_word_form(const std::unordered_set<std::string>& terms, std::string_view word,
                        const NounLemmatizer& lemmatize_noun = {});

// Drops lead-in words from the front and time words from the end while more
// than one word is left.
std::vector<std::string> trim_anchor_words(std::vector<std::string> words);

// A compiled PCRE2 pattern (UTF and Unicode properties, JIT where available).
// Safe for concurrent use.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Groups 0..n of the first match (a group that did not take part is nullopt).
  std::optional<std::vector<std::optional<std::string_view>>> find(std::string_view subject) const;
  // The number of a named group, -1 when there is none.
  int group_number(std::string_view name) const;
  const std::string& text() const { return source; }

 private:
  std::string source;
  void* code = nullptr;  // pcre2_code_8
};

// Groups "target", "action", "connector", "boundary".
const Pattern& count_question_pattern();
// Group 1: text in double quotes; group 2: text in single quotes.
const Pattern& quoted_text_pattern();

// Records named by `ids` first, in the order of the ids (an id listed twice
// counts at its last position; a second record of the same id is not
// promoted), then the others in their order. `id_of` gives a record's node id.
template <class Record, class IdOf>
std::vector<Record> order_by_priority_ids(std::vector<Record> records, std::span<const uint64_t> ids, IdOf id_of) {
  if (records.size() <= 1 || ids.empty()) return records;
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
  std::vector<std::optional<Record>> slots(ids.size());
  std::vector<Record> rest;
  for (auto& record : records) {
    auto it = position.find(id_of(record));
    if (it != position.end() && !slots[it->second]) {
      slots[it->second] = std::move(record);
    } else {
      rest.push_back(std::move(record));
    }
  }
  std::vector<Record> out;
  out.reserve(records.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  for (auto& record : rest) out.push_back(std::move(record));
  return out;
}

}  // namespace quorvane::network::gateway_service
