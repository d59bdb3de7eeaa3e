#include "testing/fakes/fake_digest.h"

#include <openssl/evp.h>

namespace qv::test {

std::string fakeHex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string fakeSha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return fakeHex(std::string(reinterpret_cast<const char*>(digest), length));
}

std::string fakeCanonical(const nlohmann::ordered_json& document) {
  return nlohmann::json::parse(document.dump()).dump();
}

std::string fakeDigestOf(const nlohmann::ordered_json& document) { return fakeSha256Hex(fakeCanonical(document)); }

}  // namespace qv::test
