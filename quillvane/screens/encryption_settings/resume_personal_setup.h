// Finishing an interrupted Personal access set-up: the session's one set-up
// resumer, made on first use with the onboarding uploader as its finisher,
// and the unlock of the set-up's original access method when the resumer
// needs it (the dialog only a button closes).
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/onboarding_wrap_uploader.h"
#include "quillvane/services/access/personal_access_setup_resumer.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv::encryption_settings {

// The uploader behind the resumer: a saved Personal DEK wrap, no access
// method wrap, and the staging receipt when the set-up was staged.
class UploaderSetupFinisher final : public PersonalAccessSetupFinisher {
 public:
  explicit UploaderSetupFinisher(std::shared_ptr<OnboardingWrapUploader> uploader) : uploader_(std::move(uploader)) {}
  Task<void> finish(crypto::DekWrapRecord dekWrap,
                    std::optional<PersonalAccessSetupStagingReceipt> confirmedStaging) override;

 private:
  std::shared_ptr<OnboardingWrapUploader> uploader_;
};

struct ResumePersonalSetupServices {
  // One resume of the session's resumer (made and registered on first use).
  std::function<Task<PersonalAuthorityStatus>()> resume;
  // The shared sync folder; empty for none.
  std::function<std::string()> syncFolderPath;
  // Opens the unlock dialog for a staged set-up; true once it unlocked.
  std::function<Task<bool>(Gtk::Widget* context, std::optional<std::string> folder,
                           PersonalAccessSetupStagingReceipt receipt)>
      unlockStagedSetup;
};

// The services over the session's container.
ResumePersonalSetupServices resumePersonalSetupServicesFromContainer();

// The resumer's final status; "The original Personal access method is still
// locked." when the person closes the unlock without unlocking.
Task<PersonalAuthorityStatus> resumePersonalAccessSetup(Gtk::Widget* context, ResumePersonalSetupServices services);

}  // namespace qv::encryption_settings
