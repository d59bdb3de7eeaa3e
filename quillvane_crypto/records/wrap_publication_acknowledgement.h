// What a publication of a UMK or TK wrap taught us about the backend's copy,
// and whether it confirms a given local record.
#pragma once

#include <optional>
#include <string>

#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv::crypto {

struct WrapPublicationAcknowledgement {
  std::string apiRowId;
  std::string wrapId;
  std::string userId;  // the owner: a UMK wrap's user, a TK wrap's member
  std::string wrapType;
  std::string keyId;
  std::string ciphertext;
  bool readBackVerified = false;  // the backend's copy was read back and matched

  // True when the row id is set, wrap id, type, key id and ciphertext equal
  // the record's, the owner is known and matches the record's owner (when the
  // record names one), and, with requireReadBack, the copy was read back.
  bool confirms(const KeyWrapRecord& record, bool requireReadBack = false) const;

  bool operator==(const WrapPublicationAcknowledgement&) const = default;
};

struct TeamRecoveryGrantReceipt {
  TeamRecoveryGrantResult result = TeamRecoveryGrantResult::unavailable;
  std::optional<KeyWrapRecord> wrap;  // the granted wrap, when there is one
};

}  // namespace qv::crypto
