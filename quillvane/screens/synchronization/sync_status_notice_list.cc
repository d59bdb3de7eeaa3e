// The session's notices of the sync screen's column, in the order they
// stand. Each notice is built only where the services it reads are
// registered in the session, and hides itself while it has nothing to say.
#include <any>

#include "quillvane/di/di.h"
#include "quillvane/screens/encryption_settings/resume_personal_setup.h"
#include "quillvane/screens/recovery/local_recovery_pending_notice.h"
#include "quillvane/screens/synchronization/personal_authority_reconstruction_notice.h"
#include "quillvane/screens/synchronization/sync_status_notices.h"
#include "quillvane/services/access/personal_access_setup_resume_operation.h"
#include "quillvane/services/access/personal_authority_gate.h"
#include "quillvane/services/navigation/navigation_service.h"

namespace qv::synchronization {
namespace notice_list_detail {

Task<PersonalAuthorityStatus> retryGate(std::shared_ptr<PersonalAuthorityReconstructionLifecycle> lifecycle) {
  if (auto gate = std::dynamic_pointer_cast<PersonalAuthorityGate>(lifecycle)) {
    co_return co_await gate->retryDiscardingBlockedReconstruction();
  }
  co_return co_await lifecycle->run();
}

// The session's own resumption, with the unlock dialog over the notice.
Task<PersonalAuthorityStatus> finishSavedSetup(Gtk::Widget* context) {
  Task<PersonalAuthorityStatus> resuming = encryption_settings::resumePersonalAccessSetup(
      context, encryption_settings::resumePersonalSetupServicesFromContainer());
  co_return co_await std::move(resuming);
}

Task<void> openEncryptionSettings() {
  std::shared_ptr<NavigationService> navigation = Di::find<NavigationService>();
  if (!navigation) co_return;
  const std::any returned = co_await navigation->navigateTo("/encryption-settings");
  (void)returned;
}

std::unique_ptr<Gtk::Widget> authorityNotice() {
  PersonalAuthorityNoticeServices services;
  services.lifecycle = Di::find<PersonalAuthorityReconstructionLifecycle>();
  if (auto lifecycle = services.lifecycle) {
    services.retry = [lifecycle] { return retryGate(lifecycle); };
  }
  // Registered only where the session holds the set-up flows.
  if (auto operation = Di::find<PersonalAccessSetupResumeOperation>(); operation && operation->resume) {
    services.finishSetup = [](Gtk::Widget* context) { return finishSavedSetup(context); };
  }
  services.openDataAccess = [] { return openEncryptionSettings(); };
  return std::make_unique<PersonalAuthorityReconstructionNotice>(std::move(services));
}

std::unique_ptr<Gtk::Widget> localRecoveryNotice() {
  return std::make_unique<recovery_screens::LocalRecoveryPendingNoticeLoader>(
      recovery_screens::sessionLocalRecoveryPendingNoticeServices());
}

}  // namespace notice_list_detail

std::vector<SyncStatusNotices::NoticeBuilder> sessionSyncStatusNotices() {
  std::vector<SyncStatusNotices::NoticeBuilder> notices;
  notices.push_back(notice_list_detail::authorityNotice);
  notices.push_back(notice_list_detail::localRecoveryNotice);
  return notices;
}

}  // namespace qv::synchronization
