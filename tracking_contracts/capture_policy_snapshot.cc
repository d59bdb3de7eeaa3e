#include "tracking_contracts/capture_policy_snapshot.h"

#include "tracking_contracts/capture_paths.h"

namespace qv::tracking {
namespace {

std::vector<PrivacyRule> rulesFromJson(const Json& json) {
  std::vector<PrivacyRule> rules;
  const Json* list = presentMember(json, "privacyRules");
  if (list == nullptr) return rules;
  if (!list->is_array()) throw TypeError("privacyRules must be a list");
  for (std::size_t index = 0; index < list->size(); ++index) {
    const Json& rule = (*list)[index];
    if (!rule.is_object()) throw TypeError("privacyRules must hold objects");
    try {
      rules.push_back(PrivacyRule::fromJson(rule));
    } catch (const InvalidRegularExpressionError& error) {
      throw InvalidRegularExpressionError(error.source(), "privacy rule " + std::to_string(index + 1) + ": " +
                                                              error.reason(),
                                          error.offset());
    }
  }
  return rules;
}

bool notNegative(std::int64_t value) { return value >= 0; }

}  // namespace

Json CaptureAgentPolicySnapshot::toJson() const {
  Json json = Json::object();
  json["snapshotVersion"] = snapshotVersion;
  json["appVersion"] = appVersion;
  json["schemaVersion"] = schemaVersion;
  json["generatedAt"] = instantText(generatedAt);
  json["expiresAt"] = instantText(expiresAt);
  json["operatingMode"] = std::string(enumName(operatingMode));
  json["captureEventDepth"] = std::string(enumName(captureEventDepth));
  Json rules = Json::array();
  for (const PrivacyRule& rule : privacyRules) rules.push_back(rule.toJson());
  json["privacyRules"] = std::move(rules);
  json["screenshotEnabled"] = screenshotEnabled;
  json["screenshotMode"] = std::string(enumName(screenshotMode));
  json["screenshotSettleDelayMs"] = screenshotSettleDelayMs;
  json["screenshotMinIntervalMs"] = screenshotMinIntervalMs;
  putIfPresent(json, "screenshotRefreshIntervalMs", screenshotRefreshIntervalMs);
  json["storageRoot"] = storageRoot;
  json["rawJournalPath"] = rawJournalPath;
  json["screenshotCacheRoot"] = screenshotCacheRoot;
  json["screenshotIndexPath"] = screenshotIndexPath;
  return json;
}

CaptureAgentPolicySnapshot CaptureAgentPolicySnapshot::fromJson(const Json& json) {
  requireObject(json, "capture policy");
  CaptureAgentPolicySnapshot s;
  s.snapshotVersion = requireText(json, "snapshotVersion");
  s.appVersion = requireText(json, "appVersion");
  s.schemaVersion = requireTruncatedInteger(json, "schemaVersion");
  s.generatedAt = requireInstant(json, "generatedAt");
  s.expiresAt = requireInstant(json, "expiresAt");
  s.operatingMode = requireEnum<OperatingMode>(json, "operatingMode");
  s.captureEventDepth = requireEnum<CaptureEventDepth>(json, "captureEventDepth");
  s.privacyRules = rulesFromJson(json);
  s.screenshotEnabled = requireBool(json, "screenshotEnabled");
  s.screenshotMode = requireEnum<ScreenshotMode>(json, "screenshotMode");
  s.screenshotSettleDelayMs = requireTruncatedInteger(json, "screenshotSettleDelayMs");
  s.screenshotMinIntervalMs = requireTruncatedInteger(json, "screenshotMinIntervalMs");
  s.screenshotRefreshIntervalMs = optionalTruncatedInteger(json, "screenshotRefreshIntervalMs");
  s.storageRoot = requireText(json, "storageRoot");
  s.rawJournalPath = requireText(json, "rawJournalPath");
  s.screenshotCacheRoot = requireText(json, "screenshotCacheRoot");
  s.screenshotIndexPath = requireText(json, "screenshotIndexPath");
  return s;
}

bool CaptureAgentPolicySnapshot::screenshotsActive() const {
  return operatingMode == OperatingMode::automatic && screenshotEnabled && screenshotMode == ScreenshotMode::activeWindow;
}

bool CaptureAgentPolicySnapshot::allowsRawJournalWrites() const {
  return operatingMode != OperatingMode::manual && captureEventDepth != CaptureEventDepth::none;
}

NormalizationPolicy CaptureAgentPolicySnapshot::toNormalizationPolicy() const {
  return NormalizationPolicy{operatingMode, captureEventDepth, privacyRules};
}

CapturePolicyValidationResult CaptureAgentPolicySnapshot::validate(
    Instant now, const std::optional<std::string>& supportedScreenshotRoot,
    const std::string& supportedStorageRoot) const {
  using Failure = CapturePolicyValidationFailure;
  auto fail = [](Failure failure) { return CapturePolicyValidationResult{failure}; };
  const bool screenshots = screenshotsActive();

  if (!(expiresAt > now)) return fail(Failure::stale);
  if (schemaVersion != 1) return fail(Failure::incompatibleSchema);
  if (storageRoot.empty()) return fail(Failure::invalidPaths);
  if (rawJournalPath.empty() || !notNegative(screenshotSettleDelayMs) || !notNegative(screenshotMinIntervalMs) ||
      (screenshotRefreshIntervalMs && !notNegative(*screenshotRefreshIntervalMs))) {
    return fail(Failure::invalidPaths);
  }
  if (screenshots && (screenshotCacheRoot.empty() || screenshotIndexPath.empty())) return fail(Failure::invalidPaths);
  if (!isUnder(rawJournalPath, storageRoot)) return fail(Failure::unsupportedStorage);
  if (screenshots) {
    const std::string& allowedRoot = supportedScreenshotRoot ? *supportedScreenshotRoot : screenshotCacheRoot;
    if (!isUnder(screenshotCacheRoot, storageRoot) || !isUnder(screenshotIndexPath, storageRoot) ||
        !isUnder(screenshotCacheRoot, allowedRoot) || !isUnder(screenshotIndexPath, allowedRoot)) {
      return fail(Failure::unsupportedStorage);
    }
  }
  if (!isUnder(storageRoot, supportedStorageRoot)) return fail(Failure::unsupportedStorage);
  return {};
}

}  // namespace qv::tracking
