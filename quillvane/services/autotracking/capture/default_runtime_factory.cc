#include "quillvane/services/autotracking/capture/default_runtime_factory.h"

#include <chrono>
#include <mutex>
#include <set>
#include <utility>

namespace qv::autotracking {
namespace {

using Level = QuillvaneAutotrackingDiagnosticLevel;

std::int64_t wholeMilliseconds(Duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::optional<QuillvaneAutotrackingActivityCurationMatchTarget> curationTargetOf(AutotrackingPrivacyTarget target) {
  switch (target) {
    case AutotrackingPrivacyTarget::appName:
      return QuillvaneAutotrackingActivityCurationMatchTarget::application;
    case AutotrackingPrivacyTarget::windowTitle:
      return QuillvaneAutotrackingActivityCurationMatchTarget::windowTitle;
    case AutotrackingPrivacyTarget::url:
      return QuillvaneAutotrackingActivityCurationMatchTarget::url;
    default:
      return std::nullopt;
  }
}

std::string diagnosticLine(const QuillvaneAutotrackingDiagnosticEvent& event) {
  std::string line = "Automated tracking event=" + event.name;
  for (const auto& [key, value] : event.fields) {
    line += " " + key + "=" + QuillvaneAutotrackingDiagnosticEvent::textOf(value);
  }
  return line;
}

bool reportsAFailedOutcome(const QuillvaneAutotrackingDiagnosticEvent& event) {
  const QuillvaneAutotrackingDiagnosticValue* outcome = event.field("outcome");
  if (!outcome) return false;
  const auto* text = std::get_if<std::string>(outcome);
  return text && (*text == "failed" || *text == "partial");
}

}  // namespace

std::optional<tracking::PrivacyRule> capturePrivacyRuleOf(const AutotrackingPrivacyRule& rule) {
  std::optional<tracking::PrivacyPattern> pattern = rule.effectivePattern();
  if (!pattern) return std::nullopt;
  tracking::PrivacyRule mapped;
  mapped.target = captureTargetOf(rule.target);
  mapped.pattern = std::move(*pattern);
  for (AutotrackingPrivacyAction action : rule.actions) mapped.actions.insert(captureActionOf(action));
  return mapped;
}

void reportUnusablePrivacyRules(const DefaultAutotrackingRuntimeFactory::LoggerProvider& logger,
                                const AutotrackingPrivacyPolicy& policy) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  try {
    for (const AutotrackingPrivacyRule& rule : policy.rules) {
      if (!rule.enabled) continue;
      const std::optional<std::string> problem = rule.patternProblem();
      if (!problem) continue;
      {
        std::lock_guard lock(mutex);
        if (!reported.insert(rule.id + '\n' + rule.pattern).second) continue;
      }
      std::shared_ptr<AppLogger> resolved = logger ? logger() : resolveLoggerOrFallback();
      if (!resolved) continue;
      // The pattern itself may name what the user wants kept private.
      resolved->warning("Automated tracking event=privacy_rule.unusable mode=appOnly rule=" + rule.id +
                        " target=" + std::string(nameOf(rule.target)) + " applies_to=" +
                        (rule.hidesOrDrops() ? "every_value" : "nothing") + " reason=" + *problem);
    }
  } catch (...) {
    // Diagnostics never fail capture.
  }
}

tracking::CaptureAgentPolicySnapshot buildCapturePolicySnapshot(const AutotrackingPrivacyPolicy& policy,
                                                                const AutotrackingProfileStorage& storage,
                                                                const QuillvaneAutotrackingTuning& tuning,
                                                                Instant generatedAt, Instant expiresAt) {
  tracking::CaptureAgentPolicySnapshot snapshot;
  snapshot.snapshotVersion = "quillvane-desktop-v1";
  snapshot.appVersion = "unknown";
  snapshot.schemaVersion = 1;
  snapshot.generatedAt = generatedAt;
  snapshot.expiresAt = expiresAt;
  snapshot.operatingMode = tracking::OperatingMode::automatic;
  snapshot.captureEventDepth =
      policy.captureWindowTitles ? tracking::CaptureEventDepth::full : tracking::CaptureEventDepth::cueOnly;
  for (const AutotrackingPrivacyRule& rule : policy.rules) {
    if (!rule.enabled || rule.activityCurationOperation) continue;
    if (auto mapped = capturePrivacyRuleOf(rule)) snapshot.privacyRules.push_back(std::move(*mapped));
  }
  snapshot.screenshotEnabled = policy.captureScreenshots;
  snapshot.screenshotMode =
      policy.captureScreenshots ? tracking::ScreenshotMode::activeWindow : tracking::ScreenshotMode::disabled;
  snapshot.screenshotSettleDelayMs = wholeMilliseconds(tuning.screenshotSettleDelay());
  snapshot.screenshotMinIntervalMs = wholeMilliseconds(tuning.screenshotMinInterval());
  if (tuning.screenshotRefreshInterval()) {
    snapshot.screenshotRefreshIntervalMs = wholeMilliseconds(*tuning.screenshotRefreshInterval());
  }
  snapshot.storageRoot = storage.root().string();
  snapshot.rawJournalPath = storage.rawJournal().string();
  snapshot.screenshotCacheRoot = (storage.root() / "screenshots").string();
  snapshot.screenshotIndexPath = storage.screenshotIndex().string();
  return snapshot;
}

std::vector<QuillvaneAutotrackingActivityCurationRule> activityCurationRulesOf(const AutotrackingPrivacyPolicy& policy) {
  std::vector<QuillvaneAutotrackingActivityCurationRule> rules;
  for (const AutotrackingPrivacyRule& rule : policy.rules) {
    if (!rule.activityCurationOperation) continue;
    const auto target = curationTargetOf(rule.target);
    if (!target) continue;
    rules.emplace_back(rule.id, *target, rule.pattern, rule.matchKind == AutotrackingPrivacyMatchKind::regexp,
                       rule.enabled, rule.priority, *rule.activityCurationOperation);
  }
  return rules;
}

void writeAutotrackingDiagnostic(const DefaultAutotrackingRuntimeFactory::LoggerProvider& logger,
                                 const QuillvaneAutotrackingDiagnosticEvent& event) {
  try {
    if (event.level == Level::info || event.name == "materialization.cost") return;
    const std::string line = diagnosticLine(event);
    std::shared_ptr<AppLogger> resolved = logger ? logger() : resolveLoggerOrFallback();
    if (!resolved) return;
    if (reportsAFailedOutcome(event)) {
      resolved->warning(line);
    } else {
      resolved->trace(line);
    }
  } catch (...) {
    // The diagnostic writer never raises.
  }
}

DefaultAutotrackingRuntimeFactory::DefaultAutotrackingRuntimeFactory(std::shared_ptr<const Environment> environment,
                                                                     LoggerProvider logger,
                                                                     QuillvaneAutotrackingDesktopHosts hosts)
    : environment_(std::move(environment)), logger_(std::move(logger)), hosts_(std::move(hosts)) {}

std::shared_ptr<AutotrackingRuntime> DefaultAutotrackingRuntimeFactory::create(
    std::function<bool()> isExplicitlyEnabled, std::function<AutotrackingPrivacyPolicy()> privacyPolicy,
    AutotrackingProfileStorage storage, QuillvaneAutotrackingTuning tuning) {
  QuillvaneAutotrackingAppOnlyConfiguration configuration;
  configuration.storageDirectory = storage.root();
  configuration.policySnapshotFile = storage.policy();
  configuration.buildPolicySnapshot = [privacyPolicy, storage, tuning, logger = logger_](Instant generatedAt,
                                                                                       Instant expiresAt) {
    const AutotrackingPrivacyPolicy policy = privacyPolicy();
    reportUnusablePrivacyRules(logger, policy);
    return buildCapturePolicySnapshot(policy, storage, tuning, generatedAt, expiresAt);
  };
  configuration.isExplicitlyEnabled = std::move(isExplicitlyEnabled);
  configuration.activityCurationRules = [privacyPolicy] { return activityCurationRulesOf(privacyPolicy()); };
  configuration.projectionFile = storage.projection();
  configuration.correctionsFile = storage.corrections();
  configuration.rawJournalFile = storage.rawJournal();
  configuration.screenshotIndexFile = storage.screenshotIndex();
  configuration.screenshotDirectory = storage.root() / "screenshots";
  configuration.tuning = std::move(tuning);
  configuration.diagnosticSink = [logger = logger_](const QuillvaneAutotrackingDiagnosticEvent& event) {
    writeAutotrackingDiagnostic(logger, event);
  };

  std::shared_ptr<QuillvaneAutotracking> facade;
  switch (QuillvaneAutotrackingPlatformDetector::detect(*environment_)) {
    case QuillvaneAutotrackingPlatform::kdeWayland:
      facade = QuillvaneAutotracking::linuxWaylandAppOnly(std::move(configuration),
                                                          QuillvaneAutotrackingLinuxWaylandPlatform::kde, hosts_);
      break;
    case QuillvaneAutotrackingPlatform::gnomeWayland:
      facade = QuillvaneAutotracking::linuxWaylandAppOnly(std::move(configuration),
                                                          QuillvaneAutotrackingLinuxWaylandPlatform::gnome, hosts_);
      break;
    case QuillvaneAutotrackingPlatform::linuxX11:
      facade = QuillvaneAutotracking::x11AppOnly(std::move(configuration), hosts_);
      break;
    default:
      // No capture here, but the review still reads what earlier capture
      // left: building the host is what fails, so switching capture on
      // reports the desktop as unsupported.
      facade = QuillvaneAutotracking::withHostFactory(
          std::move(configuration), [](const QuillvaneAutotrackingAppOnlyConfiguration&) -> QuillvaneAutotrackingCaptureHost {
            throw UnsupportedOperationError(kUnsupportedCollectorMessage);
          });
      break;
  }
  return std::make_shared<PluginAutotrackingRuntime>(std::move(facade));
}

}  // namespace qv::autotracking
