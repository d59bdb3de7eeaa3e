#include "quillvane_autotracking/quillvane_autotracking_readiness.h"

#include <array>
#include <exception>
#include <utility>

namespace qv::autotracking {
namespace {

using Component = QuillvaneAutotrackingComponentState;
using Permission = QuillvaneAutotrackingPermissionReadiness;

constexpr std::array<std::string_view, 7> kIntegrationNames = {
    "installable", "missing", "activationFailed", "incompatible", "degraded", "healthy", "notRequired"};
constexpr std::array<std::string_view, 8> kComponentNames = {"notRequired", "unknown",          "missing",
                                                             "disabled",    "incompatible",     "activationFailed",
                                                             "degraded",    "healthy"};
constexpr std::array<std::string_view, 5> kPermissionNames = {"notRequired", "unknown", "required", "granted",
                                                              "denied"};

bool isWayland(QuillvaneAutotrackingPlatform platform) {
  return platform == QuillvaneAutotrackingPlatform::kdeWayland ||
         platform == QuillvaneAutotrackingPlatform::gnomeWayland;
}

// Adds the component's blocker; true when it only marks the evidence degraded.
bool addComponentBlocker(std::vector<std::string>& blockers, std::string_view label, Component state) {
  switch (state) {
    case Component::unknown:
    case Component::missing:
    case Component::disabled:
    case Component::incompatible:
    case Component::activationFailed:
      blockers.push_back(std::string(label) + ":" + std::string(nameOf(state)));
      return false;
    case Component::degraded:
      return true;
    case Component::healthy:
    case Component::notRequired:
      return false;
  }
  return false;
}

bool anyComponentDegraded(const QuillvaneAutotrackingReadinessEvidence& evidence) {
  std::vector<std::string> ignored;
  bool degraded = addComponentBlocker(ignored, "runtime", evidence.runtime);
  degraded = addComponentBlocker(ignored, "hostComponent", evidence.hostComponent) || degraded;
  degraded = addComponentBlocker(ignored, "desktopIntegration", evidence.desktopIntegration) || degraded;
  return degraded;
}

QuillvaneAutotrackingLinuxAccessibilityStatus unreachable() {
  QuillvaneAutotrackingLinuxAccessibilityStatus status;
  status.supported = true;
  status.workspaceSupported = true;
  status.message = kHostIntegrationUnreachableMessage;
  return status;
}

bool helloMatchesSession(const tracking::CaptureAgentHello& hello, QuillvaneAutotrackingPlatform platform) {
  const tracking::DesktopFamily expected = platform == QuillvaneAutotrackingPlatform::kdeWayland
                                               ? tracking::DesktopFamily::kde
                                               : tracking::DesktopFamily::gnome;
  return hello.desktopFamily == expected && hello.platformFamily == tracking::ProtocolFamily::wayland;
}

Task<QuillvaneAutotrackingLinuxAccessibilityStatus> statusOverConnection(
    QuillvaneAutotrackingHostIntegrationConnection& connection, QuillvaneAutotrackingPlatform platform,
    QuillvaneAutotrackingAccessibilityOperation operation) {
  Task<QuillvaneAutotrackingHostIntegrationHello> connecting = connection.connect();
  const QuillvaneAutotrackingHostIntegrationHello handshake = co_await std::move(connecting);
  if (!handshake.isProtocolCompatible() || !handshake.hello) co_return unreachable();
  const tracking::CaptureAgentHello& hello = *handshake.hello;
  if (!helloMatchesSession(hello, platform)) {
    QuillvaneAutotrackingLinuxAccessibilityStatus mismatch;
    mismatch.message = kHostIntegrationMismatchMessage;
    co_return mismatch;
  }
  if (!hello.capabilities.supportsUrlTracking) {
    QuillvaneAutotrackingLinuxAccessibilityStatus withoutUrl;
    withoutUrl.workspaceSupported = hello.capabilities.supportsWorkspaceTracking;
    withoutUrl.known = true;
    withoutUrl.message = kHostIntegrationWithoutUrlMessage;
    co_return withoutUrl;
  }
  std::optional<QuillvaneAutotrackingHostAccessibilityReply> reply;
  try {
    Task<QuillvaneAutotrackingHostAccessibilityReply> asking = connection.accessibility(operation);
    reply = co_await std::move(asking);
  } catch (const std::exception&) {
    reply.reset();
  }
  if (!reply) co_return unreachable();
  QuillvaneAutotrackingLinuxAccessibilityStatus status;
  status.supported = true;
  status.workspaceSupported = hello.capabilities.supportsWorkspaceTracking;
  status.busAvailable = reply->busAvailable;
  status.known = reply->known;
  status.enabled = reply->enabled;
  status.readerAvailable = reply->readerAvailable;
  status.settingChanged = reply->settingChanged;
  status.accessibilityControllable = reply->accessibilityControllable;
  status.message = reply->message;
  co_return status;
}

}  // namespace

QuillvaneAutotrackingHostIntegrationState hostIntegrationStateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kIntegrationNames.size(); ++i) {
    if (kIntegrationNames[i] == name) return static_cast<QuillvaneAutotrackingHostIntegrationState>(i);
  }
  return QuillvaneAutotrackingHostIntegrationState::notRequired;
}

