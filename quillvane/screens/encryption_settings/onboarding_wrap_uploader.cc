#include "quillvane/screens/encryption_settings/onboarding_wrap_uploader.h"

#include <utility>

#include "base/ids/uuid.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/di/service_container.h"
#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"
#include "quillvane/services/access/personal_dek_activation_coordinator.h"
#include "quillvane/services/api/api_exceptions.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane_crypto/errors.h"

namespace qv::encryption_settings {

namespace {

using Json = access::Json;
using EnrollmentStatus = authority::PersonalSourceAuthorityEnrollmentStatus;

constexpr char kHttpTarget[] = "http";
constexpr char kPersonalDomain[] = "personal";

std::string enrollmentStatusName(EnrollmentStatus status) {
  switch (status) {
    case EnrollmentStatus::enrolled: return "enrolled";
    case EnrollmentStatus::enrollmentPending: return "enrollmentPending";
    case EnrollmentStatus::unlockRequired: return "unlockRequired";
    case EnrollmentStatus::authorityAmbiguous: return "authorityAmbiguous";
    case EnrollmentStatus::coverageIncomplete: return "coverageIncomplete";
    case EnrollmentStatus::recoveryInProgress: return "recoveryInProgress";
    case EnrollmentStatus::anchorConflict: return "anchorConflict";
    case EnrollmentStatus::unsupportedLegacyState: return "unsupportedLegacyState";
  }
  return "unknown";
}

std::string outcomeName(PersonalDekActivationOutcome outcome) {
  switch (outcome) {
    case PersonalDekActivationOutcome::committed: return "committed";
    case PersonalDekActivationOutcome::pending: return "pending";
    case PersonalDekActivationOutcome::blocked: return "blocked";
  }
  return "unknown";
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::optional<std::string> textMember(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

[[noreturn]] void refuse(const std::string& message) { throw crypto::StateError(message); }

template <class T>
std::shared_ptr<T> registered(ServiceContainer& container) {
  return container.isRegistered<T>() ? container.resolve<T>() : nullptr;
}

}  // namespace

OnboardingWrapUploaderCollaborators onboardingWrapUploaderCollaboratorsOf(ServiceContainer& container) {
  OnboardingWrapUploaderCollaborators with;
  with.synchronization = container.resolve<SynchronizationBloc>();
  with.folderKeys = container.resolve<FilesystemKeyStore>();
  with.provisioning = container.resolve<keys::EpochKeyProvisioningService>();
  with.keyManager = container.resolve<keys::EpochKeyManager>();
  with.log = resolveLoggerOrFallback();
  with.enrollment = registered<authority::PersonalSourceAuthorityEnrollmentCoordinator>(container);
  with.activation = registered<PersonalDekActivationCoordinator>(container);
  with.staging = registered<PersonalAccessSetupStagingCoordinator>(container);
  with.lifecycle = registered<PersonalAuthorityReconstructionLifecycle>(container);
  with.remote = registered<KeyWrapRemoteService>(container);
  return with;
}

OnboardingWrapUploader::OnboardingWrapUploader(OnboardingWrapUploaderCollaborators with) : with_(std::move(with)) {}

void OnboardingWrapUploader::trace(const std::string& message) const {
  if (with_.log) with_.log->trace(message);
}

Task<void> OnboardingWrapUploader::upload(OnboardingWrapUpload what) {
  co_await with_.synchronization->assertAutomaticWrapPublicationAllowed();
  trace("[Encryption Onboarding] Recovery confirmed, uploading pending wraps");
  const bool connected = co_await isConnected();
  std::optional<Receipt> receipt = what.confirmedStaging;
  std::optional<std::string> dekId = what.personalDekId;
  std::optional<crypto::DekWrapRecord> dekWrap = what.savedPersonalDekWrap;
  if (connected) {
    receipt = co_await stageIfConnected(what);
    if (receipt) {
      co_await adoptReceipt(*receipt, what);
      dekId = receipt->dekId;
      dekWrap = receipt->personalDekWrap;
    }
  }
  if (what.accessMethodWrap) {
    co_await publishToFolder(*what.accessMethodWrap);
    // With a receipt the staging already brought the wrap to the account.
    if (!receipt) co_await publishToAccount(*what.accessMethodWrap);
  }
  if (connected) co_await enroll(receipt);
  if (dekId) co_await activatePersonalDek(*dekId, std::move(dekWrap), receipt);
  // The gate last saw this set-up in progress (the receipt's check) and keeps
  // that status, which holds every personal write and sync, until it checks
  // again: the activation has just made the staged keys the account's.
  if (receipt && with_.lifecycle) co_await with_.lifecycle->run();
  trace("[Encryption Onboarding] Pending wrap publication attempts complete");
}

Task<bool> OnboardingWrapUploader::isConnected() {
  if (!with_.enrollment) co_return false;
  const bool connected = co_await with_.enrollment->isPortalConnected();
  co_return connected;
}

Task<std::optional<OnboardingWrapUploader::Receipt>> OnboardingWrapUploader::stageIfConnected(
    const OnboardingWrapUpload& what) {
  std::optional<Receipt> receipt = what.confirmedStaging;
  if (!with_.staging) {
    if (what.accessMethodWrap) throw authority::PersonalAccessSetupConnectionUnavailable();
    co_return receipt;
  }
  if (!receipt) receipt = co_await with_.staging->resumeSaved();
  if (!receipt) receipt = co_await stageNow(what);
  co_return receipt;
}

Task<OnboardingWrapUploader::Receipt> OnboardingWrapUploader::stageNow(const OnboardingWrapUpload& what) {
  if (with_.log) with_.log->info("[ACCESS SETUP SESSION] staging attempt started");
  std::optional<crypto::DekWrapRecord> dekWrap = what.savedPersonalDekWrap;
  if (!dekWrap && what.personalDekId) {
    const std::vector<crypto::DekWrapRecord> stored =
        co_await with_.keyManager->getStoredPersonalDekWraps(*what.personalDekId);
    if (!stored.empty()) dekWrap = stored.front();
  }
  std::optional<keys::ResolvedKey> umk;
  if (what.accessMethodWrap) umk = co_await with_.keyManager->resolveUmk(what.accessMethodWrap->keyId);
  if (!what.accessMethodWrap || !what.personalDekId || !dekWrap || !umk ||
      umk->keyId != what.accessMethodWrap->keyId) {
    refuse("Portable Personal setup requires its confirmed access method and saved data key.");
  }
  const std::optional<Json> keypair = co_await with_.keyManager->generateAndWrapUmkKeypair(umk->key, umk->keyId, true);
  if (!keypair) refuse("Personal setup keypair is unavailable.");
  std::string requestId = textMember(dekWrap->metadata, "setup_request_id").value_or("");
  if (requestId.empty()) requestId = generateUuidV4();
  Task<Receipt> staging = with_.staging->stage(*dekWrap, requestId, *keypair, *what.accessMethodWrap);
  Receipt receipt = co_await std::move(staging);
  if (with_.log) with_.log->info("[ACCESS SETUP SESSION] staging receipt received");
  co_return receipt;
}

Task<void> OnboardingWrapUploader::adoptReceipt(const Receipt& receipt, const OnboardingWrapUpload& what) {
  const std::optional<std::string> userId = co_await with_.keyManager->getCurrentUserId();
  if (!nonEmpty(userId) || *userId != receipt.canonicalPrincipalId) refuse("Personal setup belongs to another account.");
  const bool otherWrap = what.accessMethodWrap && (what.accessMethodWrap->wrapId != receipt.umkWrap.wrapId ||
                                                   what.accessMethodWrap->keyId != receipt.umkKeyId);
  const bool otherDek = what.personalDekId && *what.personalDekId != receipt.dekId;
  if (otherWrap || otherDek) refuse("Another Personal setup won. Unlock its access method to continue.");
  if (!with_.lifecycle) refuse("Personal setup continuation could not be verified.");
  const PersonalAuthorityStatus status = co_await with_.lifecycle->run();
  if (status.state != PersonalAuthorityState::setupInProgress) {
    refuse("Personal setup continuation could not be verified.");
  }
  keys::WrapPublicationVerified verified;
  verified.apiRowId = receipt.umkWrap.apiRowId;
  verified.setupRequestId = receipt.requestId;
  verified.setupUmkKeyId = receipt.umkKeyId;
  verified.setupDekId = receipt.dekId;
  co_await with_.keyManager->markWrapPublicationVerified(receipt.umkWrap.wrapId, kHttpTarget, std::move(verified));
  keys::DekWrapMetadataUpdate uploaded;
  uploaded.lastUploadAttemptId = receipt.requestId;
  uploaded.setupRequestId = receipt.requestId;
  uploaded.setupUmkKeyId = receipt.umkKeyId;
  uploaded.setupDekId = receipt.dekId;
  co_await with_.keyManager->markDekWrapUploadedToServer(keys::resolveDekWrapId(receipt.personalDekWrap),
                                                         kPersonalDomain, std::move(uploaded));
}

Task<void> OnboardingWrapUploader::publishToFolder(const crypto::KeyWrapRecord& wrap) {
  const std::string root = with_.synchronization->getSyncRoot();
  if (root.empty()) co_return;
  std::exception_ptr failure;
  try {
    trace("[Encryption Onboarding] Publishing recovery wrap to filesystem sync");
    const crypto::KeyWrapRecord acknowledged = co_await with_.folderKeys->publishWrap(root, wrap);
    if (acknowledged.wrapId != wrap.wrapId || acknowledged.ciphertext != wrap.ciphertext) {
      throw std::runtime_error("Filesystem recovery wrap acknowledgement did not match");
    }
    co_await with_.folderKeys->writeLatestPointer(root, wrap.keyId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) trace("[Encryption Onboarding] Filesystem sync upload failed: " + describeFailure(failure));
}

Task<void> OnboardingWrapUploader::publishToAccount(const crypto::KeyWrapRecord& wrap) {
  std::exception_ptr failure;
  try {
    trace("[Encryption Onboarding] Publishing recovery wrap to server");
    const crypto::WrapPublicationAcknowledgement acknowledged = co_await with_.provisioning->publishWrap(wrap);
    if (!acknowledged.confirms(wrap, true)) throw std::runtime_error("Server recovery wrap acknowledgement did not match");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) trace("[Encryption Onboarding] Recovery wrap upload failed: " + describeFailure(failure));
}

Task<void> OnboardingWrapUploader::enroll(const std::optional<Receipt>& receipt) {
  authority::PersonalSourceAuthorityEnrollmentResult result;
  if (receipt) {
    result = co_await with_.enrollment->runStagedBootstrap(receipt->requestId);
  } else {
    result = co_await with_.enrollment->runVirginBootstrap();
  }
  if (result.status == EnrollmentStatus::enrolled) co_return;
  std::string line = "[Encryption Onboarding] Authority enrollment: " + enrollmentStatusName(result.status) +
                     "; attempted=" + (result.attempted ? "true" : "false");
  if (result.message) line += "; " + *result.message;
  if (with_.log) with_.log->warning(line);
  refuse("Portal Personal authority enrollment remains pending.");
}

Task<void> OnboardingWrapUploader::activatePersonalDek(std::string dekId, std::optional<crypto::DekWrapRecord> dekWrap,
                                                       const std::optional<Receipt>& receipt) {
  std::exception_ptr failure;
  try {
    trace("[Encryption Onboarding] Uploading personal DEK wrap: " + dekId);
    if (!with_.activation || !with_.remote) refuse("Personal DEK activation lineage is unavailable.");
    const std::optional<std::string> userId = co_await with_.keyManager->getCurrentUserId();
    if (!dekWrap) {
      const std::vector<crypto::DekWrapRecord> stored = co_await with_.keyManager->getStoredPersonalDekWraps(dekId);
      if (!stored.empty()) dekWrap = stored.front();
    }
    if (!nonEmpty(userId) || !dekWrap || dekWrap->domain != kPersonalDomain || dekWrap->dekId != dekId) {
      refuse("Personal DEK bootstrap evidence is unavailable.");
    }
    co_await activateOrResume(dekId, *userId, *dekWrap, receipt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  trace("[Encryption Onboarding] Personal DEK wrap upload failed: " + describeFailure(failure));
  std::rethrow_exception(failure);
}

Task<void> OnboardingWrapUploader::activateOrResume(const std::string& dekId, const std::string& userId,
                                                    const crypto::DekWrapRecord& dekWrap,
                                                    const std::optional<Receipt>& receipt) {
  const std::optional<Json> pending = co_await with_.activation->pendingSelectionRequest();
  PersonalDekActivationOutcome outcome = PersonalDekActivationOutcome::pending;
  if (!pending) {
    const bool published = co_await with_.remote->createContentKey(dekId, userId);
    if (!published) refuse("Personal content key publication was not confirmed.");
    const Json payload = KeyWrapRemoteService::personalDekWrapUploadPayload(dekWrap);
    Json request = Json::object();
    request["contract"] = "personal_dek_activation_transition_selection_request.v1";
    request["request_id"] = receipt ? receipt->requestId : generateUuidV4();
    request["canonical_principal_id"] = userId;
    request["transition_mode"] = "virgin_bootstrap";
    request["candidate"] = Json{{"dek_id", dekId}};
    request["proposed_wrap"] = Json{{"umk_key_id", payload.value("umk_key_id", Json())},
                                    {"ciphertext", payload.value("ciphertext", Json())},
                                    {"metadata", payload.value("metadata", Json::object())}};
    request["selection_request_digest"] = access::personalAccessSetupDigest(request, "selection_request_digest");
    outcome = co_await with_.activation->activate(std::move(request));
  } else {
    const bool sameBootstrap = textMember(*pending, "transition_mode") == std::optional<std::string>("virgin_bootstrap") &&
                               textMember(*pending, "canonical_principal_id") == std::optional<std::string>(userId);
    const auto candidate = pending->find("candidate");
    if (sameBootstrap && (candidate == pending->end() || !candidate->is_object())) {
      refuse("The pending Personal DEK activation names no candidate.");
    }
    if (!sameBootstrap || textMember(*candidate, "dek_id") != std::optional<std::string>(dekId)) {
      refuse("Another Personal DEK activation is pending.");
    }
    outcome = co_await with_.activation->resume();
  }
  if (outcome != PersonalDekActivationOutcome::committed) {
    refuse("Personal DEK bootstrap remains " + outcomeName(outcome) + ".");
  }
}

}  // namespace qv::encryption_settings
