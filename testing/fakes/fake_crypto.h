// The stand-ins' own X25519, HKDF-SHA256 and AES-256-GCM, straight over
// OpenSSL: kept apart from the product's crypto, so a stand-in checks what
// the product sends instead of sharing its faults. Byte strings in and out.
#pragma once

#include <string>

namespace qv::test {

std::string fakeX25519Public(const std::string& privateKey);
std::string fakeX25519Agree(const std::string& privateKey, const std::string& peerPublicKey);
std::string fakeHkdfSha256(const std::string& secret, const std::string& salt, const std::string& info);
// Ciphertext followed by the 16-byte tag.
std::string fakeGcmSeal(const std::string& key, const std::string& nonce, const std::string& plaintext,
                        const std::string& aad);

}  // namespace qv::test
