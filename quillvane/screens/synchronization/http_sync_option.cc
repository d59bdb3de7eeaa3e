#include "quillvane/screens/synchronization/http_sync_option.h"

#include <cxxabi.h>

#include <cstdlib>
#include <utility>

#include "base/async/scheduler.h"
#include "base/async/sleep.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/startup/error_match.h"
#include "quillvane/synchronization/http/sync_crypto_exceptions.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane/synchronization/synchronization_governor.h"

namespace qv::synchronization {

namespace {

constexpr char kWorkspaceAccessDenied[] = "WORKSPACE_ACCESS_DENIED";

template <class E>
const E* as(const std::exception_ptr& error) {
  return startup_detail::errorAs<E>(error);
}

// The error's own class name, without its namespaces.
std::string typeNameOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) return "Unknown";
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
  }
}

const char* stateName(PersonalAuthorityState state) {
  switch (state) {
    case PersonalAuthorityState::notRequired: return "notRequired";
    case PersonalAuthorityState::notSetUp: return "notSetUp";
    case PersonalAuthorityState::setupInProgress: return "setupInProgress";
    case PersonalAuthorityState::recoveryInProgress: return "recoveryInProgress";
    case PersonalAuthorityState::pending: return "pending";
    case PersonalAuthorityState::contained: return "contained";
    case PersonalAuthorityState::restored: return "restored";
  }
  return "unknown";
}

// "type=<name>" and, for an authority refusal, its state.
std::string describeForLog(const std::exception_ptr& error) {
  std::string line = "type=" + typeNameOf(error);
  if (const auto* authority = as<PersonalAuthorityReconstructionSyncException>(error))
    line += std::string(" authority_state=") + stateName(authority->status().state);
  return line;
}

bool shouldSuppressAuthSnackbar(const std::exception_ptr& error) {
  const auto* api = as<ApiException>(error);
  return api && api->statusCode() == 401 && api->machineCode() == kWorkspaceAccessDenied;
}

}  // namespace

std::optional<recovery::PersonalCryptoDiagnostic> diagnosticFromError(const std::exception_ptr& error) {
  if (const auto* carrier = as<recovery::PersonalCryptoDiagnosticException>(error)) return carrier->diagnostic();
  if (const auto* api = as<ApiException>(error)) {
    if (!api->machineCode()) return std::nullopt;
    return recovery::PersonalCryptoDiagnostic::fromMachineCode(*api->machineCode(), api->statusCode());
  }
  return std::nullopt;
}

bool isRetiredDekUploadBlock(const std::exception_ptr& error) {
  if (as<sync::RetiredDekUploadException>(error)) return true;
  const auto* carrier = as<recovery::PersonalCryptoDiagnosticException>(error);
  return carrier && carrier->diagnostic().category() == recovery::PersonalCryptoDiagnosticCategory::retiredDekUpload;
}

// --- Seams over the real services

HttpSyncKeyAccess httpSyncKeyAccessFrom(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                        std::shared_ptr<keys::EpochKeyProvisioningService> provisioning) {
  HttpSyncKeyAccess access;
  access.warmup = [keyManager] { return keyManager->warmup(); };
  access.isPersonalAccessSetupIncomplete = [keyManager] { return keyManager->isPersonalAccessSetupIncomplete(); };
  access.resolvesCurrentUserMasterKey = [keyManager]() -> Task<bool> {
    auto resolved = co_await keyManager->resolveUmk();
    co_return resolved.has_value();
  };
  access.assertPersonalAccessSetupComplete = [keyManager] { return keyManager->assertPersonalAccessSetupComplete(); };
  if (provisioning)
    access.pendingWraps = [keyManager, provisioning] { return sync::http::pendingWrapSourcesOf(keyManager, provisioning); };
  return access;
}

PlaintextMigration plaintextMigrationFrom(std::shared_ptr<epochs::EpochMigrationService> migration) {
  PlaintextMigration seam;
  seam.countPlaintextEpochs = [migration] { return migration->countPlaintextEpochs(); };
  seam.start = [migration] { return migration->start(); };
  seam.isInProgress = [migration] { return migration->state().isRunning || migration->state().isPaused; };
  return seam;
}

HttpSyncTransport httpSyncTransportFrom(std::shared_ptr<SynchronizationGovernor> governor) {
  HttpSyncTransport transport;
  transport.nodeId = [governor] { return governor->nodeId(); };
  transport.refreshNetworkSyncState = [governor] { return governor->refreshNetworkSyncState(); };
  transport.resetHttpSync = [governor] { return governor->resetHttpSync(); };
  transport.events = governor->eventPipe();
  return transport;
}

