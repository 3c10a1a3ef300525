#include "engine/embedding/tokenizer.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <queue>
#include <tuple>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

namespace quorvane::engine::embedding {

using json = nlohmann::json;

namespace tokenizer_detail {
std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}
}  // namespace tokenizer_detail

namespace {

// ---- UTF-8 helpers ----------------------------------------------------------

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c >> 5) == 0x6) { cp = c & 0x1F; len = 2; }
    else if ((c >> 4) == 0xE) { cp = c & 0x0F; len = 3; }
    else if ((c >> 3) == 0x1E) { cp = c & 0x07; len = 4; }
    else { out.push_back(0xFFFD); ++i; continue; }
    if (i + len > s.size()) { out.push_back(0xFFFD); break; }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (!ok) { out.push_back(0xFFFD); ++i; continue; }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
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

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

size_t utf8_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_bert_whitespace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}
bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_CONTROL_CHAR || t == U_FORMAT_CHAR || t == U_PRIVATE_USE_CHAR || t == U_SURROGATE;
}
bool is_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  return u_ispunct(static_cast<UChar32>(c));
}
bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool is_number(char32_t c) {
  auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_word_char(char32_t c) {
  return is_letter(c) || is_number(c) || c == '_' || u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

std::u32string icu_normalize(const std::u32string& s, const char* form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  std::string_view f(form);
  if (f == "NFC") n = icu::Normalizer2::getNFCInstance(status);
  else if (f == "NFD") n = icu::Normalizer2::getNFDInstance(status);
  else if (f == "NFKC") n = icu::Normalizer2::getNFKCInstance(status);
  else n = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr) return s;
  std::string utf8 = encode_utf8(s);
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(utf8);
  icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return s;
  std::string back;
  out.toUTF8String(back);
  return decode_utf8(back);
}

std::u32string lowercase(const std::u32string& s) {
  std::string utf8 = encode_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  u.toLower(icu::Locale::getRoot());
  std::string back;
  u.toUTF8String(back);
  return decode_utf8(back);
}

std::u32string strip_accents(const std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s)
    if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out.push_back(c);
  return out;
}

// ---- Normalisers -----------------------------------------------------------

// SentencePiece's precompiled character map: a double-array trie of the
// source byte strings whose leaf values are offsets of NUL-ended
// replacements in the string pool that follows the trie.
struct CharsMap {
  std::vector<uint32_t> units;
  std::string pool;

  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (units.empty()) return std::nullopt;
    size_t pos = 0;
    auto offset = [](uint32_t u) -> size_t { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    uint32_t unit = units[0];
    pos ^= offset(unit);
    std::optional<size_t> first;
    for (unsigned char c : chunk) {
      if (c == 0) break;
      pos ^= c;
      if (pos >= units.size()) break;
      unit = units[pos];
      if ((unit & ((1u << 31) | 0xFFu)) != c) break;
      pos ^= offset(unit);
      if (pos >= units.size()) break;
      if ((unit >> 8) & 1u) {
        first = units[pos] & 0x7FFFFFFFu;
        break;  // the shortest match decides, as the reference reader does
      }
    }
    if (!first || *first >= pool.size()) return std::nullopt;
    size_t end = pool.find('\0', *first);
    if (end == std::string::npos) end = pool.size();
    return std::string_view(pool).substr(*first, end - *first);
  }

  std::string normalize(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::vector<std::string> graphemes;
    if (U_SUCCESS(status)) {
      it->setText(u);
      int32_t start = it->first();
      for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string g;
        u.tempSubStringBetween(start, end).toUTF8String(g);
        graphemes.push_back(std::move(g));
      }
    } else {
      graphemes.emplace_back(text);
    }
    for (const auto& g : graphemes) {
      if (g.size() < 6) {
        if (auto n = transform(g)) {
          out.append(*n);
          continue;
        }
      }
      size_t i = 0;
      while (i < g.size()) {
        size_t len = std::min(utf8_len(static_cast<unsigned char>(g[i])), g.size() - i);
        std::string_view part(g.data() + i, len);
        if (auto n = transform(part)) out.append(*n);
        else out.append(part);
        i += len;
      }
    }
    return out;
  }
};

struct Normalizer {
  enum class Kind { Bert, Lowercase, Nfc, Nfd, Nfkc, Nfkd, StripAccents, Strip, Replace, Prepend, Precompiled, Sequence };
  Kind kind = Kind::Sequence;
  bool clean_text = true, chinese = true, lower = true;
  std::optional<bool> strip_accents_opt;
  bool left = true, right = true;
  std::string pattern, content;
  CharsMap charsmap;
  std::vector<Normalizer> children;

