// The server side of a confirmed Personal access set-up, in one pass and a
// fixed order: the recovery hold check, the set-up staging (or its journaled
// earlier attempt), the best-effort publications of the access-method wrap
// to the sync folder and the account, the authority enrollment and the
// virgin-bootstrap activation of the Personal DEK. It keeps no state between
// calls: a failure after staging leaves the journaled staging, and the next
// upload reuses it. No cryptography or HTTP of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/access/personal_access_setup_staging_contract.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/records/dek_wrap_record.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv {
class FilesystemKeyStore;
class KeyWrapRemoteService;
class PersonalAccessSetupStagingCoordinator;
class PersonalAuthorityReconstructionLifecycle;
class PersonalDekActivationCoordinator;
class ServiceContainer;
class SynchronizationBloc;
namespace authority {
class PersonalSourceAuthorityEnrollmentCoordinator;
}
namespace keys {
class EpochKeyManager;
class EpochKeyProvisioningService;
}  // namespace keys
}  // namespace qv

namespace qv::encryption_settings {

struct OnboardingWrapUploaderCollaborators {
  // Required.
  std::shared_ptr<SynchronizationBloc> synchronization;
  std::shared_ptr<FilesystemKeyStore> folderKeys;
  std::shared_ptr<keys::EpochKeyProvisioningService> provisioning;
  std::shared_ptr<keys::EpochKeyManager> keyManager;
  std::shared_ptr<AppLogger> log;
  // Each may be absent.
  std::shared_ptr<authority::PersonalSourceAuthorityEnrollmentCoordinator> enrollment;
  std::shared_ptr<PersonalDekActivationCoordinator> activation;
  std::shared_ptr<PersonalAccessSetupStagingCoordinator> staging;
  std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle;
  std::shared_ptr<KeyWrapRemoteService> remote;
};

// The required ones resolved (failing when one is not registered), the
// others when registered.
OnboardingWrapUploaderCollaborators onboardingWrapUploaderCollaboratorsOf(ServiceContainer& container);

struct OnboardingWrapUpload {
  std::optional<std::string> personalDekId;
  // An Access Code or Access Password wrap the caller already stored.
  std::optional<crypto::KeyWrapRecord> accessMethodWrap;
  std::optional<access::PersonalAccessSetupStagingReceipt> confirmedStaging;
  std::optional<crypto::DekWrapRecord> savedPersonalDekWrap;
};

class OnboardingWrapUploader {
 public:
  explicit OnboardingWrapUploader(OnboardingWrapUploaderCollaborators with);

  // Completes when every mandatory step succeeded; fails with the first
  // mandatory step's failure.
  Task<void> upload(OnboardingWrapUpload what);

 private:
  using Receipt = access::PersonalAccessSetupStagingReceipt;

  Task<bool> isConnected();
  Task<std::optional<Receipt>> stageIfConnected(const OnboardingWrapUpload& what);
  Task<Receipt> stageNow(const OnboardingWrapUpload& what);
  Task<void> adoptReceipt(const Receipt& receipt, const OnboardingWrapUpload& what);
  Task<void> publishToFolder(const crypto::KeyWrapRecord& wrap);
  Task<void> publishToAccount(const crypto::KeyWrapRecord& wrap);
  Task<void> enroll(const std::optional<Receipt>& receipt);
  Task<void> activatePersonalDek(std::string dekId, std::optional<crypto::DekWrapRecord> dekWrap,
                                 const std::optional<Receipt>& receipt);
  Task<void> activateOrResume(const std::string& dekId, const std::string& userId,
                              const crypto::DekWrapRecord& dekWrap, const std::optional<Receipt>& receipt);
  void trace(const std::string& message) const;

  OnboardingWrapUploaderCollaborators with_;
};

}  // namespace qv::encryption_settings
