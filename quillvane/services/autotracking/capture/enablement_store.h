// What the autotracking coordinator keeps per profile: the tracking view, the
// capture switch, the instant since which automated control is on, the
// privacy policy and the review preset. Two interfaces, as the coordinator
// sees them; SharedPreferencesAutotrackingEnablementStore implements both.
#pragma once

#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/capture/tracking_view.h"
#include "quillvane_autotracking/review_preset_id.h"

namespace qv::autotracking {

struct AutotrackingProfilePreferences {
  TrackingView view = TrackingView::timeline;
  bool captureEnabled = false;

  friend bool operator==(const AutotrackingProfilePreferences&, const AutotrackingProfilePreferences&) = default;
};

class AutotrackingEnablementStore {
 public:
  virtual ~AutotrackingEnablementStore() = default;
  virtual Task<AutotrackingProfilePreferences> readProfilePreferences(std::string profileId) = 0;
  virtual Task<void> writeTrackingView(TrackingView view) = 0;
  virtual Task<void> writeCaptureEnabled(bool enabled) = 0;
  virtual Task<std::optional<Instant>> readAutomatedControlSince(std::string profileId) = 0;
  virtual Task<void> writeAutomatedControlSince(std::string profileId, std::optional<Instant> since) = 0;
  virtual Task<AutotrackingPrivacyPolicy> readPrivacyPolicy(std::string profileId) = 0;
  virtual Task<void> writePrivacyPolicy(AutotrackingPrivacyPolicy policy) = 0;
};

class AutotrackingReviewPresetStore {
 public:
  virtual ~AutotrackingReviewPresetStore() = default;
  virtual Task<QuillvaneAutotrackingReviewPresetId> readReviewPreset(std::string profileId) = 0;
  virtual Task<void> writeReviewPreset(std::string profileId, QuillvaneAutotrackingReviewPresetId preset) = 0;
};

}  // namespace qv::autotracking