  std::string apply(std::string text) const {
    switch (kind) {
      case Kind::Bert: {
        std::u32string s = decode_utf8(text), out;
        out.reserve(s.size());
        for (char32_t c : s) {
          if (clean_text) {
            if (c == 0 || c == 0xFFFD || is_bert_control(c)) continue;
            if (is_bert_whitespace(c)) { out.push_back(' '); continue; }
          }
          if (chinese && is_chinese_char(c)) {
            out.push_back(' '); out.push_back(c); out.push_back(' ');
            continue;
          }
          out.push_back(c);
        }
        bool strip = strip_accents_opt.value_or(lower);
        bool ascii = std::all_of(out.begin(), out.end(), [](char32_t c) { return c < 0x80; });
        if (ascii) {  // no accents to strip; ASCII lower-casing is the full rule
          if (lower)
            for (char32_t& c : out)
              if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
          return encode_utf8(out);
        }
        if (strip) out = strip_accents(icu_normalize(out, "NFD"));
        if (lower) out = lowercase(out);
        return encode_utf8(out);
      }
      case Kind::Lowercase: return encode_utf8(lowercase(decode_utf8(text)));
      case Kind::Nfc: return encode_utf8(icu_normalize(decode_utf8(text), "NFC"));
      case Kind::Nfd: return encode_utf8(icu_normalize(decode_utf8(text), "NFD"));
      case Kind::Nfkc: return encode_utf8(icu_normalize(decode_utf8(text), "NFKC"));
      case Kind::Nfkd: return encode_utf8(icu_normalize(decode_utf8(text), "NFKD"));
      case Kind::StripAccents: return encode_utf8(strip_accents(decode_utf8(text)));
      case Kind::Strip: {
        std::u32string s = decode_utf8(text);
        size_t b = 0, e = s.size();
        if (left) while (b < e && is_whitespace(s[b])) ++b;
        if (right) while (e > b && is_whitespace(s[e - 1])) --e;
        return encode_utf8(s.substr(b, e - b));
      }
      case Kind::Replace: {
        if (pattern.empty()) return text;
        std::string out;
        size_t pos = 0;
        for (size_t hit; (hit = text.find(pattern, pos)) != std::string::npos; pos = hit + pattern.size())
          out.append(text, pos, hit - pos).append(content);
        out.append(text, pos);
        return out;
      }
      case Kind::Prepend: return text.empty() ? text : content + text;
      case Kind::Precompiled: return charsmap.normalize(text);
      case Kind::Sequence:
        for (const auto& c : children) text = c.apply(std::move(text));
        return text;
    }
    return text;
  }
};

