#include "tracking_pipeline/projection/projection_json.h"

#include <algorithm>

#include "base/text/utf16_order.h"
#include "tracking_contracts/white_space.h"
#include "tracking_pipeline/projection/projection_text.h"

namespace qv::tracking {

using namespace projection;
namespace {

template <NamedEnum E>
E enumOr(const Json& json, std::string_view key, E absentValue) {
  return optionalEnum<E>(json, key).value_or(absentValue);
}

// A JSON-valued text as a nested value; text that is not JSON stays text.
Json embedded(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? Json(text) : parsed;
}

}  // namespace

RawActivityEvent rawActivityEventFromJson(const Json& json) {
  requireObject(json, "raw activity event");
  RawActivityEvent e;
  e.eventId = requireText(json, "eventId");
  e.collectorKey = optionalText(json, "collectorKey").value_or("");
  e.collectorSequence = optionalTruncatedInteger(json, "collectorSequence").value_or(0);
  e.bootSessionId = optionalText(json, "bootSessionId").value_or("");
  e.observedAt = requireInstant(json, "observedAt");
  e.recordedAt = optionalInstant(json, "recordedAt").value_or(e.observedAt);
  e.normalizationRulesetVersion = optionalText(json, "normalizationRulesetVersion").value_or("normalization.v2");
  e.eventType = requireEnum<CollectorEventType>(json, "eventType");
  e.subjectAppId = optionalText(json, "subjectAppId");
  e.subjectAppNameRaw = optionalText(json, "subjectAppNameRaw");
  e.subjectWindowIdRaw = optionalText(json, "subjectWindowIdRaw");
  e.subjectWindowTitleRaw = optionalText(json, "subjectWindowTitleRaw");
  e.subjectUrlRaw = optionalText(json, "subjectUrlRaw");
  e.workspaceIdRaw = optionalText(json, "workspaceIdRaw");
  e.isIdle = boolOr(json, "isIdle", false);
  e.isLocked = boolOr(json, "isLocked", false);
  e.isFullscreen = boolOr(json, "isFullscreen", false);
  e.authoritativeLockState = optionalBool(json, "authoritativeLockState");
  e.lifecycleOrder = optionalTruncatedInteger(json, "lifecycleOrder");
  e.isSystemWindow = boolOr(json, "isSystemWindow", false);
  e.isPrivateMatch = boolOr(json, "isPrivateMatch", false);
  e.isExcludedMatch = boolOr(json, "isExcludedMatch", false);
  e.suggestionPolicy = enumOr(json, "suggestionPolicy", SuggestionPolicy::normal);
  e.redactionPolicyApplied = enumOr(json, "redactionPolicyApplied", RedactionPolicyApplied::none);
  if (const Json* actions = presentMember(json, "matchedPrivacyActions")) {
    if (!actions->is_array()) throw TypeError("matchedPrivacyActions must be a list");
    for (const Json& action : *actions) {
      if (!action.is_string()) throw TypeError("matchedPrivacyActions must hold texts");
      e.matchedPrivacyActions.insert(parseEnumName<PrivacyRuleAction>(action.get<std::string>()));
    }
  }
  e.normalizedSubjectFingerprint = optionalText(json, "normalizedSubjectFingerprint");
  e.payloadJson = optionalText(json, "payloadJson");
  return e;
}

CorrectionRecord correctionRecordFromJson(const Json& json) {
  requireObject(json, "correction");
  CorrectionRecord c;
  c.correctionId = requireText(json, "correctionId");
  c.createdAt = requireInstant(json, "createdAt");
  const Json* target = presentMember(json, "target");
  c.target = CorrectionTarget::fromJson(target ? *target : Json::object());
  c.workObject = optionalText(json, "workObject").value_or("");
  c.type = requireEnum<CorrectionType>(json, "type");
  c.status = enumOr(json, "status", CorrectionStatus::active);
  c.provenance = enumOr(json, "provenance", CorrectionProvenance::manual);
  return c;
}

DayJournal readDayJournal(std::string_view text) {
  DayJournal journal;
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    std::size_t number = 0;
    for (std::size_t from = 0; from <= text.size(); ++number) {
      std::size_t end = std::min(text.find('\n', from), text.size());
      std::string_view line = trimWhiteSpace(text.substr(from, end - from));
      from = end + 1;
      if (line.empty()) continue;
      Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (event.is_discarded()) throw FormatError("Line " + std::to_string(number + 1) + " is not JSON.");
      journal.events.push_back(rawActivityEventFromJson(event));
    }
    return journal;
  }
  const Json* events = &document;
  if (document.is_object()) {
    events = presentMember(document, "events");
    if (!events) throw FormatError("The journal has no events.");
    if (const Json* corrections = presentMember(document, "corrections")) {
      if (!corrections->is_array()) throw TypeError("corrections must be a list");
      for (const Json& correction : *corrections) journal.corrections.push_back(correctionRecordFromJson(correction));
    }
    journal.asOf = optionalInstant(document, "asOf");
  }
  if (!events->is_array()) throw FormatError("The journal's events must be a list.");
  for (const Json& event : *events) journal.events.push_back(rawActivityEventFromJson(event));
  return journal;
}

