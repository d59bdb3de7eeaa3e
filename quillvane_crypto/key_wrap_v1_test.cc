#include "quillvane_crypto/key_wrap_v1.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/crypto_test_support.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using nlohmann::ordered_json;
using testing::filledKey;
using testing::fromHex;

ordered_json umkAad() {
  ordered_json aad;
  aad["v"] = 1;
  aad["scope"] = "umk";
  aad["wrap_id"] = "w-1";
  aad["wrap_type"] = "device";
  aad["key_id"] = "k-1";
  return aad;
}

ordered_json deviceKekBlock() {
  ordered_json block;
  block["type"] = "device";
  block["params"] = ordered_json::object();
  block["wrap_id"] = "w-1";
  return block;
}

const Bytes kIv = fromHex("0c0d0e0f1011121314151617");
const SecretKey kWrappedKey = testing::keyFromHex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");

// Computed once with an independent AES-GCM implementation.
constexpr std::string_view kFrozenEnvelope =
    R"({"v":1,"alg":"A256GCM","iv":"DA0ODxAREhMUFRYX","ct":"lMTOMPv1VhXV_NaE2JEAfowWS6Q9Bl5BtUCj3vO4iDc7L5QQ0l2Ch-B-cz6yk7XE","kek":{"type":"device","params":{},"wrap_id":"w-1"}})";

class KeyWrapV1Test : public ::testing::Test {
 protected:
  KeyWrapV1 key_wrap_;
  SecretKey kek_ = filledKey(0x22);
};

TEST_F(KeyWrapV1Test, FixedInputsGiveTheFrozenEnvelope) {
  const KeyWrapV1Envelope envelope = key_wrap_.wrap(umkAad(), kIv, kek_, deviceKekBlock(), kWrappedKey);
  EXPECT_EQ(envelope.toJsonString(), kFrozenEnvelope);
  EXPECT_EQ(envelope.ct.size(), 64u);
  EXPECT_EQ(key_wrap_.unwrap(umkAad(), kFrozenEnvelope, kek_), kWrappedKey);
}

TEST_F(KeyWrapV1Test, WrapChecksKekThenKeyThenNonce) {
  struct Case {
    SecretKey kek, key;
    Bytes iv;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {filledKey(1, 31), filledKey(2, 31), Bytes(11), "kek32", "31"},
      {filledKey(1), filledKey(2, 33), Bytes(11), "wrappedKey32", "33"},
      {filledKey(1), filledKey(2), Bytes(11), "iv12", "11"},
  };
  for (const Case& c : cases) {
    try {
      key_wrap_.wrap(umkAad(), c.iv, c.kek, deviceKekBlock(), c.key);
      ADD_FAILURE() << c.name;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.name(), c.name);
      EXPECT_EQ(e.invalidValue(), c.value);
    }
  }
}

TEST_F(KeyWrapV1Test, RefusesToWriteAKekBlockNoReaderAccepts) {
  try {
    key_wrap_.wrap(umkAad(), kIv, kek_, ordered_json(), kWrappedKey);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), "kekBlock");
  }
}

TEST_F(KeyWrapV1Test, KekBlockIsOutsideTheTag) {
  ordered_json envelope = ordered_json::parse(kFrozenEnvelope);
  envelope["kek"] = ordered_json{{"type", "recovery"}, {"params", {{"salt", "AAAA"}}}};
  EXPECT_EQ(key_wrap_.unwrap(umkAad(), envelope.dump(), kek_), kWrappedKey);
}

TEST_F(KeyWrapV1Test, AnyChangedAadValueFailsAuthentication) {
  ordered_json other_wrap = umkAad();
  other_wrap["wrap_id"] = "w-2";
  ordered_json extra_member = umkAad();
  extra_member["user_id"] = "u-1";
  ordered_json integer_as_text = umkAad();
  integer_as_text["v"] = "1";
  for (const ordered_json& aad : {other_wrap, extra_member, integer_as_text}) {
    EXPECT_THROW(key_wrap_.unwrap(aad, kFrozenEnvelope, kek_), AuthenticationError) << aad.dump();
  }
  EXPECT_THROW(key_wrap_.unwrap(umkAad(), kFrozenEnvelope, filledKey(0x23)), AuthenticationError);
}

TEST_F(KeyWrapV1Test, AadMemberOrderDoesNotMatter) {
  ordered_json reordered;
  reordered["key_id"] = "k-1";
  reordered["wrap_type"] = "device";
  reordered["wrap_id"] = "w-1";
  reordered["scope"] = "umk";
  reordered["v"] = 1;
  EXPECT_EQ(key_wrap_.unwrap(reordered, kFrozenEnvelope, kek_), kWrappedKey);
}

TEST_F(KeyWrapV1Test, UnwrapFailsWithTheFirstCheckThatApplies) {
  const std::string iv = b64UrlNoPad(kIv);
  struct Case {
    const char* name;
    std::string envelope;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"NotAnObject", "\"text\"", "Invalid keywrap envelope JSON"},
      {"KekMissing", R"({"v":1,"alg":"A256GCM","iv":")" + iv + R"(","ct":"AAAA"})", "Invalid keywrap v1 envelope"},
      {"KekNotAnObject", R"({"v":1,"alg":"A256GCM","iv":"a","ct":"b","kek":[]})", "Invalid keywrap v1 envelope"},
      {"VersionAsText", R"({"v":"1","alg":"A256GCM","iv":"a","ct":"b","kek":{}})", "Invalid keywrap v1 envelope"},
      {"Version", R"({"v":3,"alg":"x","iv":"=","ct":"=","kek":{}})", "Unsupported keywrap version: 3"},
      {"Alg", R"({"v":1,"alg":"A128GCM","iv":"=","ct":"=","kek":{}})", "Unsupported keywrap alg: A128GCM"},
      {"IvLength", R"({"v":1,"alg":"A256GCM","iv":")" + b64UrlNoPad(Bytes(16)) + R"(","ct":"=","kek":{}})",
       "Invalid IV length: 16"},
      {"CtPadding", R"({"v":1,"alg":"A256GCM","iv":")" + iv + R"(","ct":"QQ==","kek":{}})",
       "Invalid base64url(no pad): contains padding"},
      {"CtShort", R"({"v":1,"alg":"A256GCM","iv":")" + iv + R"(","ct":"QQ","kek":{}})", "Ciphertext too short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      key_wrap_.unwrap(umkAad(), c.envelope, kek_);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(KeyWrapV1Test, UnwrapChecksTheKekBeforeTheEnvelope) {
  try {
    key_wrap_.unwrap(umkAad(), "garbage", filledKey(0x22, 16));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), "kek32");
  }
}

TEST(KeyWrapV1Envelope, ReadsBackWhatItWrites) {
  const KeyWrapV1Envelope envelope = KeyWrapV1Envelope::fromJsonString(kFrozenEnvelope);
  EXPECT_EQ(envelope.v, 1);
  EXPECT_EQ(envelope.iv, "DA0ODxAREhMUFRYX");
  EXPECT_EQ(envelope.kek, deviceKekBlock());
  EXPECT_EQ(envelope.toJsonString(), kFrozenEnvelope);
}

}  // namespace
}  // namespace qv::crypto
