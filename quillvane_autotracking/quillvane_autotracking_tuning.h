// The one record that parameterises the engine: the thresholds that shape a
// day's review (span projection, sessionization, clustering, drafts) and the
// screenshot cadence and retention of the capture policy. A tuning is
// validated when it is made, so one that exists is always usable; its JSON
// form has three groups (projection identity, capture, retention) in that
// order. Immutable, compared over every field.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/time/instant.h"
#include "quillvane_autotracking/review_preset_id.h"
#include "tracking_contracts/json_reading.h"

namespace qv::autotracking {

using tracking::Json;

// Every preset requires exactly one mode (precise: singleObject, balanced:
// relatedObjects, flow: toolchain).
enum class QuillvaneAutotrackingReviewClusterMode { singleObject, relatedObjects, toolchain };

std::string_view nameOf(QuillvaneAutotrackingReviewClusterMode mode);
QuillvaneAutotrackingReviewClusterMode requiredClusterModeOf(QuillvaneAutotrackingReviewPresetId preset);

// FormatError "reviewPresetId must be a string" for a non-text value, and
// "Unknown reviewPresetId \"<value>\"; expected precise, balanced, or flow".
QuillvaneAutotrackingReviewPresetId parseReviewPresetId(const Json& value);
// FormatError "reviewClusterMode must be a string", or "Unknown
// reviewClusterMode \"<value>\"; expected singleObject, relatedObjects, or
// toolchain".
QuillvaneAutotrackingReviewClusterMode parseReviewClusterMode(const Json& value);

// The nine fields a review preset sets over a base tuning, with the
// defaults of a tuning read on its own.
struct QuillvaneAutotrackingReviewPresetFields {
  QuillvaneAutotrackingReviewPresetId reviewPresetId = QuillvaneAutotrackingReviewPresetId::balanced;
  QuillvaneAutotrackingReviewClusterMode reviewClusterMode = QuillvaneAutotrackingReviewClusterMode::relatedObjects;
  bool reviewIncludeOpenSessions = true;
  Duration shortForegroundFlipThreshold = std::chrono::seconds(60);
  Duration focusClusterTotalThreshold = std::chrono::seconds(1800);
  std::int64_t focusClusterMaxSpans = 120;
  std::int64_t workClusterMaxContexts = 16;
  Duration minimumActionableDuration = std::chrono::seconds(180);
  Duration minimumUsefulDuration = std::chrono::seconds(600);

  bool operator==(const QuillvaneAutotrackingReviewPresetFields&) const = default;
};

class QuillvaneAutotrackingTuning {
 public:
  // All sixteen fields: the nine a review preset sets and the base ones.
  // The defaults are those fromJson applies to absent keys.
  struct Fields : QuillvaneAutotrackingReviewPresetFields {
    Duration maxInferredForegroundDuration = std::chrono::seconds(1800);
    Duration trackerInactiveGapThreshold = std::chrono::seconds(600);
    Duration screenshotSettleDelay = std::chrono::milliseconds(350);
    Duration screenshotMinInterval = std::chrono::milliseconds(60000);
    std::optional<Duration> screenshotRefreshInterval{};
    Duration screenshotRetention = std::chrono::hours(24 * 42);
    Duration screenshotReconciliationGrace = std::chrono::seconds(1800);

    bool operator==(const Fields&) const = default;
  };

  // ArgumentError or RangeError for the first rule the fields break: the
  // preset's cluster mode, open sessions, each field's bounds and whole
  // units in table order, then the cross-field rules.
  explicit QuillvaneAutotrackingTuning(Fields fields);
  QuillvaneAutotrackingTuning() : QuillvaneAutotrackingTuning(Fields{}) {}

  // The sixteen keys with their defaults; FormatError "Unknown Autotracking
  // tuning key(s): ..." for any other key, and a FormatError naming the key
  // for a value of the wrong kind.
  static QuillvaneAutotrackingTuning fromJson(const Json& map);

  Json toJson() const;
  Json projectionIdentityFields() const;
  Json captureFields() const;
  Json retentionFields() const;

  // This tuning with the nine review preset fields replaced, validated anew.
  QuillvaneAutotrackingTuning withReviewPreset(const QuillvaneAutotrackingReviewPresetFields& preset) const;

  const Fields& fields() const { return fields_; }
  QuillvaneAutotrackingReviewPresetId reviewPresetId() const { return fields_.reviewPresetId; }
  QuillvaneAutotrackingReviewClusterMode reviewClusterMode() const { return fields_.reviewClusterMode; }
  bool reviewIncludeOpenSessions() const { return fields_.reviewIncludeOpenSessions; }
  Duration maxInferredForegroundDuration() const { return fields_.maxInferredForegroundDuration; }
  Duration trackerInactiveGapThreshold() const { return fields_.trackerInactiveGapThreshold; }
  Duration shortForegroundFlipThreshold() const { return fields_.shortForegroundFlipThreshold; }
  Duration focusClusterTotalThreshold() const { return fields_.focusClusterTotalThreshold; }
  std::int64_t focusClusterMaxSpans() const { return fields_.focusClusterMaxSpans; }
  std::int64_t workClusterMaxContexts() const { return fields_.workClusterMaxContexts; }
  Duration minimumActionableDuration() const { return fields_.minimumActionableDuration; }
  Duration minimumUsefulDuration() const { return fields_.minimumUsefulDuration; }
  Duration screenshotSettleDelay() const { return fields_.screenshotSettleDelay; }
  Duration screenshotMinInterval() const { return fields_.screenshotMinInterval; }
  const std::optional<Duration>& screenshotRefreshInterval() const { return fields_.screenshotRefreshInterval; }
  Duration screenshotRetention() const { return fields_.screenshotRetention; }
  Duration screenshotReconciliationGrace() const { return fields_.screenshotReconciliationGrace; }

  friend bool operator==(const QuillvaneAutotrackingTuning& a, const QuillvaneAutotrackingTuning& b);

 private:
  void validate() const;

  Fields fields_;
};

}  // namespace qv::autotracking
