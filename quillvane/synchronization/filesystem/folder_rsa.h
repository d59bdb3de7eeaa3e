// The RSA side of the folder's key exchange: 2048-bit pairs with exponent
// 65537 as PEM (SubjectPublicKeyInfo and unencrypted PKCS #8, bodies in
// 64-character lines, no final line break), and the unpadded RSA every peer
// uses to pass the sync key: the key text's codes as one big-endian integer,
// raised to the exponent, written as 256 bytes, each byte one character.
#pragma once

#include <string>
#include <string_view>

namespace qv::folder {

struct AsymmetricKeyPair {
  std::string publicPem;
  std::string privatePem;
};

AsymmetricKeyPair generateAsymmetricKey();

// Characters of codes 0-255 in, 256 characters out. A malformed PEM or a text
// that does not fit the modulus is a SyncEncryptionException.
std::string encryptAsymmetric(std::string_view publicPem, std::string_view text);
// The reverse: 256 characters of codes 0-255 below the modulus in; the
// result has no leading zero characters. SyncEncryptionException otherwise.
std::string decryptAsymmetric(std::string_view privatePem, std::string_view text);

}  // namespace qv::folder
