// The outcome of resolving the data key of an Epoch: a status, and with
// `ok` only, the key and its id.
#pragma once

#include <optional>
#include <string>

#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/records/enums.h"

namespace qv::crypto {

struct DekResolutionResult {
  DekResolutionStatus status = DekResolutionStatus::missingDekId;
  std::optional<SecretKey> key;
  std::optional<std::string> dekId;

  static DekResolutionResult ok(SecretKey key, std::string dekId) {
    return {DekResolutionStatus::ok, std::move(key), std::move(dekId)};
  }
  // Any status but ok; no key and no id.
  static DekResolutionResult failure(DekResolutionStatus status) { return {status, std::nullopt, std::nullopt}; }
  // The one shared result for a locked access key.
  static const DekResolutionResult& accessKeyLocked() {
    static const DekResolutionResult result = failure(DekResolutionStatus::accessKeyLocked);
    return result;
  }
};

}  // namespace qv::crypto
