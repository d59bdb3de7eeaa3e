// Whether this desktop can be tracked and what is missing: the state of the
// host integration seen through the capture host, the readiness evidence
// with the rule that turns it into a verdict, and the optional browser URL
// status read from the host-integration service. Missing knowledge becomes
// a blocker ("unknown", "unverified"), never assumed readiness.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/task.h"
#include "base/env/environment.h"
#include "quillvane_autotracking/quillvane_autotracking_host_integration.h"
#include "quillvane_autotracking/quillvane_autotracking_platform.h"

namespace qv::autotracking {

enum class QuillvaneAutotrackingHostIntegrationState {
  installable,
  missing,
  activationFailed,
  incompatible,
  degraded,
  healthy,
  notRequired,
};
// The state of that name; notRequired for every other name.
QuillvaneAutotrackingHostIntegrationState hostIntegrationStateNamed(std::string_view name);

enum class QuillvaneAutotrackingComponentState {
  notRequired,
  unknown,
  missing,
  disabled,
  incompatible,
  activationFailed,
  degraded,
  healthy,
};
enum class QuillvaneAutotrackingPermissionReadiness { notRequired, unknown, required, granted, denied };
enum class QuillvaneAutotrackingReadinessState { ready, degraded, blocked, unsupported };
enum class QuillvaneAutotrackingOptionalObservationState { unsupported, unknown, setupRequired, ready };

std::string_view nameOf(QuillvaneAutotrackingComponentState state);
std::string_view nameOf(QuillvaneAutotrackingPermissionReadiness permission);

struct QuillvaneAutotrackingCapabilityEvidence {
  bool focus = false;
  bool optionalUrl = false;
  std::optional<std::int64_t> protocolVersion;
};

struct QuillvaneAutotrackingOptionalUrlStatus {
  bool supported = false;
  bool workspaceSupported = false;
  bool verified = false;
  bool ready = false;
  bool setupRequired = false;
  bool settingChanged = false;
  std::optional<std::string> message;
  std::optional<std::string> actionLabel;
  std::optional<std::string> reverseInstruction;
  std::optional<std::string> guidance;
  std::optional<bool> enabled;  // absent when not known
  bool accessibilityControllable = false;

  bool operator==(const QuillvaneAutotrackingOptionalUrlStatus&) const = default;
};

struct QuillvaneAutotrackingLinuxAccessibilityStatus {
  bool supported = false;
  bool workspaceSupported = false;
  bool busAvailable = false;
  bool known = false;
  bool enabled = false;
  bool readerAvailable = false;
  bool settingChanged = false;
  bool accessibilityControllable = false;
  std::optional<std::string> message;

  bool operator==(const QuillvaneAutotrackingLinuxAccessibilityStatus&) const = default;
};

struct QuillvaneAutotrackingReadinessEvidence {
  QuillvaneAutotrackingPlatform platform = QuillvaneAutotrackingPlatform::unsupported;
  QuillvaneAutotrackingComponentState runtime = QuillvaneAutotrackingComponentState::unknown;
  std::optional<QuillvaneAutotrackingCapabilityEvidence> capability;
  QuillvaneAutotrackingComponentState hostComponent = QuillvaneAutotrackingComponentState::unknown;
  QuillvaneAutotrackingComponentState desktopIntegration = QuillvaneAutotrackingComponentState::unknown;
  QuillvaneAutotrackingPermissionReadiness permission = QuillvaneAutotrackingPermissionReadiness::unknown;
  std::optional<QuillvaneAutotrackingPermissionReadiness> optionalUrlPermission;
  std::optional<QuillvaneAutotrackingOptionalUrlStatus> optionalUrlStatus;

  QuillvaneAutotrackingOptionalObservationState optionalUrlState() const;
  // What keeps capture from being ready ("runtime:unknown",
  // "permission:denied", "capability:unverified", "protocol:unverified",
  // ...), in the order they are checked.
  std::vector<std::string> blockers() const;
};

struct QuillvaneAutotrackingReadiness {
  QuillvaneAutotrackingReadinessState state = QuillvaneAutotrackingReadinessState::unsupported;

  static QuillvaneAutotrackingReadiness evaluate(const QuillvaneAutotrackingReadinessEvidence& evidence);
};

inline constexpr char kUrlNotSupportedMessage[] = "Browser URL enrichment is not supported in this desktop session.";
inline constexpr char kHostIntegrationUnreachableMessage[] =
    "The authenticated Linux host integration could not be reached.";
inline constexpr char kHostIntegrationMismatchMessage[] = "The host integration does not match this desktop session.";
inline constexpr char kHostIntegrationWithoutUrlMessage[] =
    "This host integration does not support browser URL enrichment.";

// The accessibility status of a Linux session: no connection at all outside
// GNOME and KDE on Wayland; else one connection, closed before the answer.
// Never throws for a missing or failing service.
Task<QuillvaneAutotrackingLinuxAccessibilityStatus> readLinuxAccessibilityStatus(
    const Environment& environment, QuillvaneAutotrackingAccessibilityOperation operation,
    QuillvaneAutotrackingHostIntegrationConnector connector);
// The optional URL status derived from the accessibility status.
QuillvaneAutotrackingOptionalUrlStatus optionalUrlStatusFrom(const QuillvaneAutotrackingLinuxAccessibilityStatus& status);
Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatusFor(
    const Environment& environment, QuillvaneAutotrackingAccessibilityOperation operation,
    QuillvaneAutotrackingHostIntegrationConnector connector);

}  // namespace qv::autotracking
