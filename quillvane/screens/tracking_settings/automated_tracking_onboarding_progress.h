// How far the automated-capture set-up got, kept as one global preference
// (not per profile) so that a completed set-up, or a skipped compact one,
// is not offered again. A stored text that does not decode is no progress.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/profile/preference_store.h"

namespace qv::autotracking {

// In the order of the walk-through.
enum class AutomatedTrackingOnboardingStep { capture, privacy, readiness };
enum class QuillvaneAutotrackingSetupOutcome { succeeded, cancelled, failed };

struct AutomatedTrackingOnboardingProgress {
  static constexpr int kVersion = 2;

  int version = kVersion;
  AutomatedTrackingOnboardingStep step = AutomatedTrackingOnboardingStep::capture;
  bool completed = false;
  bool skipped = false;
  bool compact = false;
  // Only carried along: the set-up never sets it.
  std::optional<QuillvaneAutotrackingSetupOutcome> lastSetupOutcome;

  AutomatedTrackingOnboardingProgress copyWith(std::optional<AutomatedTrackingOnboardingStep> step,
                                               std::optional<bool> completed = std::nullopt,
                                               std::optional<bool> skipped = std::nullopt,
                                               std::optional<bool> compact = std::nullopt) const;
  // Compact JSON with all six keys; no outcome is written as null.
  std::string toJsonText() const;
  // None unless the text is an object with an integer version, a known step,
  // flags that are flags or null and a known outcome or null.
  static std::optional<AutomatedTrackingOnboardingProgress> fromJsonText(const std::string& text);

  bool operator==(const AutomatedTrackingOnboardingProgress&) const = default;
};

class AutomatedTrackingOnboardingStore {
 public:
  virtual ~AutomatedTrackingOnboardingStore() = default;
  virtual Task<std::optional<AutomatedTrackingOnboardingProgress>> read() = 0;
  virtual Task<void> write(AutomatedTrackingOnboardingProgress progress) = 0;
};

// The progress under "quillvane_automated_onboarding_v1" of the process-wide
// preference store, looked up at every call; without one, reads find
// nothing and writes fail with PreferenceStoreError.
class SharedPreferencesAutomatedTrackingOnboardingStore final : public AutomatedTrackingOnboardingStore {
 public:
  static constexpr char kKey[] = "quillvane_automated_onboarding_v1";
  using PreferencesProvider = std::function<std::shared_ptr<PreferenceStore>()>;

  explicit SharedPreferencesAutomatedTrackingOnboardingStore(PreferencesProvider preferences)
      : preferences_(std::move(preferences)) {}

  Task<std::optional<AutomatedTrackingOnboardingProgress>> read() override;
  Task<void> write(AutomatedTrackingOnboardingProgress progress) override;

 private:
  PreferencesProvider preferences_;
};

}  // namespace qv::autotracking