// --- Free functions of the enablement

Task<void> uploadPendingHttpSyncWraps(SynchronizationBloc& settings, const HttpSyncKeyAccess& keys, AppLogger& log) {
  co_await settings.assertAutomaticWrapPublicationAllowed();
  try {
    if (!keys.pendingWraps) co_return;
    const sync::http::PendingWrapSources sources = keys.pendingWraps();
    co_await sync::http::publishPendingRecoveryWrapsToHttp(sources, "[HTTP Sync]", log);
    const std::vector<crypto::DekWrapRecord> wraps = co_await sources.dekWrapsNeedingServerUpload();
    if (wraps.empty()) co_return;
    log.trace("[HTTP Sync] Uploading " + std::to_string(wraps.size()) + " stored DEK wrap(s) to server");
    for (const crypto::DekWrapRecord& wrap : wraps) {
      if (wrap.domain == "workspace") {
        const auto outcome = co_await sources.reconcileWorkspaceDekWrap(wrap);
        log.trace("[HTTP Sync] Pending workspace DEK wrap outcome=" + crypto::toString(outcome) +
                  " (workspace_id=" + wrap.workspaceId.value_or("") + ", dek_id=" + wrap.dekId +
                  ", wrap_id=" + wrap.wrapId() + ")");
        continue;
      }
      const bool uploaded = co_await sources.publishDekWrap(wrap);
      if (!uploaded) continue;
      co_await sources.markDekWrapUploaded(wrap);
      log.trace("[HTTP Sync] Uploaded DEK wrap " + wrap.dekId);
    }
  } catch (...) {
    log.trace("[HTTP Sync] Failed to upload pending wraps");
  }
}

Task<void> refreshPersonalAccessSetupHttpAdmission(PersonalAuthorityReconstructionLifecycle& lifecycle,
                                                   SynchronizationBloc& settings) {
  co_await lifecycle.run();
  co_await settings.assertHttpSyncAllowed();
}

// --- State

std::string HttpSyncOptionState::subtitle() const {
  if (enabled && suspended) return "Enabled, but suspended until you sign in again.";
  if (enabled && !active) return "Enabled, but paused until account Data access is ready.";
  return "Synchronize through Quillvane servers over HTTPS.";
}

// --- Texts

std::string HttpSyncOption::httpAuthorityFailureMessage(const PersonalAuthorityStatus& status) {
  switch (status.state) {
    case PersonalAuthorityState::setupInProgress:
      return "Access setup is unfinished. Use Finish setup above. Sync stays off.";
    case PersonalAuthorityState::recoveryInProgress:
      return "Finish Data access recovery before turning on sync. Sync stays off.";
    case PersonalAuthorityState::pending:
      if (status.nextAction == PersonalAuthorityNextAction::retryAfterConnectivityReturns)
        return "Could not check your access setup. The service is unavailable. Try again later. Sync stays off.";
      break;
    default:
      break;
  }
  return "Could not check your access setup. Check Data access and try again. Sync stays off.";
}

std::string HttpSyncOption::httpSyncFailureMessage(const std::exception_ptr& error, bool value) {
  const std::string verb = value ? "turn on" : "turn off";
  const std::string tail = value ? "Sync stays off." : "Sync remains on.";
  if (as<SyncUpdateRequiredException>(error))
    return "The sync server uses a newer version of Quillvane than this app. Update Quillvane before turning on "
           "HTTP sync. Sync stays off.";
  if (const auto* authority = as<PersonalAuthorityReconstructionSyncException>(error))
    return httpAuthorityFailureMessage(authority->status());
  if (value && as<sync::RetiredDekUploadException>(error))
    return "Some Team records use an older Team key. Ask a workspace Owner or admin to check and update older Team "
           "records in the Portal. Sync remains on while the records are updated.";
  if (as<HttpSyncAccountAccessUnavailable>(error))
    return "Connect your account and finish Data access setup before turning on HTTP sync.";
  if (const auto* api = as<ApiException>(error)) {
    const int status = api->statusCode();
    if (status == 401) return "Authentication failed. Your session may have expired. Sign in again and retry.";
    if (status == 404 || status == 405 || status == 501)
      return "This server does not support the required sync service. Use a compatible server before trying to " +
             verb + " sync. " + tail;
    if (status >= 500) return "The sync service is unavailable right now. Try again later. " + tail;
  }
  return "Could not " + verb + " sync. Check your connection and try again.";
}

