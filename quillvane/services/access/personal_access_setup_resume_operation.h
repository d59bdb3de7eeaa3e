// The finish-setup operation of the data-access settings, as the session
// registers it once the access set-up flows join: it resumes the saved
// Personal access set-up and answers the authority gate's resulting status.
#pragma once

#include <functional>

#include "base/async/task.h"
#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv {

struct PersonalAccessSetupResumeOperation {
  std::function<Task<PersonalAuthorityStatus>()> resume;
};

}  // namespace qv
