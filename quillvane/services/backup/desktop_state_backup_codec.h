// Writes and reads the passphrase-protected desktop-state backup: PBKDF2 with
// HMAC-SHA-256 (310,000 iterations) derives the AES-256-GCM key from the
// passphrase and a fresh salt; the payload's compact JSON is sealed under a
// fresh nonce. Reading accepts only iteration counts from the count written
// here up to a bounded maximum, so an altered count can neither weaken the
// derivation nor stall the reader. Holds only its random source; writes no
// file and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "quillvane/services/backup/desktop_state_backup_payload.h"
#include "quillvane_crypto/random_source.h"

namespace qv::backup {

inline constexpr std::int64_t kMinBackupIterations = kBackupIterations;
inline constexpr std::int64_t kMaxBackupIterations = 10 * kBackupIterations;

class DesktopStateBackupCodec {
 public:
  explicit DesktopStateBackupCodec(crypto::RandomSource& random = crypto::SecureRandom::instance())
      : random_(random) {}

  // The envelope text (two-space indentation). Throws crypto::ArgumentError
  // for an empty passphrase, before drawing any random bytes, and
  // BackupFormatError or BackupTypeError for a payload that decrypt would
  // refuse (the reader's checks run first).
  std::string encrypt(std::string_view passphrase, const DesktopStateBackupPayload& payload) const;

  // The payload. Throws BackupFormatError or BackupTypeError for a document
  // this system did not write, crypto::AuthenticationError for a wrong
  // passphrase or an altered document.
  DesktopStateBackupPayload decrypt(std::string_view envelopeText, std::string_view passphrase) const;

  // The same off the loop: the key derivation takes a noticeable fraction of
  // a second. The codec and its random source must outlive the wait.
  Task<std::string> encryptInBackground(SecretText passphrase, DesktopStateBackupPayload payload) const;
  Task<DesktopStateBackupPayload> decryptInBackground(std::string envelopeText, SecretText passphrase) const;

 private:
  crypto::RandomSource& random_;
};

}  // namespace qv::backup
