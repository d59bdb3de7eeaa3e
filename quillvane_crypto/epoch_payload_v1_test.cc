#include "quillvane_crypto/epoch_payload_v1.h"

#include <gtest/gtest.h>

#include <functional>

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using nlohmann::json;
using testing::filledKey;

const Bytes kIv = testing::fromHex("000102030405060708090a0b");

json samplePayload() { return json{{"title", "Write report"}, {"body", "Draft \xC3\xA9"}, {"category", "work"}, {"v", 1}}; }

// Computed once with an independent AES-GCM implementation; any change of
// the bytes on the wire breaks these.
constexpr std::string_view kFrozenEnvelope =
    R"({"v":1,"alg":"A256GCM","iv":"AAECAwQFBgcICQoL","ct":"aMHUfB_aF842_KH-otvX5WCDLEp2FCZKzo_NBt96QVkYwCKWYCcCvgLjc9m-YVnQFqUdVMvjfoQBni77VToTYfJNL3UQ6RnfKTxgz6DWLo3sgQ"})";
constexpr std::string_view kFrozenDigest = "XKJURib2zAJCbHJs-pPLBJ3yCF7uk8ccsbjaaY_xhJA";

class EpochPayloadV1CipherTest : public ::testing::Test {
 protected:
  std::string sealedText(std::string_view plaintext) const {
    const Bytes sealed = aes256GcmSeal(key_, kIv, asBytes(plaintext), {});
    return json{{"v", 1}, {"alg", "A256GCM"}, {"iv", b64UrlNoPad(kIv)}, {"ct", b64UrlNoPad(sealed)}}.dump();
  }

  EpochPayloadV1Cipher cipher_;
  SecretKey key_ = filledKey(0x11);
};

TEST_F(EpochPayloadV1CipherTest, FixedKeyAndNonceGiveTheFrozenEnvelopeAndDigest) {
  const EpochPayloadV1Envelope envelope = cipher_.encrypt(kIv, key_, samplePayload());
  EXPECT_EQ(envelope.toJsonString(), kFrozenEnvelope);
  EXPECT_EQ(cipher_.computePayloadHashB64UrlNoPad(samplePayload()), kFrozenDigest);
  EXPECT_EQ(cipher_.decryptToPayload(kFrozenEnvelope, key_), samplePayload());
}

TEST_F(EpochPayloadV1CipherTest, OrderedAndPlainMapsSealTheSameBytes) {
  nlohmann::ordered_json ordered;
  ordered["v"] = 1;
  ordered["title"] = "Write report";
  ordered["category"] = "work";
  ordered["body"] = "Draft \xC3\xA9";
  EXPECT_EQ(cipher_.encrypt(kIv, key_, ordered).toJsonString(), kFrozenEnvelope);
  EXPECT_EQ(cipher_.computePayloadHashB64UrlNoPad(ordered), kFrozenDigest);
  const SealedEpochPayloadV1 sealed = cipher_.encryptWithHash(kIv, key_, ordered);
  EXPECT_EQ(sealed.envelope.toJsonString(), kFrozenEnvelope);
  EXPECT_EQ(sealed.payloadHash, kFrozenDigest);
  EXPECT_THROW(cipher_.encryptWithHash(Bytes(11), key_, ordered), ArgumentError);
}

TEST_F(EpochPayloadV1CipherTest, TwoNoncesGiveTwoEnvelopesWithOneDigest) {
  const Bytes other_iv(12, 0x77);
  const EpochPayloadV1Envelope first = cipher_.encrypt(kIv, key_, samplePayload());
  const EpochPayloadV1Envelope second = cipher_.encrypt(other_iv, key_, samplePayload());
  EXPECT_NE(first.toJsonString(), second.toJsonString());
  EXPECT_EQ(cipher_.decryptToPayload(second.toJsonString(), key_), samplePayload());
  EXPECT_EQ(cipher_.computePayloadHashB64UrlNoPad(samplePayload()).size(), 43u);
}

