#include "quillvane_crypto/records/key_wrap_record.h"

#include <gtest/gtest.h>

#include "quillvane_crypto/errors.h"

namespace qv::crypto {
namespace {

using nlohmann::ordered_json;

ordered_json parsed(std::string_view text) { return ordered_json::parse(text); }

TEST(KeyWrapRecordFromJson, MissingFieldsTakeTheirDefaults) {
  const KeyWrapRecord record = KeyWrapRecord::fromJson(parsed(R"({"key_id":"k1","ciphertext":"{}"})"));
  EXPECT_EQ(record.wrapId, "");
  EXPECT_EQ(record.keyId, "k1");
  EXPECT_EQ(record.scope, "umk");
  EXPECT_EQ(record.wrapType, "device");
  EXPECT_EQ(record.ciphertext, "{}");
  EXPECT_FALSE(record.apiRowId);
  EXPECT_FALSE(record.workspaceId);
  EXPECT_FALSE(record.memberUserId);
  EXPECT_FALSE(record.userId);
  EXPECT_EQ(record.metadata, ordered_json::object());
  EXPECT_FALSE(record.createdAt);
  EXPECT_TRUE(record.targetStatuses.empty());
}

TEST(KeyWrapRecordFromJson, ApiRowIdAliasesInOrder) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"apiRowId":17})", "17"},
      {R"({"apiRowId":17,"api_row_id":"r-1"})", "r-1"},
      {R"({"api_row_id":null,"apiRowId":"r-2","id":"r-3"})", "r-2"},
      {R"({"id":5})", "5"},
      {R"({"api_row_id":{"x":1}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyWrapRecord::fromJson(parsed(c.json)).apiRowId, c.expected) << c.json;
}

TEST(KeyWrapRecordFromJson, ScalarsReadAsTheirTextAndOtherValuesAsDefaults) {
  const KeyWrapRecord record = KeyWrapRecord::fromJson(
      parsed(R"({"wrap_id":true,"key_id":42,"scope":1.5,"wrap_type":["recovery"],"user_id":null,"member_user_id":7})"));
  EXPECT_EQ(record.wrapId, "true");
  EXPECT_EQ(record.keyId, "42");
  EXPECT_EQ(record.scope, "1.5");
  EXPECT_EQ(record.wrapType, "device");
  EXPECT_FALSE(record.userId);
  EXPECT_EQ(record.memberUserId, "7");
}

TEST(KeyWrapRecordFromJson, MetadataMustBeAMapWhenPresent) {
  EXPECT_EQ(KeyWrapRecord::fromJson(parsed(R"({"metadata":null})")).metadata, ordered_json::object());
  EXPECT_EQ(KeyWrapRecord::fromJson(parsed(R"({"metadata":{"umk_key_id":"u"}})")).metadata,
            parsed(R"({"umk_key_id":"u"})"));
  EXPECT_THROW(KeyWrapRecord::fromJson(parsed(R"({"metadata":"x"})")), FormatError);
  EXPECT_THROW(KeyWrapRecord::fromJson(parsed("[]")), FormatError);
}

TEST(KeyWrapRecordFromJson, BadTargetStatusesAreDroppedAndGoodOnesKept) {
  const KeyWrapRecord record = KeyWrapRecord::fromJson(parsed(R"({"target_statuses":{
      "http":{"state":"publishedReadBackVerified","updated_at":"2024-05-01T08:30:00.000Z"},
      "filesystem":{"state":"PublicationPending","updated_at":"2024-05-01T08:30:00.000Z"},
      "local":{"state":"failed","updated_at":"yesterday","failure_code":"publication_failed"},
      "other":"failed",
      "spare":{"state":"failed","updated_at":"2024-05-01T08:30:00Z","failure_code":"revoke_failed"}}})"));
  ASSERT_EQ(record.targetStatuses.size(), 2u);
  EXPECT_EQ(record.targetStatuses.at("http").state, AccessMethodTargetState::publishedReadBackVerified);
  EXPECT_EQ(record.targetStatuses.at("spare").failureCode, "revoke_failed");
}

TEST(KeyWrapRecordFromJson, TargetStatusesHaveACamelCaseAlias) {
  const KeyWrapRecord camel = KeyWrapRecord::fromJson(
      parsed(R"({"targetStatuses":{"http":{"state":"failed","updated_at":"2024-05-01T08:30:00.000Z"}}})"));
  EXPECT_EQ(camel.targetStatuses.size(), 1u);
  const KeyWrapRecord both = KeyWrapRecord::fromJson(parsed(R"({"target_statuses":{},
      "targetStatuses":{"http":{"state":"failed","updated_at":"2024-05-01T08:30:00.000Z"}}})"));
  EXPECT_TRUE(both.targetStatuses.empty());
  EXPECT_TRUE(KeyWrapRecord::fromJson(parsed(R"({"target_statuses":[1]})")).targetStatuses.empty());
}

