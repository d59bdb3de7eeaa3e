#include "quillvane/services/autotracking/review/contribution_documents.h"

#include <utility>

#include "quillvane/services/autotracking/review/review_json.h"
#include "tracking_contracts/json_integer.h"

namespace qv::autotracking {

using namespace review_json;

namespace {

constexpr std::int64_t kWrittenVersion = 3;

Json windowArray(const std::vector<AutotrackingContributionSourceWindow>& windows) {
  Json array = Json::array();
  for (const auto& window : windows) array.push_back(window.toJson());
  return array;
}

std::vector<AutotrackingContributionSourceWindow> windowList(const Json& json, std::string_view key) {
  std::vector<AutotrackingContributionSourceWindow> windows;
  const Json* array = arrayMember(json, key);
  if (array == nullptr) return windows;
  for (const Json& item : *array) {
    windows.push_back(AutotrackingContributionSourceWindow::fromJson(tracking::requireObject(item, key)));
  }
  return windows;
}

void requireSupportedVersion(const Json& json) {
  const Json* version = tracking::presentMember(json, "version");
  bool supported = version != nullptr && version->is_number_integer() && version->get<std::int64_t>() >= 1 &&
                   version->get<std::int64_t>() <= kWrittenVersion;
  if (!supported) throw tracking::FormatError("Unsupported contribution operation.");
}

std::optional<AutotrackingStoredSuggestion> splitSourceIfObject(const Json& json) {
  const Json* value = tracking::presentMember(json, "splitSource");
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return AutotrackingStoredSuggestion::fromJson(*value);
}

}  // namespace

Json AutotrackingContributionSourceWindow::toJson() const {
  Json json = Json::object();
  json["startAt"] = reviewInstantText(startAt);
  json["endAt"] = reviewInstantText(endAt);
  return json;
}

AutotrackingContributionSourceWindow AutotrackingContributionSourceWindow::fromJson(const Json& json) {
  return {.startAt = tracking::requireInstant(json, "startAt"), .endAt = tracking::requireInstant(json, "endAt")};
}

Json AutotrackingContributionOperation::toJson() const {
  Json json = Json::object();
  json["version"] = kWrittenVersion;
  json["operationId"] = operationId;
  json["kind"] = std::string(tracking::enumName(kind));
  json["sourceSuggestionIds"] = textArray(sourceSuggestionIds);
  json["resultSuggestionIds"] = textArray(resultSuggestionIds);
  json["sourceStartAt"] = reviewInstantText(sourceStartAt);
  json["sourceEndAt"] = reviewInstantText(sourceEndAt);
  json["sourceWindows"] = windowArray(sourceWindows);
  json["resultWindows"] = windowArray(resultWindows);
  tracking::putIfPresent(json, "reviewInterpretation", reviewInterpretation);
  if (splitSource) json["splitSource"] = splitSource->toJson();
  if (!sourceCoverage.empty()) json["sourceCoverage"] = encodeAutotrackingCapturedCoverage(sourceCoverage);
  if (!sourceOperationIds.empty()) json["sourceOperationIds"] = textArray(sourceOperationIds);
  return json;
}

AutotrackingContributionOperation AutotrackingContributionOperation::fromJson(const Json& input) {
  const Json& json = tracking::requireObject(input, "operation");
  requireSupportedVersion(json);
  return {
      .operationId = tracking::requireText(json, "operationId"),
      .kind = tracking::requireEnum<AutotrackingContributionOperationKind>(json, "kind"),
      .sourceSuggestionIds = textList(json, "sourceSuggestionIds", true),
      .resultSuggestionIds = textList(json, "resultSuggestionIds", true),
      .sourceStartAt = tracking::requireInstant(json, "sourceStartAt"),
      .sourceEndAt = tracking::requireInstant(json, "sourceEndAt"),
      .sourceWindows = windowList(json, "sourceWindows"),
      .resultWindows = windowList(json, "resultWindows"),
      .reviewInterpretation = tracking::optionalText(json, "reviewInterpretation"),
      .splitSource = splitSourceIfObject(json),
      .sourceCoverage = decodeAutotrackingCapturedCoverage(tracking::presentMember(json, "sourceCoverage")),
      .sourceOperationIds = textList(json, "sourceOperationIds", false),
  };
}

Json AutotrackingStoredActivityCuration::toJson() const {
  Json json = Json::object();
  json["correctionId"] = correctionId;
  json["suggestionId"] = suggestionId;
  json["sessionId"] = sessionId;
  json["constituentId"] = constituentId;
  json["operationId"] = operationId;
  json["durationMicros"] = duration.count();
  json["sourceStartAt"] = reviewInstantText(sourceStartAt);
  json["sourceEndAt"] = reviewInstantText(sourceEndAt);
  json["destinationLabel"] = optionalValue(destinationLabel);
  return json;
}

AutotrackingStoredActivityCuration AutotrackingStoredActivityCuration::fromJson(const Json& input) {
  const Json& json = tracking::requireObject(input, "curation");
  return {
      .correctionId = tracking::requireText(json, "correctionId"),
      .suggestionId = tracking::requireText(json, "suggestionId"),
      .sessionId = tracking::requireText(json, "sessionId"),
      .constituentId = tracking::requireText(json, "constituentId"),
      .operationId = tracking::requireText(json, "operationId"),
      .duration = Duration(tracking::requireJsonIntegerMember(json, "durationMicros")),
      .sourceStartAt = tracking::requireInstant(json, "sourceStartAt"),
      .sourceEndAt = tracking::requireInstant(json, "sourceEndAt"),
      .destinationLabel = tracking::optionalText(json, "destinationLabel"),
  };
}

}  // namespace qv::autotracking
