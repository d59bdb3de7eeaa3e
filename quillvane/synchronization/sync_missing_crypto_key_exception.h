// Sync cannot go on because a key it needs is not held on this device.
// Prints as "SyncMissingCryptoKeyException(<message>)".
#pragma once

#include <string>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv {

class SyncMissingCryptoKeyException : public schema::NamedException {
 public:
  explicit SyncMissingCryptoKeyException(std::string message)
      : NamedException("SyncMissingCryptoKeyException", std::move(message)) {}
};

}  // namespace qv