std::expected<Normalizer, std::string> parse_normalizer(const json& j) {
  Normalizer n;
  if (j.is_null()) return n;
  std::string type = j.value("type", "");
  if (type == "BertNormalizer") {
    n.kind = Normalizer::Kind::Bert;
    n.clean_text = j.value("clean_text", true);
    n.chinese = j.value("handle_chinese_chars", true);
    n.lower = j.value("lowercase", true);
    if (j.contains("strip_accents") && j["strip_accents"].is_boolean()) n.strip_accents_opt = j["strip_accents"].get<bool>();
  } else if (type == "Lowercase") n.kind = Normalizer::Kind::Lowercase;
  else if (type == "NFC") n.kind = Normalizer::Kind::Nfc;
  else if (type == "NFD") n.kind = Normalizer::Kind::Nfd;
  else if (type == "NFKC") n.kind = Normalizer::Kind::Nfkc;
  else if (type == "NFKD") n.kind = Normalizer::Kind::Nfkd;
  else if (type == "StripAccents") n.kind = Normalizer::Kind::StripAccents;
  else if (type == "Strip") {
    n.kind = Normalizer::Kind::Strip;
    n.left = j.value("strip_left", true);
    n.right = j.value("strip_right", true);
  } else if (type == "Replace") {
    n.kind = Normalizer::Kind::Replace;
    const json& p = j.at("pattern");
    if (!p.contains("String")) return std::unexpected("unsupported Replace pattern (only String patterns are read)");
    n.pattern = p["String"].get<std::string>();
    n.content = j.value("content", "");
  } else if (type == "Prepend") {
    n.kind = Normalizer::Kind::Prepend;
    n.content = j.value("prepend", "");
  } else if (type == "Precompiled") {
    n.kind = Normalizer::Kind::Precompiled;
    const json& m = j.at("precompiled_charsmap");
    if (m.is_null()) {
      n.kind = Normalizer::Kind::Sequence;  // an empty map changes nothing
      return n;
    }
    auto blob = tokenizer_detail::base64_decode(m.get<std::string>());
    if (!blob || blob->size() < 4) return std::unexpected("bad precompiled_charsmap");
    uint32_t trie_size = static_cast<uint8_t>((*blob)[0]) | static_cast<uint8_t>((*blob)[1]) << 8 |
                         static_cast<uint8_t>((*blob)[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>((*blob)[3])) << 24;
    if (trie_size % 4 != 0 || trie_size > blob->size() - 4) return std::unexpected("bad precompiled_charsmap trie size");
    n.charsmap.units.resize(trie_size / 4);
    for (size_t i = 0; i < n.charsmap.units.size(); ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(blob->data() + 4 + i * 4);
      n.charsmap.units[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    n.charsmap.pool = blob->substr(4 + trie_size);
  } else if (type == "Sequence") {
    n.kind = Normalizer::Kind::Sequence;
    for (const auto& c : j.at("normalizers")) {
      auto child = parse_normalizer(c);
      if (!child) return child;
      n.children.push_back(std::move(*child));
    }
  } else {
    return std::unexpected("unsupported normalizer " + type);
  }
  return n;
}

// ---- Pre-tokenisers --------------------------------------------------------

// The byte-to-character table of byte-level BPE: printable bytes stand for
// themselves, the rest move to code points from 256 upward.
const std::array<char32_t, 256>& byte_to_unicode() {
  static const std::array<char32_t, 256> table = [] {
    std::array<char32_t, 256> t{};
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) t[b] = direct[b] ? static_cast<char32_t>(b) : next++;
    return t;
  }();
  return table;
}

// The GPT-2 split: contractions, optional space + letters, optional space +
// numbers, optional space + other symbols, then white space runs.
std::vector<std::u32string> gpt2_split(const std::u32string& s) {
  std::vector<std::u32string> out;
  size_t i = 0, n = s.size();
  auto lower_ascii = [](char32_t c) { return c < 128 ? static_cast<char32_t>(std::tolower(static_cast<int>(c))) : c; };
  while (i < n) {
    if (s[i] == '\'' && i + 1 < n) {
      static const std::u32string contractions[] = {U"re", U"ve", U"ll", U"s", U"t", U"m", U"d"};
      bool hit = false;
      for (const auto& c : contractions) {
        if (i + 1 + c.size() <= n) {
          bool eq = true;
          for (size_t k = 0; k < c.size(); ++k) eq = eq && lower_ascii(s[i + 1 + k]) == c[k];
          if (eq && c.size() <= 2) {
            out.push_back(s.substr(i, 1 + c.size()));
            i += 1 + c.size();
            hit = true;
            break;
          }
        }
      }
      if (hit) continue;
    }
    size_t start = i;
    size_t j = i;
    if (s[j] == ' ' && j + 1 < n && !is_whitespace(s[j + 1])) ++j;
    char32_t c = s[j];
    if (is_letter(c)) {
      while (j < n && is_letter(s[j])) ++j;
    } else if (is_number(c)) {
      while (j < n && is_number(s[j])) ++j;
    } else if (!is_whitespace(c)) {
      while (j < n && !is_whitespace(s[j]) && !is_letter(s[j]) && !is_number(s[j])) ++j;
    } else {
      // \s+(?!\S) then \s+: a white space run gives up its last character
      // when a non-space follows, so that character can lead the next word.
      j = i;
      while (j < n && is_whitespace(s[j])) ++j;
      if (j < n && j - i > 1) --j;
    }
    out.push_back(s.substr(start, j - start));
    i = j;
  }
  return out;
}

struct PreTokenizer {
  enum class Kind { None, Bert, Whitespace, WhitespaceSplit, Metaspace, ByteLevel, Punctuation, Digits, Split, Sequence };
  Kind kind = Kind::None;
  char32_t replacement = U'\u2581';
  std::string prepend_scheme = "always";
  bool split = true;
  bool add_prefix_space = false, use_regex = true, individual_digits = false;
  std::string split_pattern, behavior = "Isolated";
  std::vector<PreTokenizer> children;

  // Applies to every piece of the list; returns the new list.
  std::vector<std::string> apply(std::vector<std::string> pieces, bool first_piece_is_text_start) const {
    if (kind == Kind::Sequence) {
      for (const auto& c : children) pieces = c.apply(std::move(pieces), first_piece_is_text_start);
      return pieces;
    }
    std::vector<std::string> out;
    for (size_t p = 0; p < pieces.size(); ++p) split_one(pieces[p], p == 0 && first_piece_is_text_start, out);
    return out;
  }

  void split_one(const std::string& piece, bool at_start, std::vector<std::string>& out) const {
    std::u32string s = decode_utf8(piece);
    auto push = [&](std::u32string_view v) {
      if (!v.empty()) out.push_back(encode_utf8(v));
    };
    switch (kind) {
      case Kind::None: out.push_back(piece); return;
      case Kind::Bert:
      case Kind::Punctuation: {
        size_t start = 0;
        for (size_t i = 0; i < s.size(); ++i) {
          if (kind == Kind::Bert && is_bert_whitespace(s[i])) {
            push(std::u32string_view(s).substr(start, i - start));
            start = i + 1;
          } else if (is_punctuation(s[i])) {
            push(std::u32string_view(s).substr(start, i - start));
            push(std::u32string_view(s).substr(i, 1));
            start = i + 1;
          }
        }
        push(std::u32string_view(s).substr(start));
        return;
      }
      case Kind::WhitespaceSplit: {
        size_t start = 0;
        for (size_t i = 0; i <= s.size(); ++i) {
          if (i == s.size() || is_whitespace(s[i])) {
            push(std::u32string_view(s).substr(start, i - start));
            start = i + 1;
          }
        }
        return;
      }
      case Kind::Whitespace: {  // \w+|[^\w\s]+
        size_t i = 0;
        while (i < s.size()) {
          if (is_whitespace(s[i])) { ++i; continue; }
          size_t j = i;
          bool word = is_word_char(s[i]);
          while (j < s.size() && !is_whitespace(s[j]) && is_word_char(s[j]) == word) ++j;
          push(std::u32string_view(s).substr(i, j - i));
          i = j;
        }
        return;
      }
      case Kind::Digits: {
        size_t i = 0;
        while (i < s.size()) {
          size_t j = i;
          bool digit = is_number(s[i]);
          if (digit && individual_digits) j = i + 1;
          else while (j < s.size() && is_number(s[j]) == digit) ++j;
          push(std::u32string_view(s).substr(i, j - i));
          i = j;
        }
        return;
      }
      case Kind::Metaspace: {
        std::u32string r;
        for (char32_t c : s) r.push_back(c == ' ' ? replacement : c);
        if ((prepend_scheme == "always" || (prepend_scheme == "first" && at_start)) && (r.empty() || r[0] != replacement))
          r.insert(r.begin(), replacement);
        if (!split) { push(r); return; }
        size_t start = 0;
        for (size_t i = 1; i < r.size(); ++i) {
          if (r[i] == replacement) {
            push(std::u32string_view(r).substr(start, i - start));
            start = i;
          }
        }
        push(std::u32string_view(r).substr(start));
        return;
      }
      case Kind::ByteLevel: {
        std::u32string text = s;
        if (add_prefix_space && (text.empty() || text[0] != ' ')) text.insert(text.begin(), U' ');
        std::vector<std::u32string> parts = use_regex ? gpt2_split(text) : std::vector<std::u32string>{text};
        const auto& table = byte_to_unicode();
        for (const auto& part : parts) {
          std::string bytes = encode_utf8(part);
          std::u32string mapped;
          for (unsigned char b : bytes) mapped.push_back(table[b]);
          push(mapped);
        }
        return;
      }
      case Kind::Split: {
        std::u32string pat = decode_utf8(split_pattern);
        if (pat.empty()) { out.push_back(piece); return; }
        std::u32string_view v(s);
        std::vector<size_t> hits;
        for (size_t hit = v.find(pat); hit != std::u32string_view::npos; hit = v.find(pat, hit + pat.size()))
          hits.push_back(hit);
        size_t start = 0;
        if (behavior == "MergedWithNext") {
          for (size_t h : hits) {
            push(v.substr(start, h - start));
            start = h;
          }
          push(v.substr(start));
          return;
        }
        for (size_t h : hits) {
          auto before = v.substr(start, h - start);
          auto sep = v.substr(h, pat.size());
          if (behavior == "Removed") {
            push(before);
          } else if (behavior == "MergedWithPrevious") {
            push(std::u32string(before) + std::u32string(sep));
          } else {
            push(before);
            push(sep);
          }
          start = h + pat.size();
        }
        push(v.substr(start));
        return;
      }
      case Kind::Sequence: return;
    }
  }
};

std::expected<PreTokenizer, std::string> parse_pre_tokenizer(const json& j) {
  PreTokenizer p;
  if (j.is_null()) return p;
  std::string type = j.value("type", "");
  if (type == "BertPreTokenizer") p.kind = PreTokenizer::Kind::Bert;
  else if (type == "Whitespace") p.kind = PreTokenizer::Kind::Whitespace;
  else if (type == "WhitespaceSplit") p.kind = PreTokenizer::Kind::WhitespaceSplit;
  else if (type == "Punctuation") p.kind = PreTokenizer::Kind::Punctuation;
  else if (type == "Digits") {
    p.kind = PreTokenizer::Kind::Digits;
    p.individual_digits = j.value("individual_digits", false);
  } else if (type == "Metaspace") {
    p.kind = PreTokenizer::Kind::Metaspace;
    std::u32string r = decode_utf8(j.value("replacement", std::string("\xE2\x96\x81")));
    if (r.size() != 1) return std::unexpected("Metaspace replacement must be one character");
    p.replacement = r[0];
    if (j.contains("prepend_scheme")) p.prepend_scheme = j["prepend_scheme"].get<std::string>();
    else p.prepend_scheme = j.value("add_prefix_space", true) ? "always" : "never";
    p.split = j.value("split", true);
  } else if (type == "ByteLevel") {
    p.kind = PreTokenizer::Kind::ByteLevel;
    p.add_prefix_space = j.value("add_prefix_space", false);
    p.use_regex = j.value("use_regex", true);
  } else if (type == "Split") {
    p.kind = PreTokenizer::Kind::Split;
    const json& pat = j.at("pattern");
    if (!pat.contains("String")) return std::unexpected("unsupported Split pattern (only String patterns are read)");
    p.split_pattern = pat["String"].get<std::string>();
    p.behavior = j.value("behavior", "Isolated");
    if (j.value("invert", false)) return std::unexpected("unsupported inverted Split");
  } else if (type == "Sequence") {
    p.kind = PreTokenizer::Kind::Sequence;
    for (const auto& c : j.at("pretokenizers")) {
      auto child = parse_pre_tokenizer(c);
      if (!child) return child;
      p.children.push_back(std::move(*child));
    }
  } else {
    return std::unexpected("unsupported pre_tokenizer " + type);
  }
  return p;
}

// ---- Models ----------------------------------------------------------------

struct Token {
  int64_t id;
  std::string text;
};

struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

struct Model {
  enum class Kind { WordPiece, Bpe, Unigram };
  Kind kind = Kind::WordPiece;
  std::unordered_map<std::string, int64_t> vocab;
  std::vector<std::string> id_to_token;
  std::optional<int64_t> unk_id;
  std::string unk_token;
  std::string prefix;  // WordPiece "##" / BPE continuing_subword_prefix
  std::string suffix;  // BPE end_of_word_suffix
  size_t max_chars = 100;
  bool fuse_unk = false, byte_fallback = false;
  std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> merges;
  std::vector<double> scores;  // Unigram
  size_t max_piece_chars = 1;

  std::expected<void, std::string> tokenize(const std::string& word, std::vector<Token>& out) const {
    switch (kind) {
      case Kind::WordPiece: return wordpiece(word, out);
      case Kind::Bpe: return bpe(word, out);
      case Kind::Unigram: return unigram(word, out);
    }
    return {};
  }

  std::expected<void, std::string> push_unk(std::vector<Token>& out) const {
    if (!unk_id) return std::unexpected("no unknown token for an out-of-vocabulary piece");
    out.push_back({*unk_id, unk_token});
    return {};
  }

  std::expected<void, std::string> wordpiece(const std::string& word, std::vector<Token>& out) const {
    std::u32string chars = decode_utf8(word);
    if (chars.size() > max_chars) return push_unk(out);
    std::vector<Token> pieces;
    size_t start = 0;
    while (start < chars.size()) {
      size_t end = chars.size();
      std::optional<Token> found;
      while (start < end) {
        std::string sub = encode_utf8(std::u32string_view(chars).substr(start, end - start));
        if (start > 0) sub = prefix + sub;
        auto it = vocab.find(sub);
        if (it != vocab.end()) {
          found = Token{it->second, sub};
          break;
        }
        --end;
      }
      if (!found) return push_unk(out);
      pieces.push_back(std::move(*found));
      start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
    return {};
  }

  std::expected<void, std::string> bpe(const std::string& word, std::vector<Token>& out) const {
    std::u32string chars = decode_utf8(word);
    std::vector<std::string> parts;
    for (size_t i = 0; i < chars.size(); ++i) {
      std::string s = encode_utf8(std::u32string_view(chars).substr(i, 1));
      if (i > 0) s = prefix + s;
      if (i + 1 == chars.size()) s += suffix;
      parts.push_back(std::move(s));
    }
    // Repeatedly merge the adjacent pair of lowest rank (leftmost on ties).
    // A heap of candidate pairs keeps this O(n log n) in the word length, so
    // one enormous word cannot stall the caller.
    std::vector<size_t> next(parts.size()), prev(parts.size());
    std::vector<bool> alive(parts.size(), true);
    for (size_t i = 0; i < parts.size(); ++i) {
      next[i] = i + 1;
      prev[i] = i == 0 ? SIZE_MAX : i - 1;
    }
    using Cand = std::tuple<size_t, size_t, std::string, std::string>;  // rank, left, left text, right text
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
    auto consider = [&](size_t left) {
      if (left == SIZE_MAX || left >= parts.size() || next[left] >= parts.size()) return;
      auto it = merges.find({parts[left], parts[next[left]]});
      if (it != merges.end()) heap.emplace(it->second, left, parts[left], parts[next[left]]);
    };
    for (size_t i = 0; i + 1 < parts.size(); ++i) consider(i);
    while (!heap.empty()) {
      auto [rank, left, ltext, rtext] = heap.top();
      heap.pop();
      if (!alive[left] || next[left] >= parts.size() || parts[left] != ltext || parts[next[left]] != rtext) continue;
      size_t right = next[left];
      std::string rpart = parts[right];
      if (!prefix.empty() && rpart.starts_with(prefix)) rpart.erase(0, prefix.size());
      parts[left] += rpart;
      alive[right] = false;
      next[left] = next[right];
      if (next[right] < parts.size()) prev[next[right]] = left;
      consider(prev[left]);
      consider(left);
    }
    std::vector<std::string> merged;
    for (size_t i = 0; i < parts.size(); i = next[i]) merged.push_back(std::move(parts[i]));
    parts = std::move(merged);
    bool last_unk = false;
    for (const auto& p : parts) {
      auto it = vocab.find(p);
      if (it != vocab.end()) {
        out.push_back({it->second, p});
        last_unk = false;
        continue;
      }
      if (byte_fallback) {
        bool all = true;
        std::vector<Token> bytes;
        for (unsigned char b : p) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", b);
          auto bt = vocab.find(name);
          if (bt == vocab.end()) { all = false; break; }
          bytes.push_back({bt->second, name});
        }
        if (all) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          last_unk = false;
          continue;
        }
      }
      if (fuse_unk && last_unk) continue;
      if (auto r = push_unk(out); !r) return r;
      last_unk = true;
    }
    return {};
  }

  std::expected<void, std::string> unigram(const std::string& word, std::vector<Token>& out) const {
    std::u32string chars = decode_utf8(word);
    size_t n = chars.size();
    if (n == 0) return {};
    // Viterbi over character positions; an unknown single character costs
    // the lowest score minus 10, as SentencePiece does.
    double min_score = 0;
    for (double s : scores) min_score = std::min(min_score, s);
    const double unk_score = min_score - 10.0;
    std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
    std::vector<int64_t> best_id(n + 1, -1);
    std::vector<size_t> best_start(n + 1, 0);
    best[0] = 0;
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < n; ++i) {
      if (best[i] == -std::numeric_limits<double>::infinity()) continue;
      bool single = false;
      std::string sub;
      for (size_t len = 1; len <= max_piece_chars && i + len <= n; ++len) {
        append_utf8(sub, chars[i + len - 1]);
        auto it = vocab.find(sub);
        if (it == vocab.end() || (unk_id && it->second == *unk_id)) continue;
        if (len == 1) single = true;
        double score = best[i] + scores[static_cast<size_t>(it->second)];
        if (score > best[i + len]) {
          best[i + len] = score;
          best_id[i + len] = it->second;
          best_start[i + len] = i;
        }
      }
      if (!single) {
        double score = best[i] + unk_score;
        if (score > best[i + 1]) {
          best[i + 1] = score;
          best_id[i + 1] = -1;
          best_start[i + 1] = i;
        }
      }
    }
    std::vector<Token> rev;
    for (size_t end = n; end > 0;) {
      size_t start = best_start[end];
      int64_t id = best_id[end];
      if (id < 0) {
        if (!unk_id) return std::unexpected("no unknown token for an out-of-vocabulary piece");
        if (!rev.empty() && rev.back().id == *unk_id) {
          // consecutive unknown characters fuse into one token
        } else {
          rev.push_back({*unk_id, unk_token});
        }
      } else {
        rev.push_back({id, id_to_token[static_cast<size_t>(id)]});
      }
      end = start;
    }
    out.insert(out.end(), rev.rbegin(), rev.rend());
    return {};
  }
};

