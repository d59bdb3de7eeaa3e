// The result of accepting a suggestion: which suggestion became which Epoch.
// The Epoch id is derived from the profile and the suggestion, so a repeated
// or resumed acceptance always names the same Epoch.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace qv::autotracking {

struct AutotrackingAcceptanceOutcome {
  std::string suggestionId;
  std::string epochId;
  friend bool operator==(const AutotrackingAcceptanceOutcome&, const AutotrackingAcceptanceOutcome&) = default;
};

// UUID v5 (URL namespace) over "quillvane:autotracking-acceptance:<profile>:<suggestion>".
std::string autotrackingAcceptedEpochId(const std::string& profileId, const std::string& suggestionId);

}  // namespace qv::autotracking

template <>
struct std::hash<qv::autotracking::AutotrackingAcceptanceOutcome> {
  std::size_t operator()(const qv::autotracking::AutotrackingAcceptanceOutcome& outcome) const noexcept {
    const std::size_t first = std::hash<std::string>{}(outcome.suggestionId);
    return first * 31 + std::hash<std::string>{}(outcome.epochId);
  }
};
