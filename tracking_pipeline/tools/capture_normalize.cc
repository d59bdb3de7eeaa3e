// capture_normalize: runs collector event envelopes through normalization
// under a capture policy file and prints the raw events as JSON lines.
//
//   capture_normalize --policy=FILE [--collector=KEY] [--recorded-at=ISO8601] ENVELOPES.jsonl
//
// One envelope per input line (blank lines are skipped). The collector key
// defaults to the first envelope's; "recorded at" to the current time.
// Exit status 0 on success, 1 when the policy or an envelope cannot be read
// or normalization refuses the input, 2 on usage errors.
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/time/iso8601.h"
#include "tracking_contracts/capture_policy_file.h"
#include "tracking_pipeline/tracking_pipeline.h"

namespace {

using namespace qv::tracking;

int usage() {
  std::cerr << "usage: capture_normalize --policy=FILE [--collector=KEY] [--recorded-at=ISO8601] ENVELOPES.jsonl\n";
  return 2;
}

std::optional<std::string> optionValue(std::string_view argument, std::string_view name) {
  if (!argument.starts_with(name)) return std::nullopt;
  return std::string(argument.substr(name.size()));
}

Json eventToJson(const RawActivityEvent& e) {
  Json json = Json::object();
  json["eventId"] = e.eventId;
  json["collectorKey"] = e.collectorKey;
  json["collectorSequence"] = e.collectorSequence;
  json["bootSessionId"] = e.bootSessionId;
  json["observedAt"] = instantText(e.observedAt);
  json["recordedAt"] = instantText(e.recordedAt);
  json["normalizationRulesetVersion"] = e.normalizationRulesetVersion;
  json["eventType"] = std::string(enumName(e.eventType));
  putIfPresent(json, "subjectAppId", e.subjectAppId);
  putIfPresent(json, "subjectAppNameRaw", e.subjectAppNameRaw);
  putIfPresent(json, "subjectWindowIdRaw", e.subjectWindowIdRaw);
  putIfPresent(json, "subjectWindowTitleRaw", e.subjectWindowTitleRaw);
  putIfPresent(json, "subjectUrlRaw", e.subjectUrlRaw);
  putIfPresent(json, "workspaceIdRaw", e.workspaceIdRaw);
  json["isIdle"] = e.isIdle;
  json["isLocked"] = e.isLocked;
  json["isFullscreen"] = e.isFullscreen;
  putIfPresent(json, "authoritativeLockState", e.authoritativeLockState);
  putIfPresent(json, "lifecycleOrder", e.lifecycleOrder);
  json["isSystemWindow"] = e.isSystemWindow;
  json["isPrivateMatch"] = e.isPrivateMatch;
  json["isExcludedMatch"] = e.isExcludedMatch;
  json["suggestionPolicy"] = std::string(enumName(e.suggestionPolicy));
  json["redactionPolicyApplied"] = std::string(enumName(e.redactionPolicyApplied));
  Json actions = Json::array();
  for (PrivacyRuleAction action : e.matchedPrivacyActions) actions.push_back(std::string(enumName(action)));
  json["matchedPrivacyActions"] = std::move(actions);
  putIfPresent(json, "normalizedSubjectFingerprint", e.normalizedSubjectFingerprint);
  putIfPresent(json, "payloadJson", e.payloadJson);
  return json;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> policyFile;
  std::optional<std::string> collectorKey;
  std::optional<std::string> recordedAtText;
  std::optional<std::string> envelopesFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (auto value = optionValue(argument, "--policy=")) {
      policyFile = value;
    } else if (auto value = optionValue(argument, "--collector=")) {
      collectorKey = value;
    } else if (auto value = optionValue(argument, "--recorded-at=")) {
      recordedAtText = value;
    } else if (argument.starts_with("--") || envelopesFile) {
      return usage();
    } else {
      envelopesFile = std::string(argument);
    }
  }
  if (!policyFile || !envelopesFile) return usage();

  qv::Instant recordedAt = qv::SystemClock::instance().now();
  try {
    if (recordedAtText) recordedAt = qv::parseIso8601(*recordedAtText);
  } catch (const std::exception& error) {
    std::cerr << "capture_normalize: " << error.what() << "\n";
    return 2;
  }

  CaptureAgentPolicySnapshotLoadResult loaded = CaptureAgentPolicySnapshotLoader::load(*policyFile);
  if (!loaded.snapshot) {
    std::cerr << "capture_normalize: policy " << enumName(*loaded.failure) << ": " << loaded.detail << "\n";
    return 1;
  }

  std::ifstream input(*envelopesFile);
  if (!input) {
    std::cerr << "capture_normalize: cannot open " << *envelopesFile << "\n";
    return 1;
  }
  std::vector<CollectorEventEnvelope> envelopes;
  std::string line;
  for (int number = 1; std::getline(input, line); ++number) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      envelopes.push_back(CollectorEventEnvelope::fromJson(Json::parse(line)));
    } catch (const std::exception& error) {
      std::cerr << "capture_normalize: line " << number << ": " << error.what() << "\n";
      return 1;
    }
  }

  CollectorMetadata metadata;
  metadata.identity.collectorKey = collectorKey     ? *collectorKey
                                   : envelopes.empty() ? std::string()
                                                       : envelopes.front().collectorKey;
  try {
    std::vector<RawActivityEvent> events = TrackingPipeline().normalizeEnvelopes(
        envelopes, metadata, [recordedAt] { return recordedAt; }, loaded.snapshot->toNormalizationPolicy());
    for (const RawActivityEvent& event : events) std::cout << eventToJson(event).dump() << "\n";
  } catch (const std::exception& error) {
    std::cerr << "capture_normalize: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