// --- Life cycle

std::shared_ptr<HttpSyncOption> HttpSyncOption::create(HttpSyncOptionCollaborators with,
                                                       HttpSyncOptionPresenter& presenter) {
  return std::shared_ptr<HttpSyncOption>(new HttpSyncOption(std::move(with), presenter));
}

HttpSyncOption::HttpSyncOption(HttpSyncOptionCollaborators with, HttpSyncOptionPresenter& presenter)
    : with_(std::move(with)), presenter_(presenter) {
  with_.dialogs = encryption_settings::dialogsOrCancelled(std::move(with_.dialogs));
}

HttpSyncOption::~HttpSyncOption() { dispose(); }

void HttpSyncOption::dispose() {
  shown_ = false;
  events_.cancel();
}

Task<void> HttpSyncOption::show() {
  auto self = shared_from_this();
  shown_ = true;
  if (with_.transport.events) {
    std::weak_ptr<HttpSyncOption> weak = self;
    events_ = with_.transport.events->listen([weak](const SyncEvent& event) {
      if (auto alive = weak.lock()) alive->handleSyncEvent(event);
    });
  }
  co_await loadInitial();
}

Task<void> HttpSyncOption::loadInitial() {
  auto self = shared_from_this();
  const bool enabled = with_.settings->isHttpSyncEnabled();
  const bool suspended = with_.settings->isHttpSyncSuspended();
  const bool active = co_await with_.settings->isHttpSyncActive();
  update([&](HttpSyncOptionState& state) {
    state.enabled = enabled;
    state.suspended = suspended;
    state.active = active;
    state.busy = false;
  });
}

void HttpSyncOption::update(const std::function<void(HttpSyncOptionState&)>& change) {
  if (!shown_) return;
  change(state_);
  presenter_.rebuild();
}

// --- Switch

Task<void> HttpSyncOption::toggle(bool value) {
  // A second tap while the checks run (the migration wait may last two
  // minutes without a dialog) would start a second preparation beside it.
  if (state_.busy || preparing_) co_return;
  auto self = shared_from_this();
  preparing_ = true;
  std::exception_ptr failure;
  try {
    co_await prepareAndToggle(value);
  } catch (...) {
    failure = std::current_exception();
  }
  preparing_ = false;
  if (!failure) {
    if (shown_) presenter_.rebuild();
    co_return;
  }
  with_.log->error("[HTTP Sync] Setup before enabling sync failed " + describeForLog(failure));
  const std::string message = failureOfPreparation(failure);
  update([&](HttpSyncOptionState& state) { state.errorMessage = message; });
}

std::string HttpSyncOption::failureOfPreparation(const std::exception_ptr& error) const {
  if (const auto* authority = as<PersonalAuthorityReconstructionSyncException>(error))
    return httpAuthorityFailureMessage(authority->status());
  if (as<HttpSyncAccountAccessUnavailable>(error)) return kAccountAccessUnverifiedMessage;
  if (with_.lifecycle && with_.lifecycle->status().state == PersonalAuthorityState::setupInProgress)
    return kAccessSetupUnfinishedMessage;
  return kDataProtectionCheckFailedMessage;
}

// --- Preparation

Task<void> HttpSyncOption::prepareAndToggle(bool value) {
  if (!value) {
    co_await applyEnabled(false);
    co_return;
  }
  if (!co_await prepareAuthority()) co_return;
  if (!co_await resumeReconciliation()) co_return;
  const bool configured = co_await isEncryptionConfigured();
  if (!configured) {
    const bool setUp = co_await setUpMissingAccess();
    if (!setUp) co_return;
  }
  const bool isProtected = co_await ensureLocalDataProtectedBeforeSync();
  if (!isProtected) co_return;
  co_await applyEnabled(true);
}

Task<bool> HttpSyncOption::prepareAuthority() {
  if (!with_.lifecycle) co_return true;
  co_await with_.lifecycle->run();
  switch (with_.lifecycle->status().state) {
    case PersonalAuthorityState::setupInProgress:
      co_await with_.dialogs->resumePersonalAccessSetup(presenter_.dialogContext());
      co_await refreshAdmissionAfterSetup(with_.lifecycle.get());
      break;
    case PersonalAuthorityState::notRequired:
    case PersonalAuthorityState::notSetUp:
    case PersonalAuthorityState::restored:
      break;
    default:
      co_await with_.lifecycle->assertOrdinarySyncAllowed();
      break;
  }
  co_return true;
}