std::string_view nameOf(QuillvaneAutotrackingComponentState state) {
  return kComponentNames[static_cast<std::size_t>(state)];
}

std::string_view nameOf(QuillvaneAutotrackingPermissionReadiness permission) {
  return kPermissionNames[static_cast<std::size_t>(permission)];
}

std::vector<std::string> QuillvaneAutotrackingReadinessEvidence::blockers() const {
  std::vector<std::string> found;
  addComponentBlocker(found, "runtime", runtime);
  addComponentBlocker(found, "hostComponent", hostComponent);
  addComponentBlocker(found, "desktopIntegration", desktopIntegration);
  if (permission == Permission::unknown || permission == Permission::required || permission == Permission::denied) {
    found.push_back("permission:" + std::string(nameOf(permission)));
  }
  if (!capability) {
    found.push_back("capability:unverified");
  } else if (!capability->focus) {
    found.push_back("capability:focus");
  }
  if (isWayland(platform) && (!capability || !capability->protocolVersion)) found.push_back("protocol:unverified");
  return found;
}

QuillvaneAutotrackingReadiness QuillvaneAutotrackingReadiness::evaluate(
    const QuillvaneAutotrackingReadinessEvidence& evidence) {
  if (evidence.platform == QuillvaneAutotrackingPlatform::unsupported ||
      evidence.platform == QuillvaneAutotrackingPlatform::linuxGeneric) {
    return {QuillvaneAutotrackingReadinessState::unsupported};
  }
  if (!evidence.blockers().empty()) return {QuillvaneAutotrackingReadinessState::blocked};
  if (anyComponentDegraded(evidence)) return {QuillvaneAutotrackingReadinessState::degraded};
  return {QuillvaneAutotrackingReadinessState::ready};
}

QuillvaneAutotrackingOptionalObservationState QuillvaneAutotrackingReadinessEvidence::optionalUrlState() const {
  using State = QuillvaneAutotrackingOptionalObservationState;
  if (!capability || !capability->optionalUrl) return State::unsupported;
  if (!optionalUrlStatus) {
    if (optionalUrlPermission == Permission::granted) return State::ready;
    if (optionalUrlPermission == Permission::required || optionalUrlPermission == Permission::denied) {
      return State::setupRequired;
    }
    return State::unknown;
  }
  if (!optionalUrlStatus->supported) return State::unsupported;
  if (optionalUrlStatus->verified && optionalUrlStatus->ready) return State::ready;
  if (optionalUrlStatus->verified && optionalUrlStatus->setupRequired) return State::setupRequired;
  return State::unknown;
}

