#include "quillvane/di/di.h"

#include <memory>

namespace qv {

namespace {

std::unique_ptr<DiSessionState>& stateSlot() {
  // Never destroyed, like the container: the record outlives every session.
  static auto* slot = new std::unique_ptr<DiSessionState>();
  return *slot;
}

}  // namespace

DiSessionState& Di::state() {
  auto& slot = stateSlot();
  if (!slot) slot = std::make_unique<DiSessionState>();
  return *slot;
}

ValueNotifier<int>& Di::sessionGeneration() { return state().generation; }

bool Di::isSessionTransitioning() { return state().transitioning; }

const std::optional<std::string>& Di::sessionTransitionFailure() { return state().transitionFailure; }

bool Di::hasAttachedProfile() { return state().hasAttachedProfile; }

const std::optional<std::string>& Di::activeProfileId() { return state().attachedProfileId; }

bool Di::isAuthenticated() { return state().authenticated; }

std::optional<std::string> Di::pendingAuthenticationAccessToken() {
  const auto& pending = state().pendingAuthentication;
  if (!pending) return std::nullopt;
  return pending->accessToken;
}

std::string Di::sessionPhase() {
  const auto& record = state();
  if (record.setupComplete && !record.transitioning) return "ready";
  return record.phase;
}

Task<void> Di::setup(DiSetupOptions) { co_return; }
Task<void> Di::detachActiveProfile() { co_return; }
Task<void> Di::cancelPendingAuthentication() { co_return; }
Task<void> Di::recoverFailedSession() { co_return; }
Task<void> Di::shutdownApplication() { co_return; }

void Di::markApplicationUiMounted() { state().uiMounted = true; }

void Di::resetForTesting() {
  container().clear();
  stateSlot() = std::make_unique<DiSessionState>();
}

}  // namespace qv
