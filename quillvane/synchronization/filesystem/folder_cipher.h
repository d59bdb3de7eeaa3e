// The cipher of the shared folder's change files: AES-256-CBC with PKCS #7
// padding under the folder's sync key, written as base64url(IV) ":"
// base64url(ciphertext), both "=" padded. Every device sharing the folder
// reads this format, so it carries no tag: a wrong key shows only as a
// padding or UTF-8 failure.
#pragma once

#include <string>
#include <string_view>

#include "quillvane_crypto/bytes.h"

namespace qv::folder {

// keyText is the sync key as padded base64url of 32 bytes. A fresh random IV
// is drawn per call. Any failure is a SyncEncryptionException.
std::string encryptSymmetric(std::string_view keyText, std::string_view plainText);
// The same with a given 16-byte IV, for known-answer checks.
std::string encryptSymmetricWithIv(std::string_view keyText, std::string_view plainText, crypto::ByteView iv);

// A text without ":" or with a part that is not base64url (the key text
// included) is a SyncDataFormatException; a wrong key, a broken padding or
// plain text that is not UTF-8 is a SyncEncryptionException. Parts after the
// second ":" are ignored.
std::string decryptSymmetric(std::string_view keyText, std::string_view fileText);

// Base64url with "=" padding, the form of the IV, the ciphertext and the key.
std::string base64UrlPadded(crypto::ByteView bytes);

}  // namespace qv::folder
