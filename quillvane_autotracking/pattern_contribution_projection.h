// The anonymised activity timeline of a pattern contribution: relative,
// whole-second activities (kind, optional application name and public
// registrable domain, the boundary before each) and the groups the review
// suggested. Absolute instants stay in memory and are never serialised;
// titles, URLs and withheld activity never get in.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"

namespace qv::autotracking {

enum class PatternContributionActivityKind { work, hiddenCounted, breakCounted };
enum class PatternContributionBoundary { start, continuous, gap, hard };

std::string_view wireNameOf(PatternContributionActivityKind kind);
std::string_view wireNameOf(PatternContributionBoundary boundary);

inline constexpr char kContributionPeriodMessage[] = "The selected period must be positive and no longer than 31 days.";
inline constexpr char kContributionNoActivityMessage[] = "The selected period has no contributable activity.";
inline constexpr char kContributionOverlapMessage[] = "Source activity intervals overlap.";
inline constexpr char kContributionTooManyMessage[] = "The selected period has too many activities.";
inline constexpr char kContributionNoWholeSecondMessage[] =
    "The selected period has no whole-second contributable activity.";
inline constexpr std::int64_t kContributionMaxPeriodSeconds = 2'678'400;
inline constexpr std::size_t kContributionMaxActivities = 4096;
inline constexpr char kPatternContributionDirectoryPrefix[] = "quillvane-pattern-contribution-";

// PatternContributionProjectionException unless `to` is after `from` by at
// most 31 days (a fraction of a second more passes).
void checkPatternContributionPeriod(Instant from, Instant to);

// The session start reasons after which a contribution marks a hard boundary.
bool isPatternContributionHardBoundaryReason(std::string_view reason);

struct PatternContributionSourceActivity {
  std::string spanId;
  // The drafted session's entry id, else "counted:" + span id.
  std::string groupKey;
  Instant startAt{};
  Instant endAt{};
  PatternContributionActivityKind kind = PatternContributionActivityKind::work;
  std::optional<std::string> application;
  std::optional<std::string> url;
  PatternContributionBoundary boundary = PatternContributionBoundary::continuous;
  bool withheld = false;
  bool explicitExclusion = false;
};

struct PatternContributionProjectedActivity {
  std::string id;  // a1, a2, ...
  std::int64_t startOffsetSeconds = 0;
  std::int64_t durationSeconds = 0;
  PatternContributionActivityKind kind = PatternContributionActivityKind::work;
  PatternContributionBoundary boundaryBefore = PatternContributionBoundary::start;
  Instant startAt{};
  Instant endAt{};
  std::optional<std::string> application;
  std::optional<std::string> registrableDomain;

  nlohmann::ordered_json toJson() const;
};

struct PatternContributionSuggestedGroup {
  std::string id;  // s1, s2, ...
  std::vector<std::string> activityIds;
  std::string sourceKey;  // never serialised

  nlohmann::ordered_json toJson() const;
};

struct PatternContributionProjection {
  std::vector<PatternContributionProjectedActivity> activities;
  std::vector<PatternContributionSuggestedGroup> suggestedGroups;
};

class PatternContributionProjectionException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stateless. Fails with PatternContributionProjectionException (the texts
// above), or with what publicRegistrableDomain raises.
class PatternContributionProjectionBuilder {
 public:
  PatternContributionProjection build(Instant from, std::vector<PatternContributionSourceActivity> activities,
                                      Instant to) const;
};

}  // namespace qv::autotracking
