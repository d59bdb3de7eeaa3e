#include "quillvane_crypto/umk_keypair.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/canonical_json.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"
#include "quillvane_crypto/x25519.h"

namespace qv::crypto {
namespace {

using nlohmann::ordered_json;
using testing::filledKey;
using testing::fromHex;
using testing::keyFromHex;
using testing::toHex;

TEST(InfoStrings, LabelsAreExactTexts) {
  struct Case {
    std::string actual;
    const char* expected;
  };
  const Case cases[] = {
      {InfoStrings::umkRecoveryKek(), "quillvane:keywrap:v1:umk"},
      {InfoStrings::umkRecoveryKek(""), "quillvane:keywrap:v1:umk"},
      {InfoStrings::umkRecoveryKek("u-1"), "quillvane:keywrap:v1:umk:u-1"},
      {InfoStrings::umkRecoveryPasswordKek(), "quillvane:recovery-password:v1:umk"},
      {InfoStrings::umkRecoveryPasswordKek(""), "quillvane:recovery-password:v1:umk"},
      {InfoStrings::umkRecoveryPasswordKek("u-1"), "quillvane:recovery-password:v1:umk:u-1"},
      {InfoStrings::scopedRecoveryKek("tk", "ws-1"), "quillvane:keywrap:v1:tk:ws-1"},
      {InfoStrings::scopedRecoveryKek("tk", std::nullopt), "quillvane:keywrap:v1:tk:"},
      {InfoStrings::scopedRecoveryPasswordKek("tk", "ws-1"), "quillvane:recovery-password:v1:tk:ws-1"},
      {InfoStrings::tkUmkKeypairKek("tk-1", "umk-9", "member-1", "ws-1", "wrap-1"),
       "quillvane:tk-kek:umk-keypair:v1:ws-1:member-1:tk-1:wrap-1:umk-9"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(AadFormats, PrivateKeyAadIsBoundToUserAndUmk) {
  EXPECT_EQ(canonicalJsonStringify(AadFormats::umkKeypairPrivateKey("umk-9", "u-1")),
            R"({"alg":"x25519","type":"umk_keypair_priv","umk_key_id":"umk-9","user_id":"u-1","v":1})");
}

const SecretKey kAlicePrivate = keyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const SecretKey kBobPrivate = keyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const Bytes kSalt = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");

TEST(DeriveUmkKeypairTkKek, RecipientMatchesTheFrozenVectorAndTheSenderSide) {
  const SecretKey recipient_side = deriveUmkKeypairTkKek(kAlicePrivate, kSalt, x25519PublicKey(kBobPrivate), "tk-1",
                                                         "umk-9", "member-1", "ws-1", "wrap-1");
  // Computed once with an independent X25519 and HKDF.
  EXPECT_EQ(toHex(recipient_side.bytes()), "e76e8bbf222d091a2ef3ac948066d0a091d78155101573963a5611fcefe2c8fb");

  const SecretKey shared = x25519SharedSecret(kBobPrivate, x25519PublicKey(kAlicePrivate));
  const std::string label = InfoStrings::tkUmkKeypairKek("tk-1", "umk-9", "member-1", "ws-1", "wrap-1");
  EXPECT_EQ(hkdfSha256(shared.bytes(), asBytes(label), kSalt), recipient_side);
}

TEST(DeriveUmkKeypairTkKek, EveryIdentityPartChangesTheKek) {
  const Bytes sender = x25519PublicKey(kBobPrivate);
  const SecretKey base = deriveUmkKeypairTkKek(kAlicePrivate, kSalt, sender, "tk-1", "umk-9", "m", "ws", "w");
  EXPECT_FALSE(base == deriveUmkKeypairTkKek(kAlicePrivate, kSalt, sender, "tk-2", "umk-9", "m", "ws", "w"));
  EXPECT_FALSE(base == deriveUmkKeypairTkKek(kAlicePrivate, kSalt, sender, "tk-1", "umk-9", "m", "ws", "w2"));
  EXPECT_FALSE(base == deriveUmkKeypairTkKek(kAlicePrivate, Bytes(16, 0), sender, "tk-1", "umk-9", "m", "ws", "w"));
}

TEST(DeriveUmkKeypairTkKek, ChecksLengthsInOrder) {
  const Bytes sender = x25519PublicKey(kBobPrivate);
  struct Case {
    SecretKey recipient;
    Bytes salt, sender;
    const char* message;
  };
  const Case cases[] = {
      {filledKey(1, 31), Bytes(15), Bytes(31), "Recipient private key must be 32 bytes, got 31"},
      {kAlicePrivate, Bytes(15), Bytes(31), "Sender public key must be 32 bytes, got 31"},
      {kAlicePrivate, Bytes(15), sender, "Salt must be 16 bytes, got 15"},
  };
  for (const Case& c : cases) {
    try {
      deriveUmkKeypairTkKek(c.recipient, c.salt, c.sender, "tk", "umk", "m", "ws", "w");
      ADD_FAILURE() << c.message;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

class UnwrapUmkKeypairPrivateKeyTest : public ::testing::Test {
 protected:
  // The writer's side, as the key-pair set-up seals it.
  UmkKeypair sealed(ByteView privateKey, std::string userId = "u-1", std::string umkKeyId = "umk-9") const {
    const Bytes iv(12, 0x3c);
    const Bytes ct = aes256GcmSeal(umk_, iv, privateKey, canonicalJsonUtf8(AadFormats::umkKeypairPrivateKey(umkKeyId, userId)));
    return withEnvelope(ordered_json{{"v", 1}, {"alg", "A256GCM"}, {"iv", b64UrlNoPad(iv)}, {"ct", b64UrlNoPad(ct)}});
  }
  UmkKeypair withEnvelope(const ordered_json& envelope) const {
    return UmkKeypair{"u-1", "umk-9", b64UrlNoPad(asBytes(envelope.dump()))};
  }

  SecretKey umk_ = filledKey(0x66);
};

TEST_F(UnwrapUmkKeypairPrivateKeyTest, OpensThePrivateKeyUnderTheUmk) {
  EXPECT_EQ(unwrapUmkKeypairPrivateKey(sealed(kAlicePrivate.bytes()), umk_, "umk-9", "u-1"), kAlicePrivate);
}

TEST_F(UnwrapUmkKeypairPrivateKeyTest, WrapperWritesExactlyTheEnvelopeTheReaderOpens) {
  const std::string wrap = wrapUmkKeypairPrivateKey(kAlicePrivate, umk_, Bytes(12, 0x3c), "umk-9", "u-1");
  // Same text as the writer fixture: members in the order v, alg, iv, ct.
  EXPECT_EQ(wrap, sealed(kAlicePrivate.bytes()).privateKeyWrap);
  EXPECT_EQ(unwrapUmkKeypairPrivateKey(UmkKeypair{"u-1", "umk-9", wrap}, umk_, "umk-9", "u-1"), kAlicePrivate);
  EXPECT_THROW(wrapUmkKeypairPrivateKey(kAlicePrivate, umk_, Bytes(11), "umk-9", "u-1"), ArgumentError);
}

TEST_F(UnwrapUmkKeypairPrivateKeyTest, ChecksIdentityBeforeTouchingTheWrap) {
  UmkKeypair garbage{"u-1", "umk-9", "%%%"};
  try {
    unwrapUmkKeypairPrivateKey(garbage, umk_, "umk-8", "u-2");
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "UMK key ID mismatch: keypair has umk-9, expected umk-8");
  }
  try {
    unwrapUmkKeypairPrivateKey(garbage, umk_, "umk-9", "u-2");
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_STREQ(e.what(), "User ID mismatch: keypair has u-1, expected u-2");
  }
}

TEST_F(UnwrapUmkKeypairPrivateKeyTest, RefusesMalformedWraps) {
  const std::string iv = b64UrlNoPad(Bytes(12, 0x3c));
  struct Case {
    ordered_json envelope;
    const char* message;
  };
  const Case cases[] = {
      {ordered_json{{"v", 1}, {"ct", b64UrlNoPad(Bytes(48))}}, "Invalid private key wrap envelope: missing iv or ct"},
      {ordered_json{{"iv", iv}}, "Invalid private key wrap envelope: missing iv or ct"},
      {ordered_json::array({iv}), "Invalid private key wrap envelope: missing iv or ct"},
      {ordered_json{{"iv", iv}, {"ct", b64UrlNoPad(Bytes(15))}}, "Invalid ciphertext length: must be at least 16 bytes"},
  };
  for (const Case& c : cases) {
    try {
      unwrapUmkKeypairPrivateKey(withEnvelope(c.envelope), umk_, "umk-9", "u-1");
      ADD_FAILURE() << c.envelope.dump();
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(UnwrapUmkKeypairPrivateKeyTest, WrongUmkOrOtherBindingFailsAuthentication) {
  EXPECT_THROW(unwrapUmkKeypairPrivateKey(sealed(kAlicePrivate.bytes()), filledKey(0x67), "umk-9", "u-1"),
               AuthenticationError);
  // Sealed for another user but relabelled: the AAD still binds the original.
  EXPECT_THROW(unwrapUmkKeypairPrivateKey(sealed(kAlicePrivate.bytes(), "u-2"), umk_, "umk-9", "u-1"),
               AuthenticationError);
}

TEST_F(UnwrapUmkKeypairPrivateKeyTest, RefusesAPrivateKeyOtherThan32Bytes) {
  try {
    unwrapUmkKeypairPrivateKey(sealed(Bytes(31, 1)), umk_, "umk-9", "u-1");
    FAIL();
  } catch (const CryptoError& e) {
    EXPECT_STREQ(e.what(), "Invalid private key length: expected 32 bytes, got 31");
  }
}

TEST(UmkKeypair, TextFormShowsIdsOnly) {
  EXPECT_EQ((UmkKeypair{"u-1", "umk-9", "c2VjcmV0"}).toString(), "UmkKeypair(userId: u-1, umkKeyId: umk-9)");
}

}  // namespace
}  // namespace qv::crypto