Json spanToJson(const RawActivitySpan& s) {
  Json json = Json::object();
  json["spanId"] = s.spanId;
  json["sourceEventStartId"] = s.sourceEventStartId;
  json["sourceEventEndId"] = s.sourceEventEndId;
  json["startAt"] = instantText(s.startAt);
  json["endAt"] = instantText(s.endAt);
  json["projectionRulesetVersion"] = s.projectionRulesetVersion;
  json["durationSeconds"] = s.durationSeconds;
  json["appId"] = jsonTextOrNull(s.appId);
  json["appNameDisplay"] = jsonTextOrNull(s.appNameDisplay);
  json["windowTitleLocal"] = jsonTextOrNull(s.windowTitleLocal);
  json["urlLocal"] = jsonTextOrNull(s.urlLocal);
  json["workspaceId"] = jsonTextOrNull(s.workspaceId);
  json["activityKind"] = nameOf(s.activityKind);
  json["suggestionPolicy"] = nameOf(s.suggestionPolicy);
  json["redactionPolicyApplied"] = nameOf(s.redactionPolicyApplied);
  json["matchedPrivacyActions"] = actionNamesToJson(s.matchedPrivacyActions);
  json["normalizedSubjectFingerprint"] = jsonTextOrNull(s.normalizedSubjectFingerprint);
  json["supportingEvidenceTypes"] = Json(sortedTexts(s.supportingEvidenceTypes));
  json["confidenceScore"] = s.confidenceScore;
  return json;
}

Json sessionToJson(const DerivedActivitySession& s) {
  Json json = Json::object();
  json["sessionId"] = s.sessionId;
  json["startAt"] = instantText(s.startAt);
  json["endAt"] = instantText(s.endAt);
  json["durationSeconds"] = s.durationSeconds;
  json["sessionType"] = s.sessionType;
  json["projectHint"] = jsonTextOrNull(s.projectHint);
  json["taskHint"] = jsonTextOrNull(s.taskHint);
  json["topicHint"] = jsonTextOrNull(s.topicHint);
  json["primaryAppId"] = jsonTextOrNull(s.primaryAppId);
  json["supportingEvidenceSummary"] = jsonTextOrNull(s.supportingEvidenceSummary);
  json["confidenceScore"] = s.confidenceScore;
  json["boundaryReasonStart"] = s.boundaryReasonStart;
  json["boundaryReasonEnd"] = s.boundaryReasonEnd;
  json["mergeStrategy"] = s.mergeStrategy;
  json["reviewState"] = s.reviewState;
  json["sourceSpanIds"] = s.sourceSpanIds;
  json["provenance"] = embedded(s.provenanceJson);
  return json;
}

Json draftToJson(const FinalTimeEntryDraft& d) {
  Json json = Json::object();
  json["entryId"] = d.entryId;
  json["sessionId"] = d.sessionId;
  json["workspaceId"] = jsonTextOrNull(d.workspaceId);
  json["projectId"] = jsonTextOrNull(d.projectId);
  json["taskId"] = jsonTextOrNull(d.taskId);
  json["taskKey"] = jsonTextOrNull(d.taskKey);
  json["description"] = d.description;
  json["startAt"] = instantText(d.startAt);
  json["endAt"] = instantText(d.endAt);
  json["durationSeconds"] = d.durationSeconds;
  json["status"] = nameOf(d.status);
  json["sourceConfidence"] = d.sourceConfidence;
  json["anomalyFlags"] = Json(sortedTexts(d.anomalyFlags));
  json["localProvenance"] = embedded(d.localProvenance);
  return json;
}

Json evidenceToJson(const EvidenceRecord& e) {
  Json json = Json::object();
  json["evidenceId"] = e.evidenceId;
  json["observedAt"] = instantText(e.observedAt);
  json["sourceKind"] = nameOf(e.sourceKind);
  json["sourceKey"] = e.sourceKey;
  json["subjectRef"] = e.subjectRef;
  json["evidenceType"] = nameOf(e.evidenceType);
  json["value"] = embedded(e.valueJson);
  json["confidenceScore"] = e.confidenceScore;
  json["privacyScope"] = nameOf(e.privacyScope);
  json["provenance"] = embedded(e.provenanceJson);
  return json;
}

}  // namespace qv::tracking