std::expected<Model, std::string> parse_model(const json& j) {
  Model m;
  std::string type = j.value("type", "");
  if (type.empty()) {
    if (j.contains("merges")) type = "BPE";
    else if (j.contains("vocab") && j["vocab"].is_array()) type = "Unigram";
    else type = "WordPiece";
  }
  auto set_vocab_map = [&](const json& v) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      int64_t id = it.value().get<int64_t>();
      if (id < 0) continue;
      m.vocab[it.key()] = id;
      if (static_cast<size_t>(id) >= m.id_to_token.size()) m.id_to_token.resize(static_cast<size_t>(id) + 1);
      m.id_to_token[static_cast<size_t>(id)] = it.key();
    }
  };
  if (type == "WordPiece") {
    m.kind = Model::Kind::WordPiece;
    set_vocab_map(j.at("vocab"));
    m.unk_token = j.value("unk_token", "[UNK]");
    m.prefix = j.value("continuing_subword_prefix", "##");
    m.max_chars = j.value("max_input_chars_per_word", size_t{100});
  } else if (type == "BPE") {
    m.kind = Model::Kind::Bpe;
    set_vocab_map(j.at("vocab"));
    if (j.contains("unk_token") && j["unk_token"].is_string()) m.unk_token = j["unk_token"].get<std::string>();
    if (j.contains("continuing_subword_prefix") && j["continuing_subword_prefix"].is_string())
      m.prefix = j["continuing_subword_prefix"].get<std::string>();
    if (j.contains("end_of_word_suffix") && j["end_of_word_suffix"].is_string())
      m.suffix = j["end_of_word_suffix"].get<std::string>();
    m.fuse_unk = j.value("fuse_unk", false);
    m.byte_fallback = j.value("byte_fallback", false);
    size_t rank = 0;
    for (const auto& merge : j.at("merges")) {
      std::string a, b;
      if (merge.is_string()) {
        std::string s = merge.get<std::string>();
        size_t sp = s.find(' ');
        if (sp == std::string::npos) return std::unexpected("bad merge entry: " + s);
        a = s.substr(0, sp);
        b = s.substr(sp + 1);
      } else if (merge.is_array() && merge.size() == 2) {
        a = merge[0].get<std::string>();
        b = merge[1].get<std::string>();
      } else {
        return std::unexpected("bad merge entry");
      }
      m.merges.emplace(std::make_pair(std::move(a), std::move(b)), rank++);
    }
  } else if (type == "Unigram") {
    m.kind = Model::Kind::Unigram;
    int64_t id = 0;
    for (const auto& entry : j.at("vocab")) {
      std::string piece = entry.at(0).get<std::string>();
      m.max_piece_chars = std::max(m.max_piece_chars, decode_utf8(piece).size());
      m.vocab.emplace(piece, id);
      m.id_to_token.push_back(piece);
      m.scores.push_back(entry.at(1).get<double>());
      ++id;
    }
    if (j.contains("unk_id") && j["unk_id"].is_number_integer()) {
      int64_t u = j["unk_id"].get<int64_t>();
      if (u < 0 || u >= id) return std::unexpected("unk_id out of range");
      m.unk_id = u;
      m.unk_token = m.id_to_token[static_cast<size_t>(u)];
    }
    m.byte_fallback = j.value("byte_fallback", false);
    return m;
  } else {
    return std::unexpected("unsupported model " + type);
  }
  if (!m.unk_token.empty()) {
    auto it = m.vocab.find(m.unk_token);
    if (it != m.vocab.end()) m.unk_id = it->second;
  }
  return m;
}

