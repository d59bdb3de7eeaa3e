// The ranked answer of a title query: the index is the Epoch entries (in the
// store's list order) followed by the issue-tracker strings; search hits of
// the same title are merged with their scores added, and the titles sorted
// by score, highest first, equal scores in order of first appearance.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillvane/services/title_autocomplete/autocomplete_entry.h"
#include "quillvane/services/title_autocomplete/column_text_search.h"

namespace qv {

// The searched list of a rebuilt index, with the column priorities.
ColumnTextSearch buildTitleSearch(std::vector<AutocompleteEntry> epochEntries,
                                  const std::vector<std::string>& integrationStrings);

// A backslash before each of \ ^ $ . * + ? ( ) [ ] { } |, as the store hands
// a query to the search.
std::string escapeTitleQuery(std::string_view query);

struct RankedTitle {
  std::string title;
  int score;
};

// The merged titles with their summed scores, in ranked order.
std::vector<RankedTitle> rankTitlesWithScores(const ColumnTextSearch& search, std::string_view escapedQuery);
// The titles ("value" texts) for an escaped query.
std::vector<std::string> rankTitles(const ColumnTextSearch& search, std::string_view escapedQuery);

}  // namespace qv