TEST_F(EpochPayloadV1CipherTest, PlaintextsInAnySpellingOpenAsTheirJson) {
  const std::string spellings[] = {
      R"({"a":1.5,"b":"\u00e9","c":-3,"d":[true,null,{"e":18446744073709551615}]})",  // full parser
      R"({ "a" : 1 })",
      R"({"a":{"b":[1,-2,"x\n"]},"c":false})",  // compact reader
  };
  for (const std::string& plaintext : spellings) {
    SCOPED_TRACE(plaintext);
    const json opened = cipher_.decryptToPayload(sealedText(plaintext), key_);
    EXPECT_EQ(opened.dump(), json::parse(plaintext).dump());
  }
}

TEST_F(EpochPayloadV1CipherTest, RefusesANonceOtherThan12Bytes) {
  try {
    cipher_.encrypt(Bytes(11), key_, samplePayload());
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), "iv12");
    EXPECT_EQ(e.message(), "Must be 12 bytes");
    EXPECT_EQ(e.invalidValue(), "11");
  }
}

struct EnvelopeErrorCase {
  const char* name;
  std::string envelope;
  std::string message;  // empty: only the kind is fixed (the parser's own text)
};

TEST_F(EpochPayloadV1CipherTest, MalformedEnvelopesFailWithTheFirstCheckThatApplies) {
  const std::string iv = b64UrlNoPad(kIv);
  const std::string tag_only = b64UrlNoPad(Bytes(16, 1));
  const std::vector<EnvelopeErrorCase> cases = {
      {"NotJson", "{oops", ""},
      {"NotAnObject", "[1,2]", "Invalid epoch payload envelope JSON"},
      {"VersionAsReal", R"({"v":1.0,"alg":"A256GCM","iv":")" + iv + R"(","ct":")" + tag_only + "\"}",
       "Invalid epoch payload v1 envelope"},
      {"IvAsNumber", R"({"v":1,"alg":"A256GCM","iv":12,"ct":")" + tag_only + "\"}", "Invalid epoch payload v1 envelope"},
      {"CtMissing", R"({"v":1,"alg":"A256GCM","iv":")" + iv + "\"}", "Invalid epoch payload v1 envelope"},
      {"VersionBeforeAlg", R"({"v":2,"alg":"none","iv":"=","ct":"="})", "Unsupported epoch payload version: 2"},
      {"AlgIsCaseSensitive", R"({"v":1,"alg":"a256gcm","iv":"=","ct":"="})", "Unsupported epoch payload alg: a256gcm"},
      {"PaddedIvBeforeCt", R"({"v":1,"alg":"A256GCM","iv":"AAECAwQFBgcICQoL==","ct":"="})",
       "Invalid base64url(no pad): contains padding"},
      {"ShortIv", R"({"v":1,"alg":"A256GCM","iv":")" + b64UrlNoPad(Bytes(11)) + R"(","ct":"="})", "Invalid IV length: 11"},
      {"PaddedCt", R"({"v":1,"alg":"A256GCM","iv":")" + iv + R"(","ct":"QQ=="})",
       "Invalid base64url(no pad): contains padding"},
      {"ShortCt", R"({"v":1,"alg":"A256GCM","iv":")" + iv + R"(","ct":")" + b64UrlNoPad(Bytes(15)) + "\"}",
       "Ciphertext too short"},
  };
  for (const EnvelopeErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      cipher_.decryptToPayload(c.envelope, key_);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

TEST_F(EpochPayloadV1CipherTest, WrongKeyOrAlteredCiphertextFailsAuthentication) {
  EXPECT_THROW(cipher_.decryptToPayload(kFrozenEnvelope, filledKey(0x12)), AuthenticationError);
  json altered = json::parse(kFrozenEnvelope);
  std::string ct = altered["ct"];
  ct[0] = ct[0] == 'a' ? 'b' : 'a';
  altered["ct"] = ct;
  EXPECT_THROW(cipher_.decryptToPayload(altered.dump(), key_), AuthenticationError);
}

TEST_F(EpochPayloadV1CipherTest, AuthenticPlaintextThatIsNoJsonObjectIsRefused) {
  EXPECT_THROW(cipher_.decryptToPayload(sealedText(""), key_), FormatError);  // a bare 16-byte tag
  try {
    cipher_.decryptToPayload(sealedText("[1,2]"), key_);
    FAIL();
  } catch (const FormatError& e) {
    EXPECT_STREQ(e.what(), "Invalid payload JSON");
  }
  EXPECT_THROW(cipher_.decryptToPayload(sealedText("{\"t\":\"\xC3\"}"), key_), FormatError);
}

TEST_F(EpochPayloadV1CipherTest, ExtraEnvelopeMembersAreIgnored) {
  json envelope = json::parse(kFrozenEnvelope);
  envelope["kek"] = json{{"type", "device"}};
  EXPECT_EQ(cipher_.decryptToPayload(envelope.dump(), key_), samplePayload());
}

TEST_F(EpochPayloadV1CipherTest, EverySpellingOfAnEnvelopeReadsAsTheJsonItIs) {
  const json frozen = json::parse(kFrozenEnvelope);
  const std::string iv = frozen["iv"];
  const std::string ct = frozen["ct"];
  const std::vector<std::pair<const char*, std::string>> spellings = {
      {"Spaced", " { \"v\" : 1 , \"alg\" : \"A256GCM\" , \"iv\" : \"" + iv + "\" , \"ct\" : \"" + ct + "\" } "},
      {"Reordered", R"({"ct":")" + ct + R"(","iv":")" + iv + R"(","alg":"A256GCM","v":1})"},
      {"EscapedLetter", R"({"v":1,"alg":"A256\u0047CM","iv":")" + iv + R"(","ct":")" + ct + "\"}"},
      {"ExtraMemberLast", std::string(kFrozenEnvelope.substr(0, kFrozenEnvelope.size() - 1)) + R"(,"x":true})"},
  };
  for (const auto& [name, text] : spellings) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cipher_.decryptToPayload(text, key_), samplePayload());
  }
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"LeadingZeroVersion", R"({"v":01,"alg":"A256GCM","iv":")" + iv + R"(","ct":")" + ct + "\"}"},
      {"TrailingText", std::string(kFrozenEnvelope) + "x"},
      {"NegativeVersion", R"({"v":-1,"alg":"A256GCM","iv":")" + iv + R"(","ct":")" + ct + "\"}"},
      {"HugeVersion", R"({"v":1000000000000000000000,"alg":"A256GCM","iv":")" + iv + R"(","ct":")" + ct + "\"}"},
  };
  for (const auto& [name, text] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THROW(cipher_.decryptToPayload(text, key_), FormatError);
  }
}