// ---- Post-processor --------------------------------------------------------

struct TemplatePiece {
  bool is_sequence = false;
  int which = 0;  // 0 = A, 1 = B
  std::vector<Token> special;
  int64_t type_id = 0;
};

struct PostProcessor {
  std::vector<TemplatePiece> single, pair;
};

std::expected<PostProcessor, std::string> parse_post_processor(const json& j) {
  PostProcessor p;
  if (j.is_null()) {
    p.single = {TemplatePiece{true, 0, {}, 0}};
    p.pair = {TemplatePiece{true, 0, {}, 0}, TemplatePiece{true, 1, {}, 1}};
    return p;
  }
  std::string type = j.value("type", "");
  auto tok = [](const json& pair) { return Token{pair.at(1).get<int64_t>(), pair.at(0).get<std::string>()}; };
  if (type == "BertProcessing") {
    Token cls = tok(j.at("cls")), sep = tok(j.at("sep"));
    p.single = {{false, 0, {cls}, 0}, {true, 0, {}, 0}, {false, 0, {sep}, 0}};
    p.pair = {{false, 0, {cls}, 0}, {true, 0, {}, 0}, {false, 0, {sep}, 0}, {true, 1, {}, 1}, {false, 0, {sep}, 1}};
  } else if (type == "RobertaProcessing") {
    Token cls = tok(j.at("cls")), sep = tok(j.at("sep"));
    p.single = {{false, 0, {cls}, 0}, {true, 0, {}, 0}, {false, 0, {sep}, 0}};
    p.pair = {{false, 0, {cls}, 0}, {true, 0, {}, 0}, {false, 0, {sep, sep}, 0}, {true, 1, {}, 0}, {false, 0, {sep}, 0}};
  } else if (type == "TemplateProcessing") {
    std::map<std::string, std::vector<Token>> specials;
    if (j.contains("special_tokens")) {
      for (auto it = j["special_tokens"].begin(); it != j["special_tokens"].end(); ++it) {
        const json& st = it.value();
        std::vector<Token> toks;
        const json& ids = st.at("ids");
        const json& texts = st.at("tokens");
        for (size_t i = 0; i < ids.size(); ++i)
          toks.push_back({ids[i].get<int64_t>(), i < texts.size() ? texts[i].get<std::string>() : std::string()});
        specials[it.key()] = std::move(toks);
      }
    }
    auto parse_template = [&](const json& t, std::vector<TemplatePiece>& out) -> std::expected<void, std::string> {
      for (const auto& item : t) {
        if (item.contains("Sequence")) {
          const json& s = item["Sequence"];
          out.push_back({true, s.value("id", "A") == "B" ? 1 : 0, {}, s.value("type_id", int64_t{0})});
        } else if (item.contains("SpecialToken")) {
          const json& s = item["SpecialToken"];
          auto it = specials.find(s.at("id").get<std::string>());
          if (it == specials.end()) return std::unexpected("template names a missing special token");
          out.push_back({false, 0, it->second, s.value("type_id", int64_t{0})});
        }
      }
      return {};
    };
    if (auto r = parse_template(j.at("single"), p.single); !r) return std::unexpected(r.error());
    if (auto r = parse_template(j.at("pair"), p.pair); !r) return std::unexpected(r.error());
  } else if (type == "ByteLevel") {
    return parse_post_processor(json());
  } else if (type == "Sequence") {
    PostProcessor chosen = *parse_post_processor(json());
    for (const auto& c : j.at("processors")) {
      auto child = parse_post_processor(c);
      if (!child) return child;
      std::string ct = c.value("type", "");
      if (ct != "ByteLevel") chosen = std::move(*child);
    }
    return chosen;
  } else {
    return std::unexpected("unsupported post_processor " + type);
  }
  return p;
}

