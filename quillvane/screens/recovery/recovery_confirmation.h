// What a recovery panel's controller asks before an irreversible step: a
// title, a text and the two actions. The view answers through a modal
// dialog; only its named confirm action answers yes.
#pragma once

#include <functional>
#include <string>

#include "base/async/task.h"

namespace qv::recovery_screens {

struct RecoveryConfirmation {
  std::string title;
  std::string text;
  std::string cancelLabel;
  std::string confirmLabel;
};

using RecoveryConfirmer = std::function<Task<bool>(RecoveryConfirmation)>;

}  // namespace qv::recovery_screens
