#include "quillvane/services/title_autocomplete/autocomplete_entry.h"

#include <charconv>
#include <cmath>

namespace qv {
namespace {

struct TitleParts {
  std::string category;
  std::string title;
};

// Category before the first "@", title from there up to a second "@".
TitleParts splitAtMarks(std::string_view text) {
  const auto first = text.find('@');
  if (first == std::string_view::npos) return {};
  const auto rest = text.substr(first + 1);
  return {std::string(text.substr(0, first)), std::string(rest.substr(0, rest.find('@')))};
}

AutocompleteEntry makeEntry(std::string frequency, std::string recency, TitleParts parts, std::string_view value,
                            std::optional<std::string> id) {
  return {
      {"frequency", std::move(frequency)},  {"recency", std::move(recency)}, {"title", std::move(parts.title)},
      {"category", std::move(parts.category)}, {"value", std::string(value)},  {"id", std::move(id)},
  };
}

}  // namespace

AutocompleteEntry epochToEntry(std::string_view title, std::optional<std::string> id, double frequency,
                               double recency) {
  const bool hasCategory = title.find('@') != std::string_view::npos;
  return makeEntry(decimalText(frequency), decimalText(recency), splitAtMarks(title), title,
                   hasCategory ? std::move(id) : std::nullopt);
}

AutocompleteEntry integrationToEntry(std::string_view text) {
  return makeEntry("0.0", "0.0", splitAtMarks(text), text, std::nullopt);
}

const std::vector<ColumnPriority>& priorities() {
  static const std::vector<ColumnPriority> table = {
      {"frequency", 3}, {"recency", 2}, {"category", 2}, {"title", 2}, {"value", 1}, {"id", 0}, {"source", 0},
  };
  return table;
}

std::string decimalText(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity");
  char buffer[400];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  std::string text(buffer, written.ptr);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace qv