Task<bool> HttpSyncOption::resumeReconciliation() {
  if (!with_.reconciliation) co_return true;
  bool unlockRequired = false;
  try {
    co_await with_.reconciliation->resume();
  } catch (const PersonalAccessReconciliationUnlockRequired&) {
    unlockRequired = true;
  }
  if (!unlockRequired) co_return true;
  if (!shown_) co_return false;
  const std::string folder = with_.settings->getSyncRoot();
  if (!shown_) co_return false;
  encryption_settings::RecoveryUnlockRequest request;
  request.httpSync = true;
  if (!folder.empty()) request.sharedFolderPath = folder;
  const bool unlocked = co_await with_.dialogs->showRecoveryUnlockDialog(presenter_.dialogContext(), request);
  if (!unlocked) co_return false;
  co_await with_.reconciliation->resume();
  co_return true;
}

Task<bool> HttpSyncOption::isEncryptionConfigured() {
  co_await with_.keys.warmup();
  const bool incomplete = co_await with_.keys.isPersonalAccessSetupIncomplete();
  if (incomplete) co_return false;
  const bool resolves = co_await with_.keys.resolvesCurrentUserMasterKey();
  co_return resolves;
}

Task<bool> HttpSyncOption::setUpMissingAccess() {
  if (!with_.lifecycle) throw HttpSyncAccountAccessUnavailable();
  if (with_.lifecycle->status().state != PersonalAuthorityState::notSetUp) {
    const bool confirmed = co_await confirmAccessSetElsewhere();
    co_return confirmed;
  }
  const bool setUp = co_await setUpFirstAccess();
  co_return setUp;
}

Task<bool> HttpSyncOption::confirmAccessSetElsewhere() {
  co_await with_.lifecycle->assertOrdinarySyncAllowed();
  bool confirmed = false;
  if (with_.confirmExistingDeviceForHttpSync) confirmed = co_await with_.confirmExistingDeviceForHttpSync();
  if (!shown_) co_return false;
  if (!confirmed) {
    encryption_settings::RecoveryUnlockRequest request;
    request.httpSync = true;
    request.currentAccountOnly = true;
    const bool unlocked = co_await with_.dialogs->showRecoveryUnlockDialog(presenter_.dialogContext(), request);
    if (!unlocked) co_return false;
  }
  co_await refreshAdmissionAfterSetup(with_.lifecycle.get());
  co_await with_.keys.assertPersonalAccessSetupComplete();
  co_return true;
}

Task<bool> HttpSyncOption::setUpFirstAccess() {
  const std::string folder = with_.settings->getSyncRoot();
  std::optional<std::string> folderPath;
  if (!folder.empty()) folderPath = folder;
  const auto availability = co_await with_.dialogs->detectPersonalAccessBootstrapAvailability(folderPath);
  const bool offered = co_await with_.dialogs->shouldOfferExistingAccessChoice(availability);
  if (!offered) {
    const bool onboarded = co_await onboardForSync();
    co_return onboarded;
  }
  if (!shown_) co_return false;
  const auto choice =
      co_await with_.dialogs->showPersonalAccessBootstrapChoiceDialog(presenter_.dialogContext(), availability, true);
  if (!choice) co_return false;
  if (*choice != encryption_settings::PersonalAccessBootstrapAction::recoverExisting) {
    const bool onboarded = co_await onboardForSync();
    co_return onboarded;
  }
  encryption_settings::RecoveryUnlockRequest request;
  request.httpSync = true;
  request.sharedFolderPath = folderPath;
  const bool unlocked = co_await with_.dialogs->showRecoveryUnlockDialog(presenter_.dialogContext(), request);
  if (!unlocked) co_return false;
  const bool isProtected = co_await ensureLocalDataProtectedBeforeSync();
  co_return isProtected;
}

Task<bool> HttpSyncOption::onboardForSync() {
  encryption_settings::EncryptionOnboardingRequest request;
  request.requiredForSync = true;
  request.initialMethod = encryption_settings::AccessMethodKind::code;
  const bool completed = co_await with_.dialogs->showEncryptionOnboardingDialog(presenter_.dialogContext(), request);
  if (!completed) co_return false;
  co_await refreshAdmissionAfterSetup(with_.lifecycle.get());
  co_await migratePlaintextEpochs();
  co_return true;
}

