#include "quillvane_crypto/openssl_lifetime.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/crypto_test_support.h"

namespace qv::crypto {
namespace {

// Sets OpenSSL up (as libcurl's first set-up on its worker does) and seals
// once: what a thread still running at exit may do.
bool sealsAtExit() {
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
  try {
    const SecretKey key = testing::keyFromHex(std::string(64, '1'));
    const Bytes nonce(kGcmNonceLength, 0x02);
    const Bytes plaintext(32, 0x03);
    return aes256GcmSeal(key, nonce, plaintext, {}).size() == plaintext.size() + kGcmTagLength;
  } catch (...) {
    return false;
  }
}

// A fresh process (the death test's), so OpenSSL is first set up inside it.
// The exit handler registered first runs last: after OpenSSL's own clean-up,
// were there one.
TEST(OpenSslLifetimeDeathTest, OpenSslStillWorksForWhatRunsAfterTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs(sealsAtExit() ? "sealed at exit\n" : "refused at exit\n", stderr); });
        keepOpenSslUntilExit();
        if (!sealsAtExit()) std::fputs("refused before exit\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^sealed at exit\n$");
}

// What TLS fetches from the provider when it negotiates by default: its
// record ciphers, handshake digests and key schedules. Empty when all are
// there, else the first missing.
std::string missingTlsAlgorithm() {
  for (const char* name : {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305", "AES-128-CBC"}) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) return name;
    EVP_CIPHER_free(cipher);
  }
  for (const char* name : {"SHA256", "SHA384", "SHA1", "MD5-SHA1"}) {
    EVP_MD* digest = EVP_MD_fetch(nullptr, name, nullptr);
    if (digest == nullptr) return name;
    EVP_MD_free(digest);
  }
  for (const char* name : {"TLS13-KDF", "TLS1-PRF", "HKDF"}) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
    if (kdf == nullptr) return name;
    EVP_KDF_free(kdf);
  }
  return {};
}

// libssl sets OpenSSL up again when it is loaded (as libcurl loads it, on
// the HTTP worker): the legacy name tables stay out, and TLS still finds
// every algorithm it negotiates. This binary does not link libssl, so the
// load happens here, after the set-up, as in the application.
TEST(OpenSslLifetimeDeathTest, TheTlsLibraryLoadedLaterBuildsNoLegacyNameTables) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keepOpenSslUntilExit();
        void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
        auto init = ssl != nullptr ? reinterpret_cast<int (*)(std::uint64_t, const void*)>(
                                         dlsym(ssl, "OPENSSL_init_ssl"))
                                   : nullptr;
        if (init == nullptr || init(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) std::fputs("no TLS set-up\n", stderr);
        const bool tables = OBJ_NAME_get("aes-128-cbc", OBJ_NAME_TYPE_CIPHER_METH) != nullptr ||
                            OBJ_NAME_get("sha256", OBJ_NAME_TYPE_MD_METH) != nullptr;
        std::fputs(tables ? "legacy tables built\n" : "no legacy tables\n", stderr);
        const std::string missing = missingTlsAlgorithm();
        std::fputs(missing.empty() ? "all fetched\n" : ("missing " + missing + "\n").c_str(), stderr);
        std::fputs(sealsAtExit() ? "sealed\n" : "refused\n", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^no legacy tables\nall fetched\nsealed\n$");
}

}  // namespace
}  // namespace qv::crypto