TEST(EpochPayloadV1Envelope, WritesWhatTheJsonWriterWrites) {
  const std::vector<EpochPayloadV1Envelope> envelopes = {
      {1, "A256GCM", "AAECAwQFBgcICQoL", "aMHU-_"},
      {-7, "A\"2\\5\n6", "\u00e9\xC3\xA9", ""},
      {1234567890123, "", "\x7f", "tab\there"},
  };
  for (const EpochPayloadV1Envelope& envelope : envelopes) {
    EXPECT_EQ(envelope.toJsonString(), envelope.toJson().dump());
    const EpochPayloadV1Envelope read = EpochPayloadV1Envelope::fromJsonString(envelope.toJsonString());
    EXPECT_EQ(read.v, envelope.v);
    EXPECT_EQ(read.alg, envelope.alg);
    EXPECT_EQ(read.iv, envelope.iv);
    EXPECT_EQ(read.ct, envelope.ct);
  }
}

TEST(QuillvaneCryptoV1, OpensPayloadsWithRawKeyBytes) {
  const QuillvaneCryptoV1 facade;
  EXPECT_EQ(facade.decryptEpochEncryptedPayloadJson(kFrozenEnvelope, Bytes(32, 0x11)), samplePayload());
  EXPECT_THROW(facade.decryptEpochEncryptedPayloadJson(kFrozenEnvelope, Bytes(31, 0x11)), ArgumentError);
}

}  // namespace
}  // namespace qv::crypto