namespace {

Task<QuillvaneAutotrackingLinuxAccessibilityStatus> accessibilityStatusOn(
    QuillvaneAutotrackingPlatform platform, QuillvaneAutotrackingAccessibilityOperation operation,
    QuillvaneAutotrackingHostIntegrationConnector connector) {
  if (!isWayland(platform)) {
    QuillvaneAutotrackingLinuxAccessibilityStatus status;
    status.message = kUrlNotSupportedMessage;
    co_return status;
  }
  if (!connector) co_return unreachable();
  std::unique_ptr<QuillvaneAutotrackingHostIntegrationConnection> connection;
  try {
    connection = connector();
  } catch (const std::exception&) {
    connection.reset();
  }
  if (!connection) co_return unreachable();
  std::optional<QuillvaneAutotrackingLinuxAccessibilityStatus> status;
  std::exception_ptr failure;
  try {
    Task<QuillvaneAutotrackingLinuxAccessibilityStatus> reading =
        statusOverConnection(*connection, platform, operation);
    status = co_await std::move(reading);
  } catch (...) {
    failure = std::current_exception();
  }
  connection->close();
  if (failure) std::rethrow_exception(failure);
  co_return *status;
}

Task<QuillvaneAutotrackingOptionalUrlStatus> optionalUrlStatusOn(QuillvaneAutotrackingPlatform platform,
                                                                 QuillvaneAutotrackingAccessibilityOperation operation,
                                                                 QuillvaneAutotrackingHostIntegrationConnector connector) {
  Task<QuillvaneAutotrackingLinuxAccessibilityStatus> reading =
      accessibilityStatusOn(platform, operation, std::move(connector));
  const QuillvaneAutotrackingLinuxAccessibilityStatus status = co_await std::move(reading);
  co_return optionalUrlStatusFrom(status);
}

}  // namespace

// The platform is read before the task is handed out: the caller's
// environment need not outlive it.
Task<QuillvaneAutotrackingLinuxAccessibilityStatus> readLinuxAccessibilityStatus(
    const Environment& environment, QuillvaneAutotrackingAccessibilityOperation operation,
    QuillvaneAutotrackingHostIntegrationConnector connector) {
  return accessibilityStatusOn(QuillvaneAutotrackingPlatformDetector::detect(environment), operation,
                               std::move(connector));
}

QuillvaneAutotrackingOptionalUrlStatus optionalUrlStatusFrom(const QuillvaneAutotrackingLinuxAccessibilityStatus& status) {
  QuillvaneAutotrackingOptionalUrlStatus url;
  url.supported = status.supported;
  url.workspaceSupported = status.workspaceSupported;
  url.settingChanged = status.settingChanged;
  url.message = status.message;
  url.accessibilityControllable = status.accessibilityControllable;
  url.verified = status.known;
  url.ready = status.supported && status.busAvailable && status.known && status.enabled && status.readerAvailable;
  url.setupRequired = status.supported && status.busAvailable && status.known && !status.enabled;
  if (status.known) url.enabled = status.enabled;
  if (status.supported) {
    url.actionLabel = "Enable browser accessibility";
    url.reverseInstruction = status.accessibilityControllable
                                 ? "Turn Browser accessibility off to reverse it."
                                 : "Turn Accessibility off in desktop settings to reverse it.";
    url.guidance = "Firefox may respond immediately; Chromium may need a manual restart. Quillvane will not restart a "
                   "browser.";
  }
  return url;
}

Task<QuillvaneAutotrackingOptionalUrlStatus> readOptionalUrlStatusFor(
    const Environment& environment, QuillvaneAutotrackingAccessibilityOperation operation,
    QuillvaneAutotrackingHostIntegrationConnector connector) {
  return optionalUrlStatusOn(QuillvaneAutotrackingPlatformDetector::detect(environment), operation,
                             std::move(connector));
}

}  // namespace qv::autotracking
