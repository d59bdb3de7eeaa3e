#include "quillvane_autotracking/pattern_contribution_projection.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "base/text/utf16_order.h"
#include "quillvane_autotracking/pattern_contribution_public_suffix.h"

namespace qv::autotracking {
namespace {

constexpr std::size_t kMaxApplicationLength = 128;
constexpr std::array<std::string_view, 7> kHardBoundaryReasons = {
    "tracker_gap",          "locked_boundary",      "hard_idle_split", "private_boundary", "explicit_time_exclusion",
    "authoritative_committed_time", "unknown_boundary"};

// Strips white space (Unicode's notion) from both ends.
std::string trimmed(const std::string& text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_find_prev_char(begin, end);
    if (last == nullptr || !g_unichar_isspace(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

std::optional<std::string> contributedApplication(const std::optional<std::string>& appName) {
  if (!appName) return std::nullopt;
  std::string name = trimmed(*appName);
  if (name.empty() || utf16Length(name) > kMaxApplicationLength) return std::nullopt;
  for (unsigned char c : name) {
    if (c < 32 || c == 127) return std::nullopt;
  }
  return name;
}

std::int64_t wholeSeconds(Duration duration) { return duration.count() / 1'000'000; }

class ProjectionWalk {
 public:
  ProjectionWalk(Instant from, Instant to) : from_(from), to_(to) {}

  void visit(const PatternContributionSourceActivity& source) {
    const Instant start = std::max(source.startAt, from_);
    const Instant end = std::min(source.endAt, to_);
    if (source.boundary == PatternContributionBoundary::hard || source.withheld || source.explicitExclusion) {
      pending_hard_ = true;
    }
    if (source.withheld || source.explicitExclusion || end - start < std::chrono::seconds(1)) return;
    if (previous_end_ && start < *previous_end_) throw PatternContributionProjectionException(kContributionOverlapMessage);
    if (!origin_) origin_ = start;

    PatternContributionProjectedActivity activity;
    activity.boundaryBefore = boundaryFor(start);
    activity.kind = source.kind;
    activity.startAt = start;
    activity.endAt = end;
    if (source.kind == PatternContributionActivityKind::work) {
      activity.application = contributedApplication(source.application);
      activity.registrableDomain = publicRegistrableDomain(source.url);
    }
    activity.startOffsetSeconds = wholeSeconds(start - *origin_);
    activity.durationSeconds = wholeSeconds(end - *origin_) - activity.startOffsetSeconds;
    if (projection_.activities.size() >= kContributionMaxActivities) {
      throw PatternContributionProjectionException(kContributionTooManyMessage);
    }
    activity.id = "a" + std::to_string(projection_.activities.size() + 1);
    if (activity.boundaryBefore == PatternContributionBoundary::hard) ++hard_boundaries_;
    joinGroup(source.groupKey, activity.id);
    projection_.activities.push_back(std::move(activity));
    pending_hard_ = false;
    previous_end_ = end;
  }

  PatternContributionProjection finish() && {
    if (projection_.activities.empty()) throw PatternContributionProjectionException(kContributionNoWholeSecondMessage);
    for (std::size_t i = 0; i < projection_.suggestedGroups.size(); ++i) {
      projection_.suggestedGroups[i].id = "s" + std::to_string(i + 1);
    }
    return std::move(projection_);
  }

 private:
  PatternContributionBoundary boundaryFor(Instant start) const {
    if (!previous_end_) return PatternContributionBoundary::start;
    if (pending_hard_) return PatternContributionBoundary::hard;
    return start == *previous_end_ ? PatternContributionBoundary::continuous : PatternContributionBoundary::gap;
  }

  void joinGroup(const std::string& key, const std::string& activityId) {
    const auto [found, added] = group_index_.try_emplace({key, hard_boundaries_}, projection_.suggestedGroups.size());
    if (added) projection_.suggestedGroups.push_back({"", {}, key});
    projection_.suggestedGroups[found->second].activityIds.push_back(activityId);
  }

  Instant from_;
  Instant to_;
  bool pending_hard_ = false;
  std::optional<Instant> previous_end_;
  std::optional<Instant> origin_;
  std::int64_t hard_boundaries_ = 0;
  std::map<std::pair<std::string, std::int64_t>, std::size_t> group_index_;
  PatternContributionProjection projection_;
};

}  // namespace

std::string_view wireNameOf(PatternContributionActivityKind kind) {
  switch (kind) {
    case PatternContributionActivityKind::work:
      return "work";
    case PatternContributionActivityKind::hiddenCounted:
      return "hidden_counted";
    case PatternContributionActivityKind::breakCounted:
      return "break_counted";
  }
  return "work";
}

std::string_view wireNameOf(PatternContributionBoundary boundary) {
  switch (boundary) {
    case PatternContributionBoundary::start:
      return "start";
    case PatternContributionBoundary::continuous:
      return "continuous";
    case PatternContributionBoundary::gap:
      return "gap";
    case PatternContributionBoundary::hard:
      return "hard";
  }
  return "gap";
}

void checkPatternContributionPeriod(Instant from, Instant to) {
  if (!(to > from) || wholeSeconds(to - from) > kContributionMaxPeriodSeconds) {
    throw PatternContributionProjectionException(kContributionPeriodMessage);
  }
}

bool isPatternContributionHardBoundaryReason(std::string_view reason) {
  return std::find(kHardBoundaryReasons.begin(), kHardBoundaryReasons.end(), reason) != kHardBoundaryReasons.end();
}

nlohmann::ordered_json PatternContributionProjectedActivity::toJson() const {
  nlohmann::ordered_json json;
  json["id"] = id;
  json["start_offset_seconds"] = startOffsetSeconds;
  json["duration_seconds"] = durationSeconds;
  json["kind"] = wireNameOf(kind);
  if (application) json["application"] = *application;
  if (registrableDomain) json["registrable_domain"] = *registrableDomain;
  json["boundary_before"] = wireNameOf(boundaryBefore);
  return json;
}

nlohmann::ordered_json PatternContributionSuggestedGroup::toJson() const {
  nlohmann::ordered_json json;
  json["id"] = id;
  json["activity_ids"] = activityIds;
  return json;
}

PatternContributionProjection PatternContributionProjectionBuilder::build(
    Instant from, std::vector<PatternContributionSourceActivity> activities, Instant to) const {
  checkPatternContributionPeriod(from, to);
  std::erase_if(activities, [&](const PatternContributionSourceActivity& a) { return !(a.endAt > from && a.startAt < to); });
  if (activities.empty()) throw PatternContributionProjectionException(kContributionNoActivityMessage);
  std::sort(activities.begin(), activities.end(), [](const auto& a, const auto& b) {
    if (a.startAt != b.startAt) return a.startAt < b.startAt;
    return compareUtf16(a.spanId, b.spanId) < 0;
  });
  ProjectionWalk walk(from, to);
  for (const PatternContributionSourceActivity& activity : activities) walk.visit(activity);
  return std::move(walk).finish();
}

}  // namespace qv::autotracking
