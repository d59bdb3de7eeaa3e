// Test-only: a set-up runtime whose coordinator state, policy and answers
// a test sets directly, recording what the set-up asked of it. Stands in
// for the coordinator where a test needs a desktop this machine lacks or a
// call that fails on cue.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_progress.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_runtime.h"

namespace qv::autotracking::test {

class ScriptedOnboardingRuntime final : public AutomatedTrackingOnboardingRuntime {
 public:
  ScriptedOnboardingRuntime() {
    current.profileId = "p1";
    current.lifecycle = AutotrackingLifecycleState::disabled;
    current.permission = AutotrackingPermissionState::notRequired;
  }

  AutotrackingUiState state() const override {
    ++stateReads;
    if (onStateRead) onStateRead(stateReads);
    return current;
  }
  AutotrackingPrivacyPolicy privacyPolicy() const override { return policy; }

  Task<void> enableCapture() override {
    calls.push_back("enableCapture");
    if (failEnable) throw std::runtime_error("enable refused");
    current.explicitlyEnabled = true;
    current.lifecycle = lifecycleAfterEnable;
    co_return;
  }
  Task<void> updatePrivacyPolicy(AutotrackingPrivacyPolicy next) override {
    calls.push_back("updatePrivacyPolicy");
    if (failPolicy) throw std::runtime_error("policy refused");
    policy = std::move(next);
    co_return;
  }
  Task<void> retry() override { return record("retry"); }
  Task<void> refreshPermissionState() override { return record("refreshPermissionState"); }
  Task<void> requestBasePermission() override { return record("requestBasePermission"); }
  Task<void> requestScreenshotPermission() override { return record("requestScreenshotPermission"); }
  Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatus() override {
    calls.push_back("readOptionalUrlStatus");
    if (!urlStatus) throw std::runtime_error("no service");
    co_return *urlStatus;
  }
  Task<QuillvaneAutotrackingOptionalUrlStatus> enableOptionalUrlTracking() override {
    calls.push_back("enableOptionalUrlTracking");
    if (failCalls) throw std::runtime_error("refused");
    if (urlStatusAfterEnable) urlStatus = urlStatusAfterEnable;
    if (!urlStatus) throw std::runtime_error("no service");
    co_return *urlStatus;
  }

  AutotrackingUiState current;
  AutotrackingPrivacyPolicy policy;
  AutotrackingLifecycleState lifecycleAfterEnable = AutotrackingLifecycleState::running;
  std::optional<QuillvaneAutotrackingOptionalUrlStatus> urlStatus;
  std::optional<QuillvaneAutotrackingOptionalUrlStatus> urlStatusAfterEnable;
  bool failEnable = false;
  bool failPolicy = false;
  bool failCalls = false;
  std::vector<std::string> calls;
  mutable int stateReads = 0;
  // Called at every state read with the count so far.
  std::function<void(int)> onStateRead;

 private:
  Task<void> record(std::string call) {
    calls.push_back(std::move(call));
    if (failCalls) throw std::runtime_error("refused");
    co_return;
  }
};

// Progress kept in memory; `writes` holds every progress written.
class MemoryOnboardingStore final : public AutomatedTrackingOnboardingStore {
 public:
  Task<std::optional<AutomatedTrackingOnboardingProgress>> read() override { co_return stored; }
  Task<void> write(AutomatedTrackingOnboardingProgress progress) override {
    writes.push_back(progress);
    stored = progress;
    co_return;
  }
  std::optional<AutomatedTrackingOnboardingProgress> stored;
  std::vector<AutomatedTrackingOnboardingProgress> writes;
};

}  // namespace qv::autotracking::test
