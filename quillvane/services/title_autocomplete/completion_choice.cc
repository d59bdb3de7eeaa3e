#include "quillvane/services/title_autocomplete/completion_choice.h"

#include <algorithm>
#include <set>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/title_autocomplete/title_text.h"

namespace qv {
namespace {

// Candidates with their lower case computed once for a whole Tab walk.
struct LoweredCandidates {
  std::vector<std::u16string> original;
  std::vector<std::u16string> lower;

  explicit LoweredCandidates(const std::vector<std::u16string>& candidates) : original(candidates) {
    lower.reserve(candidates.size());
    for (const auto& candidate : candidates) lower.push_back(lowerUtf16(candidate));
  }

  // Indexes of the candidates whose lower case begins with the prefix, the
  // first of each lower-case form only.
  std::vector<std::size_t> matching(std::u16string_view lowerPrefix) const {
    std::vector<std::size_t> matches;
    std::set<std::u16string_view> seen;
    for (std::size_t i = 0; i < original.size(); ++i) {
      if (lower[i].starts_with(lowerPrefix) && seen.insert(lower[i]).second) matches.push_back(i);
    }
    return matches;
  }
};

bool boundaryAmongLowered(const std::vector<std::u16string>& lowerMatches, std::size_t pos,
                          std::u16string_view lowerText) {
  if (lowerMatches.size() < 2) return false;
  const auto prefix = lowerText.substr(0, std::min(pos, lowerText.size()));
  bool endsHere = false;
  std::set<char16_t> following;
  for (const auto& match : lowerMatches) {
    if (!match.starts_with(prefix)) continue;
    if (match.size() == pos) {
      endsHere = true;
    } else if (match.size() > pos) {
      following.insert(match[pos]);
    }
  }
  return endsHere || following.size() >= 2;
}

bool isBoundaryAt(const LoweredCandidates& candidates, std::size_t pos, std::u16string_view lowerText) {
  std::vector<std::u16string> lowered;
  for (std::size_t i : candidates.matching(lowerText.substr(0, std::min(pos, lowerText.size())))) {
    lowered.push_back(candidates.lower[i]);
  }
  return boundaryAmongLowered(lowered, pos, lowerText);
}

}  // namespace

std::vector<std::string> takeTitleSuggestions(const std::vector<std::string>& ranked, std::string_view query) {
  const auto lowerQuery = toLowerUnicode(query);
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen;
  for (const auto& title : ranked) {
    if (taken.size() >= kMaxTitleSuggestions) break;
    auto lower = toLowerUnicode(title);
    if (lower == lowerQuery || !seen.insert(std::move(lower)).second) continue;
    taken.push_back(title);
  }
  return taken;
}

bool shouldOverrideRankingForInlineCompletion(std::string_view query) {
  return utf16Length(query) <= 2 || query.ends_with('@');
}

std::string selectBestInlineSuggestion(const std::vector<std::string>& list, std::string_view query,
                                       std::string_view lowerQuery) {
  const bool shortestWins = shouldOverrideRankingForInlineCompletion(query);
  const std::string* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& title : list) {
    if (!toLowerUnicode(title).starts_with(lowerQuery)) continue;
    if (!shortestWins) return title;
    const std::size_t length = utf16Length(title);
    if (best == nullptr || length < bestLength) best = &title, bestLength = length;
  }
  return best ? *best : std::string();
}

void NavigationMemory::remember(const std::string& title) {
  auto lower = toLowerUnicode(title);
  if (std::find(lower_.begin(), lower_.end(), lower) != lower_.end()) return;
  if (titles_.size() >= kMaxNavigationCandidates) {
    titles_.erase(titles_.begin());
    lower_.erase(lower_.begin());
  }
  titles_.push_back(title);
  lower_.push_back(std::move(lower));
}

void NavigationMemory::clear() {
  titles_.clear();
  lower_.clear();
}

std::vector<std::string> orderedSuggestions(const std::string& text, const std::string& inlineSuggestion,
                                            const NavigationMemory& memory,
                                            const std::vector<std::string>& suggestions) {
  std::vector<std::string> ordered;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& candidate) {
    if (!candidate.empty() && seen.insert(toLowerUnicode(candidate)).second) ordered.push_back(candidate);
  };
  add(text);
  add(inlineSuggestion);
  for (const auto& title : memory.titles()) add(title);
  for (const auto& title : suggestions) add(title);
  return ordered;
}

std::vector<std::u16string> matchingAutocompleteSuggestionsForPrefix(const std::vector<std::u16string>& candidates,
                                                                     std::u16string_view prefix) {
  const LoweredCandidates lowered(candidates);
  std::vector<std::u16string> matches;
  for (std::size_t i : lowered.matching(lowerUtf16(prefix))) matches.push_back(candidates[i]);
  return matches;
}

bool isAutocompleteBoundary(const std::vector<std::u16string>& matches, std::size_t pos,
                            std::u16string_view lowerText) {
  std::vector<std::u16string> lowered;
  lowered.reserve(matches.size());
  for (const auto& match : matches) lowered.push_back(lowerUtf16(match));
  return boundaryAmongLowered(lowered, pos, lowerText);
}

std::optional<std::size_t> nextAutocompleteBoundaryOffset(std::u16string_view text, std::size_t offset,
                                                          const std::vector<std::u16string>& candidates,
                                                          bool ignoreAt) {
  const auto at = text.find(u'@');
  const std::size_t limit = std::min(ignoreAt || at == std::u16string_view::npos ? text.size() : at, text.size());
  const LoweredCandidates lowered(candidates);
  const auto lowerText = lowerUtf16(text);
  for (std::size_t pos = offset + 1; pos <= limit; ++pos) {
    if (isBoundaryAt(lowered, pos, lowerText)) return pos;
  }
  return std::nullopt;
}

std::optional<std::size_t> previousAutocompleteBoundaryOffset(std::u16string_view text, std::size_t offset,
                                                              const std::vector<std::u16string>& candidates) {
  const LoweredCandidates lowered(candidates);
  const auto lowerText = lowerUtf16(text);
  for (std::size_t pos = std::min(offset, text.size() + 1); pos-- > 0;) {
    if (isBoundaryAt(lowered, pos, lowerText)) return pos;
  }
  return std::nullopt;
}

}  // namespace qv
