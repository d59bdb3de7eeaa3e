// An in-memory text search over entries of named columns, each column with a
// priority. Texts are compared lower-cased and with accents folded; English
// stop words are dropped from a query of several words. Four passes run over
// all entries, each entry is found at most once (by its first match), and a
// hit scores the priority of the column that matched first in column order:
//   1. exact: the column text equals the query;
//   2. prefix: the column text begins with the query;
//   3. all words: every query word begins a word of the column text;
//   4. any word: one query word is a whole word of the column text.
// Matching is plain text comparison; a backslash in the query quotes the
// character after it, so a query escaped for a pattern search means the same.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/services/title_autocomplete/autocomplete_entry.h"

namespace qv {

class ColumnTextSearch {
 public:
  struct Hit {
    std::size_t entry;  // index into entries()
    int score;
  };

  // A column missing from `priorities` weighs 0.
  ColumnTextSearch(std::vector<AutocompleteEntry> entries, const std::vector<ColumnPriority>& priorities);

  // Hits pass by pass, within a pass in entry order.
  std::vector<Hit> search(std::string_view query) const;

  const std::vector<AutocompleteEntry>& entries() const { return entries_; }

 private:
  struct NormalizedColumn {
    std::optional<std::string> text;
    int priority;
  };
  struct Query {
    std::string text;
    std::vector<std::string> words;
  };
  enum class Pass { exact, prefix, allWords, anyWord };

  static std::optional<Query> prepareQuery(std::string_view query);
  static bool matches(Pass pass, const std::string& text, const Query& query);

  std::vector<AutocompleteEntry> entries_;
  std::vector<std::vector<NormalizedColumn>> normalized_;
};

// Lower case (ICU, root locale) with the accents of letters removed and the
// usual Latin ligatures and stroked letters spelled out ("Ærøskøbing" gives
// "aeroskobing").
std::string normalizeSearchText(std::string_view text);
// Whether a normalized word is on the common English stop-word list.
bool isEnglishStopWord(std::string_view word);

}  // namespace qv
