// The folder's sync key: 32 random bytes as padded base64url (44 characters)
// and its creation time in milliseconds, which is also its version: two nodes
// hold the same key exactly when the timestamps agree. Kept in secure storage
// as {"timestamp":<int>,"key":"<text>"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::folder {

struct StoredSymmetricKey {
  std::int64_t timestamp = 0;
  std::string key;

  std::string toJson() const;
  // Accepts the timestamp as an integer or a decimal text. Throws
  // SyncEncryptionException for anything else and for a key that is not a
  // sync key (see requireSyncKeyText).
  static StoredSymmetricKey fromJson(std::string_view json);

  friend bool operator==(const StoredSymmetricKey&, const StoredSymmetricKey&) = default;
};

// A fresh key stamped with `nowMillis`.
StoredSymmetricKey generateSymmetricKey(std::int64_t nowMillis);

// Throws SyncEncryptionException unless `key` is 44 characters of padded
// base64url decoding to 32 bytes.
void requireSyncKeyText(std::string_view key);

// A decimal integer that fits 64 bits ("-" allowed, nothing else); throws
// SyncEncryptionException otherwise.
std::int64_t parseKeyTimestamp(std::string_view text);

}  // namespace qv::folder
