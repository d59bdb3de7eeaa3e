#include "quillvane/services/autotracking/review/review_documents.h"

#include <utility>

#include "base/time/iso8601.h"
#include "quillvane/services/autotracking/review/review_json.h"
#include "tracking_contracts/json_integer.h"

namespace qv::autotracking {

using tracking::FormatError;
using tracking::TypeError;

std::string reviewInstantText(Instant at) { return formatIso8601Utc(at); }

std::string encodeReviewJson(const Json& document) {
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json parseReviewJson(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    throw FormatError(std::string("A review document is not valid JSON: ") + error.what());
  }
}

// --- Shared member readers

namespace review_json {

const Json* arrayMember(const Json& object, std::string_view key) {
  const Json* value = tracking::presentMember(object, key);
  if (value != nullptr && !value->is_array()) throw TypeError(std::string(key) + " must be an array");
  return value;
}

std::optional<Instant> instantIfText(const Json& object, std::string_view key) {
  const Json* value = tracking::presentMember(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return tracking::requireInstant(object, key);
}

std::vector<std::string> textList(const Json& object, std::string_view key, bool required) {
  const Json* array = arrayMember(object, key);
  if (array == nullptr) {
    if (required) throw TypeError(std::string(key) + " must be an array");
    return {};
  }
  std::vector<std::string> texts;
  for (const Json& item : *array) {
    if (!item.is_string()) throw TypeError(std::string(key) + " must hold strings");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

Json textArray(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

Json optionalValue(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace review_json

namespace {

using namespace review_json;

Json optionalFlag(const std::optional<bool>& flag) { return flag ? Json(*flag) : Json(nullptr); }

std::vector<Instant> instantList(const Json& object, std::string_view key) {
  const Json* array = arrayMember(object, key);
  std::vector<Instant> instants;
  if (array == nullptr) return instants;
  for (const Json& item : *array) {
    Json holder = Json::object();
    holder[std::string(key)] = item;
    instants.push_back(tracking::requireInstant(holder, key));
  }
  return instants;
}

Json instantArray(const std::vector<Instant>& instants) {
  Json array = Json::array();
  for (Instant at : instants) array.push_back(reviewInstantText(at));
  return array;
}

template <class T>
std::vector<T> objectList(const Json& object, std::string_view key) {
  const Json* array = arrayMember(object, key);
  std::vector<T> values;
  if (array == nullptr) return values;
  for (const Json& item : *array) values.push_back(T::fromJson(tracking::requireObject(item, key)));
  return values;
}

template <class T>
Json objectArray(const std::vector<T>& values) {
  Json array = Json::array();
  for (const T& value : values) array.push_back(value.toJson());
  return array;
}

}  // namespace

// --- Captured coverage

Json encodeAutotrackingCapturedCoverage(const CapturedCoverage& coverage) {
  Json array = Json::array();
  for (const ReviewSourceCoverage& item : coverage) {
    Json object = Json::object();
    object["sourceEventStartId"] = item.sourceEventStartId();
    object["startAt"] = reviewInstantText(item.startAt());
    object["endAt"] = reviewInstantText(item.endAt());
    array.push_back(std::move(object));
  }
  return array;
}

CapturedCoverage decodeAutotrackingCapturedCoverage(const Json* value) {
  CapturedCoverage coverage;
  if (value == nullptr || value->is_null()) return coverage;
  if (!value->is_array()) throw TypeError("sourceCoverage must be an array");
  for (const Json& item : *value) {
    tracking::requireObject(item, "sourceCoverage item");
    std::string id = tracking::requireText(item, "sourceEventStartId");
    Instant start = tracking::requireInstant(item, "startAt");
    Instant end = tracking::requireInstant(item, "endAt");
    coverage.emplace_back(std::move(id), start, end);
  }
  return coverage;
}

CapturedCoverage validateAutotrackingCapturedCoverage(const CapturedCoverage& coverage, Instant start, Instant end) {
  for (const ReviewSourceCoverage& item : coverage) {
    bool inside = !item.sourceEventStartId().empty() && start <= item.startAt() && item.startAt() < item.endAt() &&
                  item.endAt() <= end;
    if (!inside) throw FormatError("Captured coverage must belong to its source draft.");
  }
  return coverage;
}

CapturedCoverage clipAutotrackingCapturedCoverage(const CapturedCoverage& coverage, Instant start, Instant end) {
  CapturedCoverage clipped;
  for (const ReviewSourceCoverage& item : coverage) {
    if (item.startAt() >= end || item.endAt() <= start) continue;
    clipped.emplace_back(item.sourceEventStartId(), std::max(item.startAt(), start), std::min(item.endAt(), end));
  }
  return clipped;
}

// --- Decision coverage

Json AutotrackingSourceDecisionCoverage::toJson() const {
  Json json = Json::object();
  json["sourceSuggestionId"] = sourceSuggestionId;
  json["sourceSessionId"] = sourceSessionId;
  json["startAt"] = reviewInstantText(startAt);
  json["endAt"] = reviewInstantText(endAt);
  if (!sourceSpanIds.empty()) json["sourceSpanIds"] = textArray(sourceSpanIds);
  tracking::putIfPresent(json, "sourceEventStartId", sourceEventStartId);
  return json;
}

AutotrackingSourceDecisionCoverage AutotrackingSourceDecisionCoverage::fromJson(const Json& json) {
  AutotrackingSourceDecisionCoverage item{
      .sourceSuggestionId = tracking::requireText(json, "sourceSuggestionId"),
      .sourceSessionId = tracking::requireText(json, "sourceSessionId"),
      .startAt = tracking::requireInstant(json, "startAt"),
      .endAt = tracking::requireInstant(json, "endAt"),
      .sourceSpanIds = textList(json, "sourceSpanIds", false),
      .sourceEventStartId = tracking::optionalText(json, "sourceEventStartId"),
  };
  // Older documents copied the session's span ids into every item that
  // names its event; the event alone identifies such an item, and keeping
  // the copies held a long session's day in gigabytes.
  if (item.sourceEventStartId) item.sourceSpanIds.clear();
  return item;
}

// --- Constituent

Json AutotrackingReviewConstituent::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["startAt"] = reviewInstantText(startAt);
  json["endAt"] = reviewInstantText(endAt);
  json["displayTitle"] = displayTitle;
  json["displayApp"] = displayApp;
  json["visualGroupId"] = visualGroupId;
  json["titleHidden"] = titleHidden;
  json["privacyProtected"] = privacyProtected;
  json["representativeFrameEvidenceId"] = optionalValue(representativeFrameEvidenceId);
  json["representativeFrameReferenceId"] = optionalValue(representativeFrameReferenceId);
  return json;
}

AutotrackingReviewConstituent AutotrackingReviewConstituent::fromJson(const Json& json) {
  return {
      .id = tracking::requireText(json, "id"),
      .startAt = tracking::requireInstant(json, "startAt"),
      .endAt = tracking::requireInstant(json, "endAt"),
      .displayTitle = tracking::requireText(json, "displayTitle"),
      .displayApp = tracking::requireText(json, "displayApp"),
      .visualGroupId = tracking::requireText(json, "visualGroupId"),
      .titleHidden = tracking::boolOr(json, "titleHidden", false),
      .privacyProtected = tracking::boolOr(json, "privacyProtected", false),
      .representativeFrameEvidenceId = tracking::optionalText(json, "representativeFrameEvidenceId"),
      .representativeFrameReferenceId = tracking::optionalText(json, "representativeFrameReferenceId"),
  };
}

// --- Absorbed provenance

Json AutotrackingAbsorbedSuggestionProvenance::toJson() const {
  Json json = Json::object();
  if (!sourceCoverage.empty()) json["sourceCoverage"] = encodeAutotrackingCapturedCoverage(sourceCoverage);
  json["suggestionId"] = suggestionId;
  json["sourceSessionId"] = sourceSessionId;
  json["sourceStartAt"] = reviewInstantText(sourceStartAt);
  json["sourceEndAt"] = reviewInstantText(sourceEndAt);
  json["localProvenance"] = localProvenance;
  json["coveredStartAt"] = coveredStartAt ? Json(reviewInstantText(*coveredStartAt)) : Json(nullptr);
  json["coveredEndAt"] = coveredEndAt ? Json(reviewInstantText(*coveredEndAt)) : Json(nullptr);
  json["boundaries"] = instantArray(boundaries);
  json["constituents"] = objectArray(constituents);
  return json;
}

AutotrackingAbsorbedSuggestionProvenance AutotrackingAbsorbedSuggestionProvenance::fromJson(const Json& json) {
  return {
      .sourceCoverage = decodeAutotrackingCapturedCoverage(tracking::presentMember(json, "sourceCoverage")),
      .suggestionId = tracking::requireText(json, "suggestionId"),
      .sourceSessionId = tracking::requireText(json, "sourceSessionId"),
      .sourceStartAt = tracking::requireInstant(json, "sourceStartAt"),
      .sourceEndAt = tracking::requireInstant(json, "sourceEndAt"),
      .localProvenance = tracking::requireText(json, "localProvenance"),
      .coveredStartAt = instantIfText(json, "coveredStartAt"),
      .coveredEndAt = instantIfText(json, "coveredEndAt"),
      .boundaries = instantList(json, "boundaries"),
      .constituents = objectList<AutotrackingReviewConstituent>(json, "constituents"),
  };
}

// --- Resolved billing and pending mapping

Json AutotrackingResolvedBilling::toJson() const {
  Json json = Json::object();
  json["isBillable"] = optionalFlag(isBillable);
  return json;
}

AutotrackingResolvedBilling AutotrackingResolvedBilling::fromJson(const Json& json) {
  return {.isBillable = tracking::optionalBool(json, "isBillable")};
}

AutotrackingPendingMapping AutotrackingPendingMapping::copyWith(std::optional<std::string> newTitle,
                                                                std::optional<Duration> newStartNudge,
                                                                std::optional<Duration> newEndNudge) const {
  AutotrackingPendingMapping copy = *this;
  if (newTitle) copy.title = std::move(*newTitle);
  if (newStartNudge) copy.startNudge = *newStartNudge;
  if (newEndNudge) copy.endNudge = *newEndNudge;
  return copy;
}

const char* reviewDecisionStateName(AutotrackingReviewDecisionState state) {
  switch (state) {
    case AutotrackingReviewDecisionState::pending:
      return "pending";
    case AutotrackingReviewDecisionState::dismissed:
      return "dismissed";
    case AutotrackingReviewDecisionState::prepared:
      return "prepared";
    case AutotrackingReviewDecisionState::accepted:
      return "accepted";
  }
  return "pending";
}

// --- Stored suggestion

AutotrackingStoredSuggestion::AutotrackingStoredSuggestion(Fields fields) : f_(std::move(fields)) {
  if (!f_.sourceLineageSessionId) f_.sourceLineageSessionId = f_.sourceSessionId;
  if (!f_.sourceLineageStartAt) f_.sourceLineageStartAt = f_.sourceStartAt;
  if (f_.acceptanceUndo && !f_.acceptanceUndo->is_object()) throw TypeError("acceptanceUndo must be an object");
}

AutotrackingStoredSuggestion AutotrackingStoredSuggestion::copyWith(Changes c) const {
  Fields f = f_;
  auto take = [](auto& field, auto& change) {
    if (change) field = std::move(*change);
  };
  take(f.absorbedProvenance, c.absorbedProvenance);
  take(f.acceptanceUndo, c.acceptanceUndo);
  take(f.accepted, c.accepted);
  take(f.boundaries, c.boundaries);
  take(f.confidence, c.confidence);
  take(f.constituents, c.constituents);
  take(f.detachedEvidenceIds, c.detachedEvidenceIds);
  take(f.dismissed, c.dismissed);
  take(f.epochId, c.epochId);
  take(f.isRunning, c.isRunning);
  take(f.localProvenance, c.localProvenance);
  take(f.mappingSaved, c.mappingSaved);
  take(f.pending, c.pending);
  take(f.resolvedBilling, c.resolvedBilling);
  take(f.reviewInterpretation, c.reviewInterpretation);
  take(f.reviewOwnershipKey, c.reviewOwnershipKey);
  take(f.runningOwner, c.runningOwner);
  take(f.sourceCoverage, c.sourceCoverage);
  take(f.sourceDecisionCoverage, c.sourceDecisionCoverage);
  take(f.sourceEndAt, c.sourceEndAt);
  take(f.sourceSessionId, c.sourceSessionId);
  return AutotrackingStoredSuggestion(std::move(f));
}

AutotrackingReviewDecisionState AutotrackingStoredSuggestion::state() const {
  if (f_.accepted) return AutotrackingReviewDecisionState::accepted;
  if (f_.epochId) return AutotrackingReviewDecisionState::prepared;
  if (f_.dismissed) return AutotrackingReviewDecisionState::dismissed;
  return AutotrackingReviewDecisionState::pending;
}

Json AutotrackingStoredSuggestion::toJson() const {
  Json json = Json::object();
  json["sourceSessionId"] = f_.sourceSessionId;
  json["sourceLineageSessionId"] = *f_.sourceLineageSessionId;
  json["sourceStartAt"] = reviewInstantText(f_.sourceStartAt);
  json["sourceLineageStartAt"] = reviewInstantText(*f_.sourceLineageStartAt);
  json["sourceEndAt"] = reviewInstantText(f_.sourceEndAt);
  json["localProvenance"] = f_.localProvenance;
  json["isRunning"] = f_.isRunning;
  if (!f_.sourceCoverage.empty()) json["sourceCoverage"] = encodeAutotrackingCapturedCoverage(f_.sourceCoverage);
  tracking::putIfPresent(json, "reviewInterpretation", f_.reviewInterpretation);
  tracking::putIfPresent(json, "reviewOwnershipKey", f_.reviewOwnershipKey);
  if (f_.mappingSaved) json["mappingSaved"] = true;
  if (f_.runningOwner) json["runningOwner"] = true;
  json["title"] = f_.pending.title;
  json["body"] = f_.pending.body;
  json["project"] = optionalValue(f_.pending.project);
  json["workspaceId"] = optionalValue(f_.pending.workspaceId);
  json["isBillable"] = optionalFlag(f_.pending.isBillable);
  json["startNudgeMicros"] = f_.pending.startNudge.count();
  json["endNudgeMicros"] = f_.pending.endNudge.count();
  json["epochId"] = optionalValue(f_.epochId);
  json["accepted"] = f_.accepted;
  json["dismissed"] = f_.dismissed;
  Json detached = Json::array();
  for (const std::string& id : f_.detachedEvidenceIds) detached.push_back(id);
  json["detachedEvidenceIds"] = std::move(detached);
  json["sourceDecisionCoverage"] = objectArray(f_.sourceDecisionCoverage);
  if (f_.acceptanceUndo) json["acceptanceUndo"] = *f_.acceptanceUndo;
  if (f_.resolvedBilling) json["resolvedBilling"] = f_.resolvedBilling->toJson();
  json["boundaries"] = instantArray(f_.boundaries);
  json["constituents"] = objectArray(f_.constituents);
  json["absorbedProvenance"] = objectArray(f_.absorbedProvenance);
  json["fragmentOfSuggestionId"] = optionalValue(f_.fragmentOfSuggestionId);
  if (f_.fragmentStartAt) json["fragmentStartAt"] = reviewInstantText(*f_.fragmentStartAt);
  if (f_.fragmentEndAt) json["fragmentEndAt"] = reviewInstantText(*f_.fragmentEndAt);
  json["confidence"] = f_.confidence ? Json(*f_.confidence) : Json(nullptr);
  return json;
}

namespace {

std::optional<std::string> textOrNone(const Json& json, std::string_view key) {
  const Json* value = tracking::presentMember(json, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

DetachedEvidenceIds detachedIds(const Json& json) {
  DetachedEvidenceIds ids;
  const Json* array = arrayMember(json, "detachedEvidenceIds");
  if (array == nullptr) return ids;
  for (const Json& item : *array) {
    if (item.is_string()) ids.insert(item.get<std::string>());
  }
  return ids;
}

std::optional<Json> undoRecord(const Json& json) {
  const Json* value = tracking::presentMember(json, "acceptanceUndo");
  if (value == nullptr) return std::nullopt;
  if (!value->is_object()) throw TypeError("acceptanceUndo must be an object");
  return *value;
}

std::optional<AutotrackingResolvedBilling> billingIfObject(const Json& json) {
  const Json* value = tracking::presentMember(json, "resolvedBilling");
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return AutotrackingResolvedBilling::fromJson(*value);
}

std::optional<double> confidenceOf(const Json& json) {
  const Json* value = tracking::presentMember(json, "confidence");
  if (value == nullptr) return std::nullopt;
  if (!value->is_number()) throw TypeError("confidence must be a number or null");
  return value->get<double>();
}

Duration nudge(const Json& json, std::string_view key) {
  return Duration(tracking::optionalJsonIntegerMember(json, key).value_or(0));
}

}  // namespace

AutotrackingStoredSuggestion AutotrackingStoredSuggestion::fromJson(const Json& input) {
  const Json& json = tracking::requireObject(input, "decision");
  std::string session = tracking::requireText(json, "sourceSessionId");
  Instant start = tracking::requireInstant(json, "sourceStartAt");
  std::optional<std::string> lineageSession = textOrNone(json, "sourceLineageSessionId");
  std::optional<Instant> lineageStart = instantIfText(json, "sourceLineageStartAt");
  Fields f{
      .sourceSessionId = session,
      .sourceLineageSessionId = lineageSession ? lineageSession : session,
      .sourceStartAt = start,
      .sourceLineageStartAt = lineageStart ? lineageStart : start,
      .sourceEndAt = tracking::requireInstant(json, "sourceEndAt"),
      .localProvenance = tracking::requireText(json, "localProvenance"),
      .isRunning = tracking::boolOr(json, "isRunning", false),
      .sourceCoverage = decodeAutotrackingCapturedCoverage(tracking::presentMember(json, "sourceCoverage")),
      .reviewInterpretation = tracking::optionalText(json, "reviewInterpretation"),
      .reviewOwnershipKey = tracking::optionalText(json, "reviewOwnershipKey"),
      .mappingSaved = tracking::boolOr(json, "mappingSaved", false),
      .runningOwner = tracking::boolOr(json, "runningOwner", false),
      .pending =
          {
              .title = tracking::requireText(json, "title"),
              .body = tracking::optionalText(json, "body").value_or(""),
              .project = tracking::optionalText(json, "project"),
              .workspaceId = tracking::optionalText(json, "workspaceId"),
              .isBillable = tracking::optionalBool(json, "isBillable"),
              .startNudge = nudge(json, "startNudgeMicros"),
              .endNudge = nudge(json, "endNudgeMicros"),
          },
      .epochId = tracking::optionalText(json, "epochId"),
      .accepted = tracking::boolOr(json, "accepted", false),
      .dismissed = tracking::boolOr(json, "dismissed", false),
      .detachedEvidenceIds = detachedIds(json),
      .sourceDecisionCoverage = objectList<AutotrackingSourceDecisionCoverage>(json, "sourceDecisionCoverage"),
      .acceptanceUndo = undoRecord(json),
      .resolvedBilling = billingIfObject(json),
      .boundaries = instantList(json, "boundaries"),
      .constituents = objectList<AutotrackingReviewConstituent>(json, "constituents"),
      .absorbedProvenance = objectList<AutotrackingAbsorbedSuggestionProvenance>(json, "absorbedProvenance"),
      .fragmentOfSuggestionId = tracking::optionalText(json, "fragmentOfSuggestionId"),
      .fragmentStartAt = instantIfText(json, "fragmentStartAt"),
      .fragmentEndAt = instantIfText(json, "fragmentEndAt"),
      .confidence = confidenceOf(json),
  };
  return AutotrackingStoredSuggestion(std::move(f));
}

bool sameAutotrackingDecision(const AutotrackingStoredSuggestion& a, const AutotrackingStoredSuggestion& b) {
  return a.toJsonText() == b.toJsonText();
}

}  // namespace qv::autotracking
