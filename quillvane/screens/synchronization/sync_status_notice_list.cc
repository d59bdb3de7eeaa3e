// The session's notices of the sync screen's column, in the order they
// stand. Each notice is built only where the services it reads are
// registered in the session, and hides itself while it has nothing to say.
#include <any>

#include "quillvane/di/di.h"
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

Task<PersonalAuthorityStatus> finishSavedSetup(std::shared_ptr<PersonalAccessSetupResumeOperation> operation) {
  co_return co_await operation->resume();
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
  if (auto operation = Di::find<PersonalAccessSetupResumeOperation>(); operation && operation->resume) {
    services.finishSetup = [operation] { return finishSavedSetup(operation); };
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
