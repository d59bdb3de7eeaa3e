#include "quillvane_crypto/x25519.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using testing::fromHex;
using testing::keyFromHex;
using testing::toHex;

TEST(X25519, MatchesRfc7748ScalarMultiplicationVectors) {
  struct Vector {
    const char* scalar;
    const char* u;
    const char* output;
  };
  const Vector vectors[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(toHex(x25519SharedSecret(keyFromHex(v.scalar), fromHex(v.u)).bytes()), v.output);
  }
}

TEST(X25519, MatchesRfc7748DiffieHellmanExample) {
  const SecretKey alice = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const SecretKey bob = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes alice_public = x25519PublicKey(alice);
  const Bytes bob_public = x25519PublicKey(bob);
  EXPECT_EQ(toHex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(toHex(x25519SharedSecret(alice, bob_public).bytes()), shared);
  EXPECT_EQ(toHex(x25519SharedSecret(bob, alice_public).bytes()), shared);
}

TEST(X25519, RefusesALowOrderPeerKey) {
  EXPECT_THROW(x25519SharedSecret(testing::filledKey(9), Bytes(32, 0)), CryptoError);
}

TEST(X25519, RefusesKeysOtherThan32Bytes) {
  EXPECT_THROW(x25519SharedSecret(testing::filledKey(9, 31), Bytes(32, 9)), ArgumentError);
  EXPECT_THROW(x25519SharedSecret(testing::filledKey(9), Bytes(33, 9)), ArgumentError);
}

TEST(X25519, GeneratedPairsAgree) {
  X25519KeyPair a = generateX25519KeyPair(SecureRandom::instance());
  X25519KeyPair b = generateX25519KeyPair(SecureRandom::instance());
  EXPECT_EQ(x25519SharedSecret(a.privateKey, b.publicKey), x25519SharedSecret(b.privateKey, a.publicKey));
}

}  // namespace
}  // namespace qv::crypto
