// How the title input reduces a ranked answer to its suggestion list, picks
// the inline completion, remembers titles for Tab navigation and finds the
// points where a Tab walk stops. Pure functions of their arguments; case is
// compared through ICU lower case, offsets are UTF-16 code units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qv {

inline constexpr std::size_t kMaxTitleSuggestions = 15;
inline constexpr std::size_t kMaxNavigationCandidates = 64;

// Up to 15 titles of `ranked` in order, leaving out the query itself and
// repeats, both compared in lower case.
std::vector<std::string> takeTitleSuggestions(const std::vector<std::string>& ranked, std::string_view query);

// A query of at most 2 characters, or one ending in "@", completes with the
// shortest candidate rather than the best-ranked one.
bool shouldOverrideRankingForInlineCompletion(std::string_view query);

// The title of `list` that extends `query` (compared in lower case) and is
// filled in inline; empty when none does.
std::string selectBestInlineSuggestion(const std::vector<std::string>& list, std::string_view query,
                                       std::string_view lowerQuery);

// Titles met in answers, kept for Tab navigation: at most 64, oldest dropped
// first, one per lower-case form (a known title keeps its place).
class NavigationMemory {
 public:
  void remember(const std::string& title);
  void clear();
  const std::vector<std::string>& titles() const { return titles_; }

 private:
  std::vector<std::string> titles_;
  std::vector<std::string> lower_;
};

// The candidates of a Tab walk: the field's text, the inline completion, the
// remembered titles, the suggestion list; empty texts and case-insensitive
// repeats left out.
std::vector<std::string> orderedSuggestions(const std::string& text, const std::string& inlineSuggestion,
                                            const NavigationMemory& memory,
                                            const std::vector<std::string>& suggestions);

// The candidates whose lower case begins with the lower-case prefix, in
// order, without case-insensitive repeats.
std::vector<std::u16string> matchingAutocompleteSuggestionsForPrefix(const std::vector<std::u16string>& candidates,
                                                                     std::u16string_view prefix);
// Whether the matches that agree with the first `pos` characters of
// `lowerText` branch there (two different next characters) or one ends there.
bool isAutocompleteBoundary(const std::vector<std::u16string>& matches, std::size_t pos,
                            std::u16string_view lowerText);
// The first boundary after `offset`, up to the first "@" of the text (or its
// end when `ignoreAt` is set or it has none).
std::optional<std::size_t> nextAutocompleteBoundaryOffset(std::u16string_view text, std::size_t offset,
                                                          const std::vector<std::u16string>& candidates,
                                                          bool ignoreAt);
// The first boundary before `offset`, down to 0.
std::optional<std::size_t> previousAutocompleteBoundaryOffset(std::u16string_view text, std::size_t offset,
                                                              const std::vector<std::u16string>& candidates);

}  // namespace qv
