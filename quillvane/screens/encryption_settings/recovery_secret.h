// The pieces every data access screen shares about the two access methods a
// person holds: the 32-byte secret behind a new Access Code, the way a typed
// code is read back into it, and the strength rules of an Access Password.
// No cryptography here: the key manager makes the wraps they protect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillvane_crypto/bytes.h"
#include "quillvane_crypto/random_source.h"

namespace qv::encryption_settings {

// The number of bytes behind an Access Code (52 characters on display).
inline constexpr std::size_t kAccessCodeSecretBytes = 32;

// 32 independent bytes from the secure random source.
crypto::SecretKey generateRecoverySecret(crypto::RandomSource& random = crypto::SecureRandom::instance());

// The code in groups of four characters joined by "-".
std::string formatAccessCode(const crypto::SecretKey& secret);

// Upper case, with every "-" and every whitespace character removed.
std::string normalizeAccessCode(std::string_view text);

// Whether typed input has the shape of a code: its normalized form is
// non-empty and only "A"-"Z" and "2"-"7".
bool looksLikeAccessCode(std::string_view text);

// The 32 bytes of a typed Access Code, or none for anything that is not one
// (a character outside the alphabet, or not exactly 52 characters). Bits
// after the last byte are not checked. Never throws.
std::optional<crypto::SecretKey> decodeAccessCode(std::string_view text);

enum class PasswordStrengthColor { grey, red, orange, darkYellow, lightGreen, green };

// The verdict on one Access Password.
struct PasswordStrength {
  std::string label;
  double score = 0.0;
  PasswordStrengthColor color = PasswordStrengthColor::grey;
  std::string message;
  bool meetsMinimum = false;
};

// The fewest UTF-16 code units an Access Password may have.
inline constexpr std::size_t kMinimumAccessPasswordLength = 14;

// Pure and quick: runs on every change of a password field.
PasswordStrength evaluatePasswordStrength(std::string_view password);

// The meter's warning under a password that does not meet the minimum.
std::string passwordStrengthWarning(std::string_view password);

}  // namespace qv::encryption_settings
