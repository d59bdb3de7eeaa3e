// One entry of the title search index and the weight of a match in each of
// its columns. Entries always carry the columns in the same order, because
// the search tries them in that order and the first match decides.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct AutocompleteColumn {
  std::string name;
  std::optional<std::string> text;  // none never matches
};

using AutocompleteEntry = std::vector<AutocompleteColumn>;

// The entry of one Epoch: its title split at "@" into category and title,
// the store's frequency and recency scores of that title as decimal text,
// and its id (kept only when the title has a category).
AutocompleteEntry epochToEntry(std::string_view title, std::optional<std::string> id, double frequency,
                               double recency);
// The entry of one issue-tracker string ("KEY@summary" or "KEY@").
AutocompleteEntry integrationToEntry(std::string_view text);

struct ColumnPriority {
  std::string_view column;
  int priority;
};

// frequency 3, recency 2, category 2, title 2, value 1, id 0, source 0.
const std::vector<ColumnPriority>& priorities();

// The shortest text that reads back as the same double, always with a
// fractional part: "1.0", "0.5", "0.6666666666666666".
std::string decimalText(double value);

}  // namespace qv