struct AddedToken {
  std::string content;
  int64_t id;
  bool lstrip = false, rstrip = false;
};

}  // namespace

struct Tokenizer::Impl {
  Normalizer normalizer;
  PreTokenizer pre_tokenizer;
  Model model;
  PostProcessor post;
  std::vector<AddedToken> added;  // longest content first
  std::unordered_map<std::string, int64_t> added_by_text;
  std::unordered_map<int64_t, std::string> added_by_id;
  std::optional<size_t> max_len;

  // Stops once `limit` tokens exist: truncation keeps a prefix, so the rest
  // of a long text is never normalised or split.
  std::expected<std::vector<Token>, std::string> tokenize(std::string_view text,
                                                          size_t limit = SIZE_MAX) const {
    std::vector<Token> out;
    // Added tokens are cut out of the raw text first; the spans between them
    // go through the normaliser, the pre-tokeniser and the model.
    std::vector<std::pair<std::string, std::optional<Token>>> spans;
    size_t pos = 0, start = 0;
    while (pos < text.size() && !added.empty()) {
      const AddedToken* hit = nullptr;
      for (const auto& a : added) {
        if (!a.content.empty() && text.substr(pos).starts_with(a.content)) {
          hit = &a;
          break;
        }
      }
      if (!hit) {
        ++pos;
        continue;
      }
      size_t before_end = pos;
      if (hit->lstrip)
        while (before_end > start && std::isspace(static_cast<unsigned char>(text[before_end - 1]))) --before_end;
      spans.emplace_back(std::string(text.substr(start, before_end - start)), std::nullopt);
      spans.emplace_back(std::string(), Token{hit->id, hit->content});
      pos += hit->content.size();
      if (hit->rstrip)
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      start = pos;
    }
    spans.emplace_back(std::string(text.substr(start)), std::nullopt);
    bool first = true;
    for (auto& [span, token] : spans) {
      if (out.size() >= limit) break;
      if (token) {
        out.push_back(*token);
        first = false;
        continue;
      }
      if (span.empty()) continue;
      std::string normalized = normalizer.apply(span);
      std::vector<std::string> words = pre_tokenizer.apply({normalized}, first);
      first = false;
      for (const auto& w : words) {
        if (out.size() >= limit) break;
        if (w.empty()) continue;
        auto it = added_by_text.find(w);
        if (it != added_by_text.end()) {
          out.push_back({it->second, w});
          continue;
        }
        if (auto r = model.tokenize(w, out); !r) return std::unexpected(r.error());
      }
    }
    return out;
  }

