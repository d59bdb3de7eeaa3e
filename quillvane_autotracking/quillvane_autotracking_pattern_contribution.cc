// QuillvaneAutotracking::materializePatternContribution: the review of a
// period materialized into a scratch projection, reduced to the source
// activities a contribution may speak about.
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "quillvane_autotracking/activity_curation.h"
#include "quillvane_autotracking/closing_store.h"
#include "quillvane_autotracking/pattern_contribution_public_suffix.h"
#include "quillvane_autotracking/pattern_contribution_workspace.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_privacy_overlay.h"
#include "tracking_contracts/errors.h"
#include "tracking_storage/projection_store.h"

namespace qv::autotracking {
namespace fs = std::filesystem;
namespace {

constexpr char kPublicSuffixAsset[] = "data/assets/autotracking/public_suffix_list.dat";

// The bundle beside the program, or, for programs of a build tree, the
// tree's bundle one level up.
fs::path shippedPublicSuffixList() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  if (error) return kPublicSuffixAsset;
  for (const fs::path& root : {program.parent_path(), program.parent_path().parent_path() / "bundle",
                               program.parent_path().parent_path().parent_path() / "bundle"}) {
    if (fs::exists(root / kPublicSuffixAsset, error)) return root / kPublicSuffixAsset;
  }
  return program.parent_path() / kPublicSuffixAsset;
}

std::string readPublicSuffixList(const fs::path& configured) {
  const fs::path file = configured.empty() ? shippedPublicSuffixList() : configured;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw tracking::StateError("The public suffix list " + file.string() + " cannot be read.");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool hasAnyAction(const tracking::RawActivitySpan& span, std::initializer_list<tracking::PrivacyRuleAction> actions) {
  for (tracking::PrivacyRuleAction action : actions) {
    if (span.matchedPrivacyActions.contains(action)) return true;
  }
  return false;
}

std::vector<PatternContributionSourceActivity> sourceActivitiesOf(
    const std::vector<tracking::RawActivitySpan>& spans, const std::vector<tracking::DerivedActivitySession>& sessions,
    const std::vector<tracking::FinalTimeEntryDraft>& drafts) {
  using Action = tracking::PrivacyRuleAction;
  std::map<std::string, std::string> entryBySession;
  for (const tracking::FinalTimeEntryDraft& draft : drafts) entryBySession[draft.sessionId] = draft.entryId;
  std::map<std::string, std::string> entryBySpan;
  std::set<Instant> hardStarts;
  for (const tracking::DerivedActivitySession& session : sessions) {
    if (isPatternContributionHardBoundaryReason(session.boundaryReasonStart)) hardStarts.insert(session.startAt);
    const auto entry = entryBySession.find(session.sessionId);
    if (entry == entryBySession.end()) continue;
    for (const std::string& spanId : session.sourceSpanIds) entryBySpan[spanId] = entry->second;
  }

  std::vector<PatternContributionSourceActivity> activities;
  for (const tracking::RawActivitySpan& span : spans) {
    const auto entry = entryBySpan.find(span.spanId);
    const bool countTimeOnly = span.supportingEvidenceTypes.contains(std::string(kCountTimeOnlyMarker));
    const bool countAsBreak = span.matchedPrivacyActions.contains(Action::countAsBreak);
    const bool exclusion = tracking::isExplicitTimeExclusionSpan(span);
    const bool counted = entry != entryBySpan.end() || countTimeOnly || countAsBreak || exclusion;
    const bool withheld = span.activityKind == tracking::RawActivityKind::private_ ||
                          span.suggestionPolicy != tracking::SuggestionPolicy::normal ||
                          hasAnyAction(span, {Action::localOnly, Action::forcePrivateSession,
                                              Action::neverShowInSuggestions});
    const bool hardStart = hardStarts.contains(span.startAt);
    if (!counted && !withheld && !hardStart) continue;

    PatternContributionSourceActivity activity;
    activity.spanId = span.spanId;
    activity.groupKey = entry != entryBySpan.end() ? entry->second : "counted:" + span.spanId;
    activity.startAt = span.startAt;
    activity.endAt = span.endAt;
    activity.kind = countAsBreak    ? PatternContributionActivityKind::breakCounted
                    : countTimeOnly ? PatternContributionActivityKind::hiddenCounted
                                    : PatternContributionActivityKind::work;
    activity.application = span.appNameDisplay;
    // The domain often names what a redacted title hid, so either
    // redaction keeps it home.
    if (!hasAnyAction(span, {Action::redactUrl, Action::redactTitle})) activity.url = span.urlLocal;
    activity.boundary = hardStart ? PatternContributionBoundary::hard : PatternContributionBoundary::continuous;
    activity.withheld = withheld || !counted;
    activity.explicitExclusion = exclusion;
    activities.push_back(std::move(activity));
  }
  return activities;
}

}  // namespace

Task<PatternContributionProjection> QuillvaneAutotracking::materializePatternContribution(Instant asOf,
                                                                                         Instant windowFrom,
                                                                                         Instant windowTo) {
  initializePatternContributionPublicSuffixRules(readPublicSuffixList(configuration_.publicSuffixListFile));
  PatternContributionWorkspace workspace(configuration_.temporaryDirectory);
  // Before the materialization: a longer period is not worth projecting.
  checkPatternContributionPeriod(windowFrom, windowTo);
  SerialGate::Guard guard = co_await enterReview();
  Task<QuillvaneAutotrackingReviewSnapshot> materializing = materializeInternalInBackground(
      asOf, {}, windowFrom, windowTo, {.persistProjection = true, .projectionFileOverride = workspace.projectionFile()});
  co_await std::move(materializing);

  std::vector<tracking::RawActivitySpan> spans;
  std::vector<tracking::DerivedActivitySession> sessions;
  std::vector<tracking::FinalTimeEntryDraft> drafts;
  {
    tracking::ProjectionStore store = tracking::ProjectionStore::file(workspace.projectionFile());
    Closing closing(store);
    // The stored spans carry only what capture matched; rules the user added
    // since then count as they do in the review.
    spans = ReviewPrivacyOverlay::apply(currentReviewPrivacyRules(), store.replaySpanWindow(windowFrom, windowTo));
    sessions = store.replaySessionWindow(windowFrom, windowTo);
    drafts = store.replayDraftWindow(windowFrom, windowTo);
  }
  PatternContributionProjection projection =
      PatternContributionProjectionBuilder().build(windowFrom, sourceActivitiesOf(spans, sessions, drafts), windowTo);
  co_return projection;
}

}  // namespace qv::autotracking
