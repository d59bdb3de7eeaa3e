#include "quillvane/services/title_autocomplete/title_ranking.h"

#include <algorithm>
#include <unordered_map>

namespace qv {
namespace {

const std::string& valueOf(const AutocompleteEntry& entry) {
  static const std::string none;
  for (const auto& column : entry) {
    if (column.name == "value") return column.text ? *column.text : none;
  }
  return none;
}

}  // namespace

ColumnTextSearch buildTitleSearch(std::vector<AutocompleteEntry> epochEntries,
                                  const std::vector<std::string>& integrationStrings) {
  epochEntries.reserve(epochEntries.size() + integrationStrings.size());
  for (const auto& text : integrationStrings) epochEntries.push_back(integrationToEntry(text));
  return ColumnTextSearch(std::move(epochEntries), priorities());
}

std::string escapeTitleQuery(std::string_view query) {
  constexpr std::string_view kSpecial = "\\^$.*+?()[]{}|";
  std::string escaped;
  escaped.reserve(query.size());
  for (char c : query) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::vector<RankedTitle> rankTitlesWithScores(const ColumnTextSearch& search, std::string_view escapedQuery) {
  std::vector<RankedTitle> merged;
  std::unordered_map<std::string_view, std::size_t> positions;
  for (const auto& hit : search.search(escapedQuery)) {
    const std::string& title = valueOf(search.entries()[hit.entry]);
    const auto [at, added] = positions.try_emplace(title, merged.size());
    if (added) {
      merged.push_back({title, hit.score});
    } else {
      merged[at->second].score += hit.score;
    }
  }
  std::stable_sort(merged.begin(), merged.end(),
                   [](const RankedTitle& a, const RankedTitle& b) { return a.score > b.score; });
  return merged;
}

std::vector<std::string> rankTitles(const ColumnTextSearch& search, std::string_view escapedQuery) {
  std::vector<std::string> titles;
  for (auto& ranked : rankTitlesWithScores(search, escapedQuery)) titles.push_back(std::move(ranked.title));
  return titles;
}

}  // namespace qv
