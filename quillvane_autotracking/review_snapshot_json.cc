#include "quillvane_autotracking/review_snapshot_json.h"

#include "tracking_pipeline/projection/projection_json.h"

namespace qv::autotracking {
namespace {

using tracking::instantText;

template <class List, class Write>
Json listOf(const List& list, Write write) {
  Json array = Json::array();
  for (const auto& item : list) array.push_back(write(item));
  return array;
}

Json textOrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json intervalToJson(const QuillvaneAutotrackingSummaryInterval& interval) {
  Json json = Json::object();
  json["startAt"] = instantText(interval.startAt);
  json["endAt"] = instantText(interval.endAt);
  return json;
}

Json constituentToJson(const QuillvaneAutotrackingReviewConstituent& c) {
  Json json = Json::object();
  json["id"] = c.id;
  json["startAt"] = instantText(c.startAt);
  json["endAt"] = instantText(c.endAt);
  json["displayTitle"] = c.displayTitle;
  json["displayApp"] = c.displayApp;
  json["visualGroupId"] = c.visualGroupId;
  json["titleHidden"] = c.titleHidden;
  json["privacyProtected"] = c.privacyProtected;
  json["representativeFrameEvidenceId"] = textOrNull(c.representativeFrameEvidenceId);
  json["representativeFrameReferenceId"] = textOrNull(c.representativeFrameReferenceId);
  return json;
}

Json coverageToJson(const tracking::ReviewSourceCoverage& coverage) {
  Json json = Json::object();
  json["sourceEventStartId"] = coverage.sourceEventStartId();
  json["startAt"] = instantText(coverage.startAt());
  json["endAt"] = instantText(coverage.endAt());
  return json;
}

Json projectionDiagnosticsToJson(const QuillvaneAutotrackingProjectionDiagnostics& d) {
  Json json = Json::object();
  json["tuning"] = d.tuning;
  Json identity = Json::object();
  identity["identityVersion"] = d.identity.identityVersion;
  identity["identityDigest"] = d.identity.identityDigest;
  identity["canonicalJson"] = d.identity.canonicalJson;
  json["identity"] = std::move(identity);
  json["disposition"] = std::string(nameOf(d.disposition));
  json["outcome"] = std::string(nameOf(d.outcome));
  json["storedIdentityVersion"] = textOrNull(d.storedIdentityVersion);
  json["storedIdentityDigest"] = textOrNull(d.storedIdentityDigest);
  return json;
}

Json materializationDiagnosticsToJson(const QuillvaneAutotrackingMaterializationDiagnostics& d) {
  Json json = Json::object();
  json["producerMode"] = d.producerMode;
  json["windowFrom"] = instantText(d.windowFrom);
  json["windowTo"] = instantText(d.windowTo);
  Json phases = Json::array();
  for (const auto& phase : d.phases) phases.push_back(phase.first);
  json["phases"] = std::move(phases);
  Json counts = Json::object();
  for (const auto& [name, value] : d.counts) counts[name] = value;
  json["counts"] = std::move(counts);
  return json;
}

Json freshnessToJson(const std::optional<QuillvaneAutotrackingProjectionFreshness>& f) {
  if (!f) return nullptr;
  Json freshness = Json::object();
  freshness["requestedFrom"] = instantText(f->requestedFrom);
  freshness["requestedTo"] = instantText(f->requestedTo);
  freshness["asOf"] = instantText(f->asOf);
  freshness["projectedThrough"] = instantText(f->projectedThrough);
  freshness["evaluatedAt"] = instantText(f->evaluatedAt);
  return freshness;
}

// The members review and summary snapshots share.
template <class Snapshot>
void addCountedTime(Json& json, const Snapshot& s) {
  json["materializationDiagnostics"] =
      s.materializationDiagnostics ? materializationDiagnosticsToJson(*s.materializationDiagnostics) : Json(nullptr);
  json["unplacedCountTimeOnlyCount"] = s.unplacedCountTimeOnlyCount;
  json["unplacedCountTimeOnlyIntervals"] = listOf(s.unplacedCountTimeOnlyIntervals, intervalToJson);
  json["countedBreakIntervals"] = listOf(s.countedBreakIntervals, intervalToJson);
}

}  // namespace

Json reviewDraftToJson(const QuillvaneAutotrackingReviewDraft& draft) {
  Json json = Json::object();
  json["draft"] = tracking::draftToJson(draft.draft);
  json["constituents"] = listOf(draft.constituents, constituentToJson);
  json["sourceCoverage"] = listOf(draft.sourceCoverage, coverageToJson);
  return json;
}

Json reviewSnapshotToJson(const QuillvaneAutotrackingReviewSnapshot& s) {
  Json json = Json::object();
  json["sessions"] = listOf(s.sessions, tracking::sessionToJson);
  json["drafts"] = listOf(s.drafts, tracking::draftToJson);
  json["evidence"] = listOf(s.evidence, tracking::evidenceToJson);
  json["reviewDrafts"] = listOf(s.reviewDrafts, reviewDraftToJson);
  json["freshness"] = freshnessToJson(s.freshness);
  json["projectionDiagnostics"] = projectionDiagnosticsToJson(s.projectionDiagnostics);
  addCountedTime(json, s);
  return json;
}

Json summarySnapshotToJson(const QuillvaneAutotrackingSummarySnapshot& s) {
  Json json = Json::object();
  json["suggestions"] = listOf(s.suggestions, [](const QuillvaneAutotrackingSummarySuggestion& suggestion) {
    Json item = Json::object();
    item["id"] = suggestion.id;
    item["startAt"] = instantText(suggestion.startAt);
    item["endAt"] = instantText(suggestion.endAt);
    item["sourceCoverage"] = listOf(suggestion.sourceCoverage, coverageToJson);
    return item;
  });
  json["idleIntervals"] = listOf(s.idleIntervals, intervalToJson);
  json["freshness"] = freshnessToJson(s.freshness);
  addCountedTime(json, s);
  return json;
}

Json representativeFrameToJson(const QuillvaneAutotrackingRepresentativeFrame& frame) {
  Json json = Json::object();
  bool available = frame.status == QuillvaneAutotrackingRepresentativeFrameStatus::available;
  json["status"] = available ? "available" : "unavailable";
  if (available) {
    json["capturedAt"] = instantText(frame.capturedAt);
    json["width"] = frame.width;
    json["height"] = frame.height;
    json["byteCount"] = frame.bytes.size();
  }
  return json;
}

}  // namespace qv::autotracking