  size_t special_count(bool pair) const {
    size_t n = 0;
    for (const auto& p : pair ? post.pair : post.single) n += p.special.size();
    return n;
  }

  Encoding assemble(const std::vector<Token>& a, const std::vector<Token>* b, bool add_special) const {
    Encoding e;
    auto push = [&](const Token& t, int64_t type) {
      e.ids.push_back(t.id);
      e.tokens.push_back(t.text);
      e.type_ids.push_back(type);
      e.attention_mask.push_back(1);
    };
    if (!add_special) {
      for (const auto& t : a) push(t, 0);
      if (b)
        for (const auto& t : *b) push(t, 1);
      return e;
    }
    for (const auto& piece : b ? post.pair : post.single) {
      if (piece.is_sequence) {
        const auto& seq = piece.which == 0 ? a : *b;
        for (const auto& t : seq) push(t, piece.type_id);
      } else {
        for (const auto& t : piece.special) push(t, piece.type_id);
      }
    }
    return e;
  }
};

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("tokenizer.json is not a JSON object");
  try {
    auto impl = std::make_shared<Impl>();
    auto norm = parse_normalizer(j.value("normalizer", json()));
    if (!norm) return std::unexpected(norm.error());
    impl->normalizer = std::move(*norm);
    auto pre = parse_pre_tokenizer(j.value("pre_tokenizer", json()));
    if (!pre) return std::unexpected(pre.error());
    impl->pre_tokenizer = std::move(*pre);
    if (!j.contains("model")) return std::unexpected("tokenizer.json has no model");
    auto model = parse_model(j["model"]);
    if (!model) return std::unexpected(model.error());
    impl->model = std::move(*model);
    auto post = parse_post_processor(j.value("post_processor", json()));
    if (!post) return std::unexpected(post.error());
    impl->post = std::move(*post);
    if (j.contains("added_tokens") && j["added_tokens"].is_array()) {
      for (const auto& a : j["added_tokens"]) {
        AddedToken t{a.at("content").get<std::string>(), a.at("id").get<int64_t>(), a.value("lstrip", false),
                     a.value("rstrip", false)};
        impl->added_by_text[t.content] = t.id;
        impl->added_by_id[t.id] = t.content;
        impl->added.push_back(std::move(t));
      }
      std::stable_sort(impl->added.begin(), impl->added.end(),
                       [](const AddedToken& x, const AddedToken& y) { return x.content.size() > y.content.size(); });
    }
    Tokenizer tok(impl);
    if (j.contains("truncation") && j["truncation"].is_object())
      tok.max_len_ = j["truncation"].value("max_length", size_t{512});
    return tok;
  } catch (const json::exception& e) {
    return std::unexpected(std::string("malformed tokenizer.json: ") + e.what());
  }
}

