#include "quillvane/services/profile/profile_preference_operation_gate.h"

namespace qv {

ProfilePreferenceOperationGate& ProfilePreferenceOperationGate::shared() {
  static ProfilePreferenceOperationGate gate;
  return gate;
}

}  // namespace qv
