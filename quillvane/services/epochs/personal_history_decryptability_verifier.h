// EpochPersonalHistoryDecryptabilityVerifier: whether one record of the
// personal history exchanged during recovery opens, with valid bindings,
// under the data keys at hand. It holds no state and never throws: every
// failure reads as "not decryptable".
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane_crypto/bytes.h"

namespace qv::epochs {

struct PersonalHistoryDecryptedValue {
  std::string title = {};
  std::string body = {};
  std::string category = {};

  friend bool operator==(const PersonalHistoryDecryptedValue&, const PersonalHistoryDecryptedValue&) = default;
};

// comparisonValue and value are present exactly when decryptable.
struct PersonalHistoryRecordInspection {
  bool decryptable = false;
  std::optional<std::string> comparisonValue = {};
  std::optional<PersonalHistoryDecryptedValue> value = {};

  static PersonalHistoryRecordInspection notDecryptable() { return {}; }
};

class EpochPersonalHistoryDecryptabilityVerifier {
 public:
  static Task<PersonalHistoryRecordInspection> inspect(recovery::PersonalEncryptedHistoryRecord record,
                                                       std::map<std::string, crypto::SecretKey> dekBytesById);
  // The same synchronously, with no loop object: for opening many records
  // off the loop.
  static PersonalHistoryRecordInspection inspectNow(const recovery::PersonalEncryptedHistoryRecord& record,
                                                    const std::map<std::string, crypto::SecretKey>& dekBytesById);
};

}  // namespace qv::epochs
