// The stable error codes of the secure storage plugin, and how keyring and
// bus failures map onto them. Every failure gets exactly one code; whatever is
// not recognised is a "StorageError" carrying the original message.
#pragma once

#include <glib.h>

#include <string>

namespace qv::plugins::secure_storage {

inline constexpr char kKeyringLocked[] = "KeyringLocked";
inline constexpr char kKeyringUnlockCancelled[] = "KeyringUnlockCancelled";
inline constexpr char kNoSecretService[] = "NoSecretService";
inline constexpr char kStorageError[] = "StorageError";

struct StorageFailure {
  std::string code;
  std::string message;
};

StorageFailure classifyStorageError(const GError* error);

}  // namespace qv::plugins::secure_storage