Task<void> HttpSyncOption::refreshAdmissionAfterSetup(PersonalAuthorityReconstructionLifecycle* lifecycle) {
  if (!lifecycle) lifecycle = with_.lifecycle.get();
  if (!lifecycle) co_return;
  co_await refreshPersonalAccessSetupHttpAdmission(*lifecycle, *with_.settings);
}

Task<void> HttpSyncOption::migratePlaintextEpochs() {
  const std::int64_t count = co_await with_.migration.countPlaintextEpochs();
  if (count <= 0) co_return;
  with_.log->trace("[HTTP Sync] Auto-starting migration for " + std::to_string(count) + " plaintext epoch(s)");
  co_await with_.migration.start();
}

Task<bool> HttpSyncOption::ensureLocalDataProtectedBeforeSync() {
  const std::int64_t count = co_await with_.migration.countPlaintextEpochs();
  if (count <= 0) co_return true;
  const PlaintextProtectionAction action = co_await presenter_.showPlaintextProtectionDialog(count);
  switch (action) {
    case PlaintextProtectionAction::cancel:
      co_return false;
    case PlaintextProtectionAction::encryptNow: {
      const bool done = co_await runMigrationToCompletion(count);
      co_return done;
    }
    case PlaintextProtectionAction::openSettings: {
      if (!shown_) co_return false;
      co_await with_.dialogs->openDataAccessScreen(presenter_.dialogContext());
      const std::int64_t left = co_await with_.migration.countPlaintextEpochs();
      co_return left == 0;
    }
  }
  co_return false;
}

Task<bool> HttpSyncOption::runMigrationToCompletion(std::int64_t plaintextCount) {
  const bool started = co_await with_.migration.start();
  if (!started) {
    const std::int64_t left = co_await with_.migration.countPlaintextEpochs();
    co_return left == 0;
  }
  Scheduler& loop = Scheduler::current();
  const Instant deadline = loop.now() + kPlaintextMigrationWaitLimit;
  while (loop.now() < deadline && with_.migration.isInProgress()) {
    co_await sleepFor(kPlaintextMigrationPollInterval);
  }
  const std::int64_t left = co_await with_.migration.countPlaintextEpochs();
  if (left > 0)
    throw std::runtime_error("Local plaintext migration did not finish. Remaining plaintext epochs: " +
                             std::to_string(left));
  with_.log->trace("[HTTP Sync] Local plaintext migration completed before enabling sync (migrated=" +
                   std::to_string(plaintextCount) + ")");
  co_return true;
}

// --- Applying

Task<void> HttpSyncOption::applyEnabled(bool value) {
  if (!shown_) co_return;
  auto self = shared_from_this();
  update([&](HttpSyncOptionState& state) {
    state.busy = true;
    state.errorMessage.reset();
    state.diagnostic.reset();
    state.retiredKeyNotice = false;
    state.enabled = value;
  });
  std::exception_ptr failure;
  try {
    co_await writeAndApply(value);
  } catch (...) {
    failure = std::current_exception();
  }

  bool retired = false;
  bool retiredUpload = false;
  std::optional<bool> restored;
  std::exception_ptr secondary;
  if (failure) {
    try {
      const auto diagnostic = diagnosticFromError(failure);
      update([&](HttpSyncOptionState& state) { state.diagnostic = diagnostic; });
      with_.log->error("[HTTP Sync] Error while applying sync state " + describeForLog(failure));
      retired = value && isRetiredDekUploadBlock(failure);
      retiredUpload = value && as<sync::RetiredDekUploadException>(failure);
      if (retiredUpload) update([](HttpSyncOptionState& state) { state.retiredKeyNotice = true; });
      if (!retired) restored = co_await restorePreviousPosition(value);
      if (retired) co_await runHistoricalReencryptionRecovery();
      if (shown_ && (!retired || retiredUpload) && !shouldSuppressAuthSnackbar(failure))
        presenter_.showSnackBar(httpSyncFailureMessage(failure, value), AppSnackBarSeverity::error);
    } catch (...) {
      secondary = std::current_exception();
    }
  }

  const bool active = co_await with_.settings->isHttpSyncActive();
  update([&](HttpSyncOptionState& state) {
    state.active = active;
    state.busy = false;
    state.suspended = false;
    if (!failure) {
      state.errorMessage.reset();
      state.diagnostic.reset();
      return;
    }
    state.enabled = retired ? true : restored.value_or(false);
    const bool quiet = isRetiredDekUploadBlock(failure) && !(retiredUpload && state.retiredKeyNotice);
    if (quiet)
      state.errorMessage.reset();
    else
      state.errorMessage = httpSyncFailureMessage(failure, value);
  });
  if (secondary) std::rethrow_exception(secondary);
}

