#include "quillvane/services/title_autocomplete/column_text_search.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "base/text/unicode_case.h"

namespace qv {
namespace {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Letters that carry no combining mark to remove but are folded all the same.
const char* foldedLetter(UChar32 c) {
  switch (c) {
    case 0x00DF: return "ss";  // ß
    case 0x00E6: return "ae";  // æ
    case 0x0153: return "oe";  // œ
    case 0x00F8: return "o";   // ø
    case 0x0111: return "d";   // đ
    case 0x00F0: return "d";   // ð
    case 0x0142: return "l";   // ł
    case 0x0127: return "h";   // ħ
    case 0x0131: return "i";   // dotless i
    case 0x00FE: return "th";  // þ
    default: return nullptr;
  }
}

const icu::Normalizer2& decomposition() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status) || nfd == nullptr) throw std::runtime_error("ICU has no NFD normalizer.");
  return *nfd;
}

std::string foldAccents(const std::string& lower) {
  UErrorCode status = U_ZERO_ERROR;
  const auto source = icu::UnicodeString::fromUTF8(lower);
  const icu::UnicodeString decomposed = decomposition().normalize(source, status);
  if (U_FAILURE(status)) return lower;
  icu::UnicodeString folded;
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (const char* spelled = foldedLetter(c)) {
      folded.append(icu::UnicodeString::fromUTF8(spelled));
    } else {
      folded.append(c);
    }
  }
  std::string result;
  folded.toUTF8String(result);
  return result;
}

bool isWordCharacter(UChar32 c) { return c == '_' || u_isalnum(c); }

bool startsWord(const std::string& text, std::size_t at) {
  if (at == 0) return true;
  int32_t offset = static_cast<int32_t>(at);
  UChar32 before = 0;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, offset, before);
  return !isWordCharacter(before);
}

bool endsWord(const std::string& text, std::size_t at) {
  if (at >= text.size()) return true;
  int32_t offset = static_cast<int32_t>(at);
  UChar32 after = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), after);
  return !isWordCharacter(after);
}

bool containsAtWordStart(const std::string& text, const std::string& word, bool wholeWord) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    if (startsWord(text, at) && (!wholeWord || endsWord(text, at + word.size()))) return true;
  }
  return false;
}

std::string unquote(std::string_view query) {
  std::string text;
  text.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '\\' && i + 1 < query.size()) ++i;
    text += query[i];
  }
  return text;
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// A common English list: articles, pronouns, auxiliaries, prepositions and
// conjunctions. Sorted for binary search.
constexpr std::array<std::string_view, 127> kStopWords = {
    "a",       "about",  "above",   "after",   "again",   "against", "all",     "am",      "an",    "and",
    "any",     "are",    "as",      "at",      "be",      "because", "been",    "before",  "being", "below",
    "between", "both",   "but",     "by",      "can",     "did",     "do",      "does",    "doing", "don",
    "down",    "during", "each",    "few",     "for",     "from",    "further", "had",     "has",   "have",
    "having",  "he",     "her",     "here",    "hers",    "herself", "him",     "himself", "his",   "how",
    "i",       "if",     "in",      "into",    "is",      "it",      "its",     "itself",  "just",  "me",
    "more",    "most",   "my",      "myself",  "no",      "nor",     "not",     "now",     "of",    "off",
    "on",      "once",   "only",    "or",      "other",   "our",     "ours",    "ourselves", "out", "over",
    "own",     "s",      "same",    "she",     "should",  "so",      "some",    "such",    "t",     "than",
    "that",    "the",    "their",   "theirs",  "them",    "themselves", "then", "there",   "these", "they",
    "this",    "those",  "through", "to",      "too",     "under",   "until",   "up",      "very",  "was",
    "we",      "were",   "what",    "when",    "where",   "which",   "while",   "who",     "whom",  "why",
    "will",    "with",   "you",     "your",    "yours",   "yourself", "yourselves",
};

}  // namespace

std::string normalizeSearchText(std::string_view text) {
  // For ASCII text ICU's lower case is the ASCII one and nothing folds.
  if (isAscii(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  return foldAccents(toLowerUnicode(text));
}

bool isEnglishStopWord(std::string_view word) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), word);
}

ColumnTextSearch::ColumnTextSearch(std::vector<AutocompleteEntry> entries,
                                   const std::vector<ColumnPriority>& priorities)
    : entries_(std::move(entries)) {
  normalized_.reserve(entries_.size());
  for (const auto& entry : entries_) {
    std::vector<NormalizedColumn> columns;
    columns.reserve(entry.size());
    for (const auto& column : entry) {
      const auto found = std::find_if(priorities.begin(), priorities.end(),
                                      [&](const ColumnPriority& p) { return p.column == column.name; });
      const int priority = found == priorities.end() ? 0 : found->priority;
      std::optional<std::string> text;
      if (column.text) text = normalizeSearchText(*column.text);
      columns.push_back({std::move(text), priority});
    }
    normalized_.push_back(std::move(columns));
  }
}

std::optional<ColumnTextSearch::Query> ColumnTextSearch::prepareQuery(std::string_view query) {
  Query prepared{normalizeSearchText(unquote(query)), {}};
  prepared.words = splitAtBlanks(prepared.text);
  if (prepared.words.size() > 1) {
    std::vector<std::string> kept;
    for (auto& word : prepared.words) {
      if (!isEnglishStopWord(word)) kept.push_back(std::move(word));
    }
    if (kept.size() != prepared.words.size()) prepared.text = joinWords(kept);
    prepared.words = std::move(kept);
  }
  if (prepared.words.empty()) return std::nullopt;
  return prepared;
}

bool ColumnTextSearch::matches(Pass pass, const std::string& text, const Query& query) {
  switch (pass) {
    case Pass::exact:
      return text == query.text;
    case Pass::prefix:
      return text.starts_with(query.text);
    case Pass::allWords:
      return std::all_of(query.words.begin(), query.words.end(),
                         [&](const std::string& word) { return containsAtWordStart(text, word, false); });
    case Pass::anyWord:
      return std::any_of(query.words.begin(), query.words.end(),
                         [&](const std::string& word) { return containsAtWordStart(text, word, true); });
  }
  return false;
}

std::vector<ColumnTextSearch::Hit> ColumnTextSearch::search(std::string_view query) const {
  const auto prepared = prepareQuery(query);
  if (!prepared) return {};
  std::vector<Hit> hits;
  std::vector<bool> found(normalized_.size(), false);
  for (Pass pass : {Pass::exact, Pass::prefix, Pass::allWords, Pass::anyWord}) {
    for (std::size_t entry = 0; entry < normalized_.size(); ++entry) {
      if (found[entry]) continue;
      for (const auto& column : normalized_[entry]) {
        if (!column.text || !matches(pass, *column.text, *prepared)) continue;
        hits.push_back({entry, column.priority});
        found[entry] = true;
        break;
      }
    }
  }
  return hits;
}

}  // namespace qv
