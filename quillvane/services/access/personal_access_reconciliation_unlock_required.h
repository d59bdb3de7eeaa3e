// The reconciliation's request for the user: the account's current UMK is
// not unlocked on this device. Callers unlock it and resume again.
#pragma once

#include <stdexcept>

namespace qv::access {

class PersonalAccessReconciliationUnlockRequired : public std::runtime_error {
 public:
  PersonalAccessReconciliationUnlockRequired()
      : std::runtime_error("Unlock your access key to finish Data access setup.") {}
};

}  // namespace qv::access