Task<void> HttpSyncOption::writeAndApply(bool value) {
  co_await with_.settings->setHttpSyncEnabled(value);
  if (value) {
    co_await with_.settings->clearSyncCompatibilityError(with_.transport.nodeId());
    co_await uploadPendingHttpSyncWraps(*with_.settings, with_.keys, *with_.log);
  }
  co_await with_.transport.refreshNetworkSyncState();
}

Task<std::optional<bool>> HttpSyncOption::restorePreviousPosition(bool value) {
  std::optional<bool> restored;
  bool written = false;
  try {
    co_await with_.settings->setHttpSyncEnabled(!value);
    written = true;
  } catch (...) {
    with_.log->error("[HTTP Sync] Failed to restore previous sync state");
  }
  if (!written) {
    try {
      restored = with_.settings->isHttpSyncEnabled();
    } catch (...) {
      restored = false;
    }
    co_return restored;
  }
  restored = !value;
  try {
    co_await with_.transport.refreshNetworkSyncState();
  } catch (...) {
    with_.log->error("[HTTP Sync] Failed to apply restored sync state");
  }
  co_return restored;
}

Task<void> HttpSyncOption::runHistoricalReencryptionRecovery() {
  if (!with_.runHistoricalReencryptionOnce) co_return;
  try {
    co_await with_.runHistoricalReencryptionOnce();
  } catch (const std::exception& error) {
    with_.log->trace(std::string("[HistoricalReencryption] Immediate recovery trigger failed: ") + error.what());
  } catch (...) {
    with_.log->trace("[HistoricalReencryption] Immediate recovery trigger failed: unknown error");
  }
}

// --- Reset

Task<void> HttpSyncOption::resetCursor() {
  if (state_.busy || preparing_) co_return;
  auto self = shared_from_this();
  const bool confirmed = co_await presenter_.showResetHttpSyncDialog();
  if (!confirmed) co_return;
  update([](HttpSyncOptionState& state) {
    state.busy = true;
    state.errorMessage.reset();
  });
  try {
    const std::optional<std::string> token = co_await with_.transport.resetHttpSync();
    if (!shown_) co_return;
    presenter_.showSnackBar(token ? "HTTP sync reset complete (Token: " + *token + ")"
                                  : std::string("HTTP sync reset complete. Starting fresh sync..."),
                            AppSnackBarSeverity::success);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    with_.log->error("[HTTP Sync] Failed to reset sync state");
    if (!shown_) co_return;
    update([](HttpSyncOptionState& state) { state.errorMessage = kResetFailedMessage; });
    if (!shouldSuppressAuthSnackbar(failure)) presenter_.showSnackBar(kResetFailedMessage, AppSnackBarSeverity::error);
  }
  update([](HttpSyncOptionState& state) { state.busy = false; });
}

// --- Events

void HttpSyncOption::handleSyncEvent(const SyncEvent& event) {
  if (!shown_) return;
  const bool network = event.source == SyncEventSource::network;
  if (event.type == SyncEventType::sync && network && event.isPersonalScope == false && event.isFullCycle &&
      state_.retiredKeyNotice) {
    update([](HttpSyncOptionState& state) {
      state.retiredKeyNotice = false;
      state.errorMessage.reset();
    });
    return;
  }
  if (event.type == SyncEventType::sync && network && event.isPersonalScope == true && state_.diagnostic) {
    update([](HttpSyncOptionState& state) { state.diagnostic.reset(); });
    return;
  }
  if (event.type != SyncEventType::exception) return;
  if (const auto* carrier = as<recovery::PersonalCryptoDiagnosticException>(event.error)) {
    const recovery::PersonalCryptoDiagnostic diagnostic = carrier->diagnostic();
    update([&](HttpSyncOptionState& state) { state.diagnostic = diagnostic; });
    return;
  }
  if (const auto* api = as<ApiException>(event.error)) {
    if (api->statusCode() == 401 && api->machineCode() != kWorkspaceAccessDenied)
      presenter_.showSnackBar(kSessionExpiredEventMessage, AppSnackBarSeverity::error);
  }
}

}  // namespace qv::synchronization
