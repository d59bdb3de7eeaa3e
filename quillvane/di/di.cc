#include "quillvane/di/di.h"

#include <memory>
#include <utility>

#include "quillvane/di/di_session.h"
#include "quillvane/services/profile/profile_preference_operation_gate.h"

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

const std::shared_ptr<autotracking::AutotrackingProfileRuntimeCoordinator>& Di::autotracking() {
  return state().autotracking;
}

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

DiHost& Di::host() {
  static auto* host = new DiHost();
  return *host;
}

void Di::installHost(DiHost installed) { host() = std::move(installed); }

// Each operation holds the transition gate for its whole run; one that starts
// while another runs waits for it instead of interleaving with it. Once the
// shutdown was asked for, every change is refused, also one that was already
// waiting for the gate.

namespace {

void refuseAfterShutdown(const DiSessionState& record) {
  if (record.shutdownRequested) throw SessionClosingError("Quillvane is closing; the session can no longer change.");
}

}  // namespace

Task<void> Di::setup(DiSetupOptions options) {
  auto guard = co_await state().transitionGate.acquire();
  refuseAfterShutdown(state());
  co_await DiSession::setupDi(std::move(options));
}

Task<ProfileActivationResult> Di::activateAfterAuthentication(std::string accessToken,
                                                              std::optional<std::string> refreshToken) {
  auto guard = co_await state().transitionGate.acquire();
  refuseAfterShutdown(state());
  co_return co_await DiSession::activateAfterAuthentication(std::move(accessToken), std::move(refreshToken));
}

Task<ProfileActivationResult> Di::adoptAfterExplicitConsent(std::string accessToken) {
  auto guard = co_await state().transitionGate.acquire();
  refuseAfterShutdown(state());
  co_return co_await DiSession::adoptAfterExplicitConsent(std::move(accessToken));
}

Task<ProfileActivationResult> Di::continueWithoutAdoption(std::string accessToken) {
  auto guard = co_await state().transitionGate.acquire();
  refuseAfterShutdown(state());
  co_return co_await DiSession::continueWithoutAdoption(std::move(accessToken));
}

Task<void> Di::detachActiveProfile() {
  auto guard = co_await state().transitionGate.acquire();
  refuseAfterShutdown(state());
  co_await DiSession::rebuildLoggedOut();
}

Task<void> Di::cancelPendingAuthentication() {
  auto guard = co_await state().transitionGate.acquire();
  refuseAfterShutdown(state());
  co_await DiSession::cancelPendingAuthentication();
}

Task<void> Di::recoverFailedSession() {
  // Asked while a transition runs it does nothing, as before the wait.
  if (state().transitioning || state().shutdownRequested) co_return;
  const bool failureRecorded = state().transitionFailure.has_value();
  auto guard = co_await state().transitionGate.acquire();
  // What ran meanwhile may have mended the session (a sign-in that waited
  // for its answer): then there is nothing to recover, and its fresh tokens
  // stay.
  if (state().shutdownRequested) co_return;
  if (failureRecorded && !state().transitionFailure) co_return;
  co_await DiSession::recoverFailedSession();
}

Task<void> Di::shutdownApplication() {
  state().shutdownRequested = true;
  auto guard = co_await state().transitionGate.acquire();
  co_await DiSession::shutdownApplication();
}

void Di::markApplicationUiMounted() { state().uiMounted = true; }

void Di::resetForTesting() {
  container().clear();
  stateSlot() = std::make_unique<DiSessionState>();
  // A session attaches the profile's preferences through the process-wide
  // gate; the next test starts with none attached.
  ProfilePreferenceOperationGate::shared().resetForTesting();
}

}  // namespace qv