KeyWrapRecord sampleRecord() {
  KeyWrapRecord record;
  record.wrapId = "w-1";
  record.keyId = "k-1";
  record.scope = "tk";
  record.wrapType = "umk_keypair";
  record.ciphertext = "{\"v\":1}";
  record.workspaceId = "ws-1";
  record.memberUserId = "m-1";
  record.metadata = ordered_json{{"umk_key_id", "umk-9"}};
  record.createdAt = RecordTime::utcAt(Instant::fromMillis(1714552200123));
  record.targetStatuses["http"] = {AccessMethodTargetState::publicationPending,
                                   RecordTime::utcAt(Instant::fromSeconds(1714552200)), std::nullopt};
  return record;
}

TEST(KeyWrapRecordToJson, WritesMembersInOrderWithNullsForAbsentIds) {
  EXPECT_EQ(sampleRecord().toJson().dump(),
            R"({"wrap_id":"w-1","key_id":"k-1","scope":"tk","wrap_type":"umk_keypair","ciphertext":"{\"v\":1}",)"
            R"("workspace_id":"ws-1","member_user_id":"m-1","user_id":null,"metadata":{"umk_key_id":"umk-9"},)"
            R"("target_statuses":{"http":{"state":"publicationPending","updated_at":"2024-05-01T08:30:00.000Z"}},)"
            R"("created_at":"2024-05-01T08:30:00.123Z"})");
  KeyWrapRecord published = sampleRecord();
  published.apiRowId = "r-1";
  published.createdAt.reset();
  const std::string text = published.toJson().dump();
  EXPECT_EQ(text.rfind(R"({"wrap_id":"w-1","api_row_id":"r-1","key_id")", 0), 0u) << text;
  EXPECT_EQ(text.find("created_at"), std::string::npos);
}

TEST(KeyWrapRecordToJson, ReadsBackEqual) {
  KeyWrapRecord record = sampleRecord();
  record.apiRowId = "r-1";
  record.createdAt = RecordTime::localAt(Instant::fromMicros(1714552200123456));
  EXPECT_EQ(KeyWrapRecord::fromJson(record.toJson()), record);
  EXPECT_EQ(KeyWrapRecord::fromJson(parsed(record.toJson().dump())), record);
}

TEST(KeyWrapRecord, CopyWithReplacesStatusesAndKeepsOrReplacesTheRowId) {
  KeyWrapRecord record = sampleRecord();
  record.apiRowId = "r-1";
  const KeyWrapRecord kept = record.copyWith({});
  EXPECT_TRUE(kept.targetStatuses.empty());
  EXPECT_EQ(kept.apiRowId, "r-1");
  EXPECT_EQ(kept.metadata, record.metadata);
  EXPECT_EQ(record.copyWith({}, "r-2").apiRowId, "r-2");
}

TEST(KeyWrapRecord, PublishedAndReadBackVerifiedOnlyForTheVerifiedStates) {
  const std::pair<AccessMethodTargetState, bool> cases[] = {
      {AccessMethodTargetState::localOnly, false},
      {AccessMethodTargetState::publicationPending, false},
      {AccessMethodTargetState::publishedReadBackVerified, true},
      {AccessMethodTargetState::unlockPortabilityVerified, true},
      {AccessMethodTargetState::failed, false},
      {AccessMethodTargetState::removed, false},
      {AccessMethodTargetState::legacyBlocked, false},
  };
  for (const auto& [state, expected] : cases) {
    KeyWrapRecord record;
    record.targetStatuses["http"] = {state, RecordTime::utcAt(Instant::epoch()), std::nullopt};
    EXPECT_EQ(record.isPublishedAndReadBackVerified("http"), expected) << toString(state);
    EXPECT_FALSE(record.isPublishedAndReadBackVerified("filesystem"));
  }
}

TEST(RecordTime, ReadsUtcAndLocalFormsAndWritesThemBack) {
  for (const char* text : {"2024-05-01T08:30:00.000Z", "2024-05-01T08:30:00.123456Z", "2024-05-01T08:30:00.120",
                           "2024-01-15T23:59:59.999"}) {
    const auto time = RecordTime::fromJson(ordered_json(text));
    ASSERT_TRUE(time) << text;
    EXPECT_EQ(time->utc, std::string_view(text).back() == 'Z');
    EXPECT_EQ(time->toIso8601(), text);
  }
  const auto offset = RecordTime::fromJson(ordered_json("2024-05-01T10:30:00+02:00"));
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->toIso8601(), "2024-05-01T08:30:00.000Z");
}

TEST(RecordTime, UnparseableOrNonTextValuesReadAsAbsent) {
  for (const ordered_json& value : {ordered_json("yesterday"), ordered_json(1714552200), ordered_json(), ordered_json("")}) {
    EXPECT_FALSE(RecordTime::fromJson(value)) << value.dump();
  }
}

}  // namespace
}  // namespace qv::crypto