std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_json(ss.str());
}

void Tokenizer::set_truncation(std::optional<size_t> max_len) { max_len_ = max_len; }
std::optional<size_t> Tokenizer::truncation() const { return max_len_; }

std::expected<Encoding, std::string> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  size_t room = SIZE_MAX;
  if (max_len_) room = *max_len_ - std::min(*max_len_, add_special_tokens ? impl_->special_count(false) : 0);
  auto a = impl_->tokenize(text, room);
  if (!a) return std::unexpected(a.error());
  if (max_len_) {
    if (a->size() > room) a->resize(room);
  }
  return impl_->assemble(*a, nullptr, add_special_tokens);
}

std::expected<Encoding, std::string> Tokenizer::encode_pair(std::string_view first, std::string_view second,
                                                            bool add_special_tokens) const {
  size_t room = SIZE_MAX;
  if (max_len_) room = *max_len_ - std::min(*max_len_, add_special_tokens ? impl_->special_count(true) : 0);
  // Neither side can keep more than `room` tokens, so each stops there.
  auto a = impl_->tokenize(first, room);
  if (!a) return std::unexpected(a.error());
  auto b = impl_->tokenize(second, room);
  if (!b) return std::unexpected(b.error());
  if (max_len_) {
    // Longest first: drop one token at a time from the longer sequence.
    while (a->size() + b->size() > room) {
      if (a->size() > b->size()) a->pop_back();
      else b->pop_back();
    }
  }
  return impl_->assemble(*a, &*b, add_special_tokens);
}

std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
  std::string t(token);
  if (auto it = impl_->added_by_text.find(t); it != impl_->added_by_text.end()) return it->second;
  if (auto it = impl_->model.vocab.find(t); it != impl_->model.vocab.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(int64_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return it->second;
  if (id >= 0 && static_cast<size_t>(id) < impl_->model.id_to_token.size() &&
      !impl_->model.id_to_token[static_cast<size_t>(id)].empty())
    return impl_->model.id_to_token[static_cast<size_t>(id)];
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const {
  size_t n = impl_->model.vocab.size();
  for (const auto& [id, text] : impl_->added_by_id)
    if (!impl_->model.vocab.contains(text)) ++n;
  return n;
}

}  // namespace quorvane::engine::embedding
