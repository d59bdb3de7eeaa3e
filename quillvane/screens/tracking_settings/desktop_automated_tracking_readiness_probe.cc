#include "quillvane/screens/tracking_settings/desktop_automated_tracking_readiness_probe.h"

#include <optional>

namespace qv::autotracking {

namespace {

using Component = QuillvaneAutotrackingComponentState;
using Permission = QuillvaneAutotrackingPermissionReadiness;
using Platform = QuillvaneAutotrackingPlatform;
using Integration = AutotrackingIntegrationState;

bool readsUrlStatus(Platform platform) {
  return platform == Platform::kdeWayland || platform == Platform::gnomeWayland || platform == Platform::windows ||
         platform == Platform::macos;
}

bool hasAnyCaptureCapability(const AutotrackingCapabilitiesState& capabilities) {
  return capabilities.supportsFocusTracking || capabilities.supportsWindowTitleTracking ||
         capabilities.supportsIdleTracking || capabilities.supportsLockTracking;
}

Component runtimeComponentOf(AutotrackingLifecycleState lifecycle) {
  switch (lifecycle) {
    case AutotrackingLifecycleState::running:
      return Component::healthy;
    case AutotrackingLifecycleState::degraded:
      return Component::degraded;
    case AutotrackingLifecycleState::blocked:
      return Component::activationFailed;
    case AutotrackingLifecycleState::unavailable:
    case AutotrackingLifecycleState::disabled:
      return Component::missing;
    case AutotrackingLifecycleState::starting:
    case AutotrackingLifecycleState::stopping:
      break;
  }
  return Component::unknown;
}

Permission permissionOf(AutotrackingPermissionState permission) {
  switch (permission) {
    case AutotrackingPermissionState::notRequired:
      return Permission::notRequired;
    case AutotrackingPermissionState::required:
      return Permission::required;
    case AutotrackingPermissionState::granted:
      return Permission::granted;
    case AutotrackingPermissionState::denied:
      return Permission::denied;
    case AutotrackingPermissionState::unknown:
      break;
  }
  return Permission::unknown;
}

Permission optionalUrlPermissionOf(const QuillvaneAutotrackingOptionalUrlStatus& status) {
  if (!status.supported || !status.verified) return Permission::unknown;
  if (status.ready) return Permission::granted;
  if (status.setupRequired) return Permission::required;
  return Permission::unknown;
}

}  // namespace

AutomatedTrackingHostComponents hostComponentsFor(Platform platform, Integration integration) {
  if (platform == Platform::kdeWayland || platform == Platform::gnomeWayland) {
    switch (integration) {
      case Integration::notRequired:
        return {Component::unknown, Component::unknown};
      case Integration::missing:
        return {Component::missing, Component::unknown};
      case Integration::activationFailed:
        return {Component::healthy, Component::activationFailed};
      case Integration::incompatible:
        return {Component::incompatible, Component::unknown};
      case Integration::degraded:
        return {Component::healthy, Component::degraded};
      case Integration::healthy:
        return {Component::healthy, Component::healthy};
      case Integration::unsupported:
        return {Component::missing, Component::missing};
    }
  }
  if (platform == Platform::windows) {
    switch (integration) {
      case Integration::notRequired:
      case Integration::healthy:
        return {Component::notRequired, Component::healthy};
      case Integration::missing:
      case Integration::unsupported:
        return {Component::notRequired, Component::missing};
      case Integration::activationFailed:
        return {Component::notRequired, Component::activationFailed};
      case Integration::incompatible:
        return {Component::notRequired, Component::incompatible};
      case Integration::degraded:
        return {Component::notRequired, Component::degraded};
    }
  }
  return {Component::notRequired, Component::notRequired};
}

Task<QuillvaneAutotrackingReadinessEvidence> DesktopAutomatedTrackingReadinessProbe::probe() {
  const AutotrackingUiState first = runtime_->state();
  const Platform platform = QuillvaneAutotrackingPlatformDetector::detect(*environment_);
  std::optional<QuillvaneAutotrackingOptionalUrlStatus> status;
  if (readsUrlStatus(platform) || first.capabilities.supportsUrlTracking) {
    try {
      QuillvaneAutotrackingOptionalUrlStatus read = co_await runtime_->readOptionalUrlStatus();
      status = std::move(read);
    } catch (...) {
      status.reset();
    }
  }
  // The status read may have spanned a restart: the rest uses what holds now.
  const AutotrackingUiState state = runtime_->state();
  const AutotrackingCapabilitiesState& capabilities = state.capabilities;

  QuillvaneAutotrackingReadinessEvidence evidence;
  evidence.platform = platform;
  const AutomatedTrackingHostComponents components = hostComponentsFor(platform, state.integration);
  evidence.hostComponent = components.hostComponent;
  evidence.desktopIntegration = components.desktopIntegration;

  bool urlObservation = false;
  if (capabilities.supportsUrlTracking) {
    urlObservation = true;
  } else if (platform == Platform::kdeWayland || platform == Platform::gnomeWayland) {
    urlObservation = status ? status->supported : true;
  } else {
    urlObservation = status ? status->supported : false;
  }
  const bool workspaceObservation =
      capabilities.supportsWorkspaceTracking || (status ? status->workspaceSupported : false);
  if (hasAnyCaptureCapability(capabilities) || workspaceObservation || urlObservation) {
    QuillvaneAutotrackingCapabilityEvidence capability;
    capability.focus = capabilities.supportsFocusTracking;
    capability.optionalUrl = urlObservation;
    if (capabilities.protocolVersion) capability.protocolVersion = *capabilities.protocolVersion;
    evidence.capability = capability;
  }
  evidence.runtime = runtimeComponentOf(state.lifecycle);
  evidence.permission = permissionOf(state.permission);
  if (status) evidence.optionalUrlPermission = optionalUrlPermissionOf(*status);
  evidence.optionalUrlStatus = status;
  // This build has no macOS permission snapshot to replace the evidence with.
  co_return evidence;
}

}  // namespace qv::autotracking
