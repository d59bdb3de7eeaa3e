// The capture policy a capture session runs under, as published in
// "capture-policy.json": operating mode, capture depth, privacy rules,
// screenshot settings and the storage paths capture may write to, valid until
// it expires. The JSON members have a fixed order; validation never throws and
// reports the first failing check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/normalization_policy.h"
#include "tracking_contracts/privacy_rule.h"

namespace qv::tracking {

enum class ScreenshotMode { disabled, activeWindow };
template <>
struct EnumNames<ScreenshotMode> {
  static constexpr std::string_view typeName = "ScreenshotMode";
  static constexpr std::array<std::string_view, 2> names = {"disabled", "activeWindow"};
};

enum class CapturePolicyValidationFailure {
  stale,
  incompatibleSchema,
  invalidPaths,
  unsupportedStorage,
  missing,
  unreadable,
  corrupt,
};
template <>
struct EnumNames<CapturePolicyValidationFailure> {
  static constexpr std::string_view typeName = "CapturePolicyValidationFailure";
  static constexpr std::array<std::string_view, 7> names = {"stale",   "incompatibleSchema", "invalidPaths",
                                                            "unsupportedStorage", "missing", "unreadable",
                                                            "corrupt"};
};

// No failure means valid.
struct CapturePolicyValidationResult {
  std::optional<CapturePolicyValidationFailure> failure{};

  bool isValid() const { return !failure.has_value(); }
  bool operator==(const CapturePolicyValidationResult&) const = default;
};

struct CaptureAgentPolicySnapshot {
  std::string snapshotVersion{};  // the desktop application writes "quillvane-desktop-v1"
  std::string appVersion{};       // "unknown"
  std::int64_t schemaVersion = 1;
  Instant generatedAt{};
  Instant expiresAt{};
  OperatingMode operatingMode = OperatingMode::automatic;
  CaptureEventDepth captureEventDepth = CaptureEventDepth::full;
  std::vector<PrivacyRule> privacyRules{};
  bool screenshotEnabled = false;
  ScreenshotMode screenshotMode = ScreenshotMode::disabled;
  std::int64_t screenshotSettleDelayMs = 0;
  std::int64_t screenshotMinIntervalMs = 0;
  std::optional<std::int64_t> screenshotRefreshIntervalMs{};  // written only when set
  std::string storageRoot{};
  std::string rawJournalPath{};
  std::string screenshotCacheRoot{};
  std::string screenshotIndexPath{};

  Json toJson() const;
  // TypeError, ArgumentError or FormatError (an InvalidRegularExpressionError
  // for a rule whose expression does not compile) on malformed input.
  static CaptureAgentPolicySnapshot fromJson(const Json& json);

  // Mode "automatic", screenshots enabled and mode "activeWindow".
  bool screenshotsActive() const;
  bool allowsRawJournalWrites() const;
  NormalizationPolicy toNormalizationPolicy() const;

  // `supportedStorageRoot`: where the caller lets capture write;
  // `supportedScreenshotRoot`: the screenshot directory it allows, if it
  // imposes one.
  CapturePolicyValidationResult validate(Instant now, const std::optional<std::string>& supportedScreenshotRoot,
                                         const std::string& supportedStorageRoot) const;

  bool operator==(const CaptureAgentPolicySnapshot&) const = default;
};

}  // namespace qv::tracking
