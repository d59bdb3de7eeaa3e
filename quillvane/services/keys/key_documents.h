// The key manager's documents in secure storage: each one a JSON object under
// a fixed key, changed by reading it whole, changing it and writing it back.
// Every read-modify-write of one key runs under that key's gate, so two
// interleaved changes never lose one of them. The gates belong to the
// profile, not to this object: two managers of one profile (a session torn
// down while the next one starts) share them. A stored value that is not a
// JSON object is refused (UnreadableKeyDocumentError), never treated as empty
// and never overwritten.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane_crypto/secret_text.h"

namespace qv::keys {

inline constexpr char kDeviceKekKey[] = "epoch_device_kek_v1";
inline constexpr char kDeviceWrapsKey[] = "epoch_device_wraps_v1";
inline constexpr char kLatestKidsKey[] = "epoch_latest_kids_v1";
inline constexpr char kDekWrapsKey[] = "epoch_dek_wraps_v1";
inline constexpr char kRecoveryWrapsKey[] = "epoch_recovery_wraps_v2";
inline constexpr char kLegacyRecoveryWrapsKey[] = "epoch_recovery_wraps_v1";

class KeyDocuments {
 public:
  explicit KeyDocuments(std::shared_ptr<SecureStorage> storage);

  // Held for the whole of one read-modify-write of `key`.
  Task<SerialGate::Guard> lock(const std::string& key);

  // The raw text; none when absent or empty.
  Task<std::optional<std::string>> readText(const std::string& key);
  // The raw text of a secret, held as one from the moment it is read; none
  // when absent or empty.
  Task<std::optional<crypto::SecretText>> readSecretText(const std::string& key);
  // The document; none when absent or empty.
  Task<std::optional<nlohmann::ordered_json>> read(const std::string& key);
  // The document, or an empty object when absent or empty.
  Task<nlohmann::ordered_json> readOrEmpty(const std::string& key);
  Task<void> write(const std::string& key, const nlohmann::ordered_json& document);
  Task<void> writeText(const std::string& key, std::string text);
  // The storage is handed a copy of the text, wiped once the write is done.
  Task<void> writeSecretText(const std::string& key, const crypto::SecretText& text);
  Task<void> remove(const std::string& key);

  // The decoding rule of read(), for a text already at hand.
  static nlohmann::ordered_json decode(const std::string& key, const std::string& text);

 private:
  using Gates = std::map<std::string, std::unique_ptr<SerialGate>>;
  // The gates of the profile `storage` belongs to, shared while any
  // KeyDocuments of that profile lives. Loop thread only.
  static std::shared_ptr<Gates> gatesFor(const SecureStorage& storage);

  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<Gates> gates_;
};

}  // namespace qv::keys
