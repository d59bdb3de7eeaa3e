// The runtime factory: decides which capture host the desktop gets, builds
// the engine facade's configuration (with the function that turns the
// profile's privacy policy into a capture policy snapshot, and the review's
// curation rules) and wraps the facade in a PluginAutotrackingRuntime. It
// creates no host, touches no file and starts nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/env/environment.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/capture/profile_storage.h"
#include "quillvane/services/autotracking/capture/autotracking_runtime.h"
#include "quillvane/utils/app_logger.h"

namespace qv::autotracking {

class AutotrackingRuntimeFactory {
 public:
  virtual ~AutotrackingRuntimeFactory() = default;
  // The policy function is asked again at every use, so an edit reaches the
  // next snapshot and review without a new runtime.
  virtual std::shared_ptr<AutotrackingRuntime> create(std::function<bool()> isExplicitlyEnabled,
                                                      std::function<AutotrackingPrivacyPolicy()> privacyPolicy,
                                                      AutotrackingProfileStorage storage,
                                                      QuillvaneAutotrackingTuning tuning) = 0;
};

class DefaultAutotrackingRuntimeFactory final : public AutotrackingRuntimeFactory {
 public:
  using LoggerProvider = std::function<std::shared_ptr<AppLogger>()>;

  // `environment`: the process environment the session was built with.
  explicit DefaultAutotrackingRuntimeFactory(
      std::shared_ptr<const Environment> environment, LoggerProvider logger = resolveLoggerOrFallback,
      QuillvaneAutotrackingDesktopHosts hosts = QuillvaneAutotrackingDesktopHosts::builtIn());

  // A desktop without a capture host gets a runtime that reviews what is
  // stored; building its host (capabilities, start) fails with
  // UnsupportedOperationError "This Linux session does not expose a
  // supported app-only collector.".
  std::shared_ptr<AutotrackingRuntime> create(std::function<bool()> isExplicitlyEnabled,
                                              std::function<AutotrackingPrivacyPolicy()> privacyPolicy,
                                              AutotrackingProfileStorage storage,
                                              QuillvaneAutotrackingTuning tuning) override;

 private:
  std::shared_ptr<const Environment> environment_;
  LoggerProvider logger_;
  QuillvaneAutotrackingDesktopHosts hosts_;
};

// The capture side's rule. A regular expression that does not compile fails
// closed: a rule that hides or drops matches every value of its target
// (AutotrackingPrivacyRule::effectivePattern); any other rule gives nothing.
std::optional<tracking::PrivacyRule> capturePrivacyRuleOf(const AutotrackingPrivacyRule& rule);
// Logs, once per rule and pattern in this process, each enabled rule whose
// expression cannot be used and what capture does instead. Never throws.
void reportUnusablePrivacyRules(const DefaultAutotrackingRuntimeFactory::LoggerProvider& logger,
                                const AutotrackingPrivacyPolicy& policy);
// The snapshot the capture host publishes: the enabled rules without a
// curation operation, the consents and the tuning's screenshot timings.
tracking::CaptureAgentPolicySnapshot buildCapturePolicySnapshot(const AutotrackingPrivacyPolicy& policy,
                                                                const AutotrackingProfileStorage& storage,
                                                                const QuillvaneAutotrackingTuning& tuning,
                                                                Instant generatedAt, Instant expiresAt);
// A curation rule for each rule with an operation that targets the app
// name, window title or URL, disabled ones included.
std::vector<QuillvaneAutotrackingActivityCurationRule> activityCurationRulesOf(const AutotrackingPrivacyPolicy& policy);
// "Automated tracking event=<name> key=value ..." at trace level, or at
// warning level for an outcome "failed" or "partial"; info events and
// "materialization.cost" are not written. Never throws.
void writeAutotrackingDiagnostic(const DefaultAutotrackingRuntimeFactory::LoggerProvider& logger,
                                 const QuillvaneAutotrackingDiagnosticEvent& event);

}  // namespace qv::autotracking
