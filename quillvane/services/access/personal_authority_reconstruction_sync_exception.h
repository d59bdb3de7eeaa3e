// The refusal of the personal authority reconstruction while it holds
// ordinary sync and personal writes. Work that meets it waits; it is never
// a failure to show. It carries the lifecycle status that refused; what()
// is that status's message.
#pragma once

#include <stdexcept>
#include <utility>

#include "quillvane/services/runtime/personal_authority_lifecycle.h"

namespace qv {

class PersonalAuthorityReconstructionSyncException : public std::runtime_error {
 public:
  explicit PersonalAuthorityReconstructionSyncException(PersonalAuthorityStatus status)
      : std::runtime_error(status.message.empty() ? "Personal authority is not in order." : status.message),
        status_(std::move(status)) {}

  const PersonalAuthorityStatus& status() const { return status_; }

 private:
  PersonalAuthorityStatus status_;
};

}  // namespace qv
