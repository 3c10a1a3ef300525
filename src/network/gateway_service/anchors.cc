#include "network/gateway_service/anchors.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <set>

#include "network/gateway_service/text_scan.h"
#include "util/error.h"
#include "util/text.h"

namespace quorvane::network::gateway_service {

std::string normalize_match_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int32_t i = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out.push_back(' ');
      continue;
    }
    int8_t type = u_charType(c);
    bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
                        type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!alphanumeric && !u_isUWhiteSpace(c)) {
      out.push_back(' ');
      continue;
    }
    UChar32 lower = u_tolower(c);
    char buffer[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), n, 4, lower, error);
    if (error) {
      out.push_back(' ');
      continue;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

bool is_boilerplate_text(std::string_view text) {
  std::string padded = " " + normalize_match_text(text) + " ";
  for (std::string_view phrase : {" share prompt ", " prompt share ", " copy prompt ", " copied prompt "}) {
    if (padded.find(phrase) != std::string::npos) return true;
  }
  std::string_view rest = util::trim_unicode_whitespace(text);
  if (rest.empty()) return true;
  if (rest.starts_with("[")) {
    if (size_t close = rest.find("] "); close != std::string_view::npos) {
      rest = util::trim_unicode_whitespace(rest.substr(close + 2));
    }
  }
  if (rest.size() < 20) return true;
  std::set<std::string_view> distinct;
  for (auto token : split_unicode_whitespace(rest)) {
    distinct.insert(token);
    if (distinct.size() >= 4) return false;
  }
  return true;
}

bool contains_word_form(const std::unordered_set<std::string>& terms, std::string_view word,
                        const NounLemmatizer& lemmatize_noun) {
  std::string w(word);
  if (terms.count(w)) return true;
  if (w.size() >= 3) {
    std::optional<std::string> singular;
    if (w.size() >= 5 && w.ends_with("ies")) {
      singular = w.substr(0, w.size() - 3) + "y";
    } else if (w.size() >= 5 && w.ends_with("es")) {
      singular = w.substr(0, w.size() - 2);
    } else if (w.size() >= 4 && w.ends_with("s")) {
      singular = w.substr(0, w.size() - 1);
    }
    if (singular && terms.count(*singular)) return true;
  }
  if (lemmatize_noun) {
    std::string lemma = lemmatize_noun(word);
    if (lemma != w && terms.count(lemma)) return true;
  }
  return false;
}

std::vector<std::string> trim_anchor_words(std::vector<std::string> words) {
  static const std::unordered_set<std::string> kLeadIn = {
      "have", "start", "begin", "began", "again", "having", "started", "initial", "current",
      "starting", "beginning", "initially", "currently"};
  static const std::unordered_set<std::string> kTrailing = {
      "again", "already", "amount", "current", "currently", "earlier", "first", "initial", "initially",
      "last", "latest", "more", "most", "new", "newer", "newest", "next", "now", "past", "previous",
      "recent", "recently", "second", "several", "some", "still", "third", "time", "times", "today",
      "week", "weeks", "year", "years"};
  size_t begin = 0, end = words.size();
  while (end - begin > 1 && kLeadIn.count(words[begin])) ++begin;
  while (end - begin > 1 && kTrailing.count(words[end - 1])) --end;
  return std::vector<std::string>(std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(begin)),
                                  std::make_move_iterator(words.begin() + static_cast<std::ptrdiff_t>(end)));
}

Pattern::Pattern(std::string_view pattern) : source(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF | PCRE2_UCP,
                                 &error, &offset, nullptr);
  if (compiled == nullptr) QV_FATAL("pattern does not compile (error {} at {})", error, offset);
  pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is missing
  code = compiled;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code)); }

std::optional<std::vector<std::optional<std::string_view>>> Pattern::find(std::string_view subject) const {
  auto* compiled = static_cast<pcre2_code*>(code);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled, nullptr);
  int rc = pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data, nullptr);
  std::optional<std::vector<std::optional<std::string_view>>> out;
  if (rc > 0) {
    uint32_t groups = 0;
    pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    out.emplace();
    for (uint32_t g = 0; g <= groups; ++g) {
      PCRE2_SIZE start = ovector[2 * g], stop = ovector[2 * g + 1];
      if (static_cast<int>(g) >= rc || start == PCRE2_UNSET) {
        out->push_back(std::nullopt);
      } else {
        out->push_back(subject.substr(start, stop - start));
      }
    }
  }
  pcre2_match_data_free(data);
  return out;
}

int Pattern::group_number(std::string_view name) const {
  std::string n(name);
  int number = pcre2_substring_number_from_name(static_cast<pcre2_code*>(code), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  return number < 0 ? -1 : number;
}

const Pattern& count_question_pattern() {
  static const Pattern pattern(
      R"((?i)^\s*(?:how many|how much|number of|count of|total(?: number)?(?: of)?)\s+(?:of\s+)?(?:my\s+)?(?P<target>.+?)\s+(?:do|did|does|have|has|had|are|were|is|was)\s+(?:i\s+)?(?P<action>.+?)(?:\s+(?P<connector>since|from|during|over|within|before|after|between|in)\s+(?P<boundary>.+?))?\s*[?.,]?\s*$)");
  return pattern;
}

const Pattern& quoted_text_pattern() {
  static const Pattern pattern(R"re("([^"]+)"|'([^']+)')re");
  return pattern;
}

}  // namespace quorvane::network::gateway_service
