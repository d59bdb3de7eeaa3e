#include "quillvane_crypto/records/dek_wrap_record.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using nlohmann::ordered_json;

DekWrapRecord read(std::string_view text) { return DekWrapRecord::fromJson(ordered_json::parse(text)); }

TEST(DekWrapRecordFromJson, MissingFieldsTakeTheirDefaults) {
  const DekWrapRecord record = read("{}");
  EXPECT_FALSE(record.storedWrapId);
  EXPECT_EQ(record.dekId, "");
  EXPECT_EQ(record.accessKeyId, "");
  EXPECT_EQ(record.domain, "personal");
  EXPECT_EQ(record.ciphertext, "");
  EXPECT_FALSE(record.userId);
  EXPECT_FALSE(record.workspaceId);
  EXPECT_EQ(record.metadata, ordered_json::object());
  EXPECT_FALSE(record.createdAt);
  EXPECT_THROW(read(R"({"metadata":[1]})"), FormatError);
}

TEST(DekWrapRecordFromJson, AccessKeyIdFallsBackByDomain) {
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"domain":"workspace","tk_key_id":"tk-1","umk_key_id":"umk-1"})", "tk-1"},
      {R"({"domain":"personal","tk_key_id":"tk-1","umk_key_id":"umk-1"})", "umk-1"},
      {R"({"tk_key_id":"tk-1","umk_key_id":"umk-1"})", "umk-1"},
      {R"({"domain":"workspace","access_key_id":"a-1","tk_key_id":"tk-1"})", "a-1"},
      {R"({"domain":"workspace","access_key_id":null,"tk_key_id":9})", "9"},
      {R"({"domain":"workspace","umk_key_id":"umk-1"})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json).accessKeyId, c.expected) << c.json;
}

TEST(DekWrapRecordFromJson, StoredWrapIdHasAnIdAlias) {
  EXPECT_EQ(read(R"({"id":"w-2"})").storedWrapId, "w-2");
  EXPECT_EQ(read(R"({"wrap_id":"w-1","id":"w-2"})").storedWrapId, "w-1");
}

TEST(DekWrapRecord, WrapIdPrefersMetadataThenStoredIdThenDekId) {
  struct Case {
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"dek_id":"d","wrap_id":"s","metadata":{"wrap_id":"m","wrapId":"c"}})", "m"},
      {R"({"dek_id":"d","wrap_id":"s","metadata":{"wrapId":"c"}})", "c"},
      {R"({"dek_id":"d","wrap_id":"s","metadata":{"wrap_id":null,"wrapId":"c"}})", "c"},
      // An empty metadata id is present, so the camel-case one is not asked.
      {R"({"dek_id":"d","wrap_id":"s","metadata":{"wrap_id":"","wrapId":"c"}})", "s"},
      {R"({"dek_id":"d","wrap_id":"s","metadata":{"wrap_id":5}})", "s"},
      {R"({"dek_id":"d","metadata":{"wrap_id":""}})", "d"},
      {R"({"dek_id":"d","wrap_id":""})", "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.json).wrapId(), c.expected) << c.json;
}

TEST(DekWrapRecordToJson, WritesTheDerivedWrapIdInOrder) {
  const DekWrapRecord record =
      read(R"({"dek_id":"d-1","umk_key_id":"umk-1","ciphertext":"eyJ9","metadata":{"wrapId":"w-9"},)"
           R"("created_at":"2024-05-01T08:30:00.000Z","extra":1})");
  EXPECT_EQ(record.toJson().dump(),
            R"({"wrap_id":"w-9","dek_id":"d-1","access_key_id":"umk-1","domain":"personal","ciphertext":"eyJ9",)"
            R"("user_id":null,"workspace_id":null,"metadata":{"wrapId":"w-9"},"created_at":"2024-05-01T08:30:00.000Z"})");
  EXPECT_EQ(read(record.toJson().dump()).wrapId(), record.wrapId());
}

TEST(SamePersonalDekWrapForRead, RequiresTheSamePersonalWrapInEveryRespect) {
  const DekWrapRecord base = read(R"({"wrap_id":"w","dek_id":"d","access_key_id":"a","ciphertext":"c","user_id":"u"})");
  EXPECT_TRUE(samePersonalDekWrapForRead(base, base));
  EXPECT_TRUE(samePersonalDekWrapForRead(
      base, read(R"({"dek_id":"d","access_key_id":"a","ciphertext":"c","user_id":"u","metadata":{"wrap_id":"w"}})")));
  const char* different[] = {
      R"({"wrap_id":"w2","dek_id":"d","access_key_id":"a","ciphertext":"c","user_id":"u"})",
      R"({"wrap_id":"w","dek_id":"d2","access_key_id":"a","ciphertext":"c","user_id":"u"})",
      R"({"wrap_id":"w","dek_id":"d","access_key_id":"a2","ciphertext":"c","user_id":"u"})",
      R"({"wrap_id":"w","dek_id":"d","access_key_id":"a","ciphertext":"c2","user_id":"u"})",
      R"({"wrap_id":"w","dek_id":"d","access_key_id":"a","ciphertext":"c"})",
      R"({"wrap_id":"w","dek_id":"d","access_key_id":"a","ciphertext":"c","user_id":"u","workspace_id":"ws"})",
      R"({"wrap_id":"w","dek_id":"d","access_key_id":"a","ciphertext":"c","user_id":"u","domain":"workspace"})",
  };
  for (const char* other : different) {
    EXPECT_FALSE(samePersonalDekWrapForRead(base, read(other))) << other;
    EXPECT_FALSE(samePersonalDekWrapForRead(read(other), base)) << other;
  }
}

}  // namespace
}  // namespace qv::crypto
