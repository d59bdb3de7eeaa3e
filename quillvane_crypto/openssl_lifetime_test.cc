#include "quillvane_crypto/openssl_lifetime.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace
}  // namespace qv::crypto
