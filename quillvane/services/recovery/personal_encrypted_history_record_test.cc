// The encrypted Personal history record's wire form and its two readers, and
// the snapshot manifest with its identity.
#include "quillvane/services/recovery/personal_encrypted_history_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using OJson = nlohmann::ordered_json;

constexpr char kPrincipal[] = "principal-1";
constexpr char kDek[] = "3b241101-e2bb-4255-8caf-4136c566a962";
constexpr char kOperation[] = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";

OJson wire() {
  return {{"contract", "encrypted_personal_history_record.v1"},
          {"record_id", "e1"},
          {"canonical_principal_id", kPrincipal},
          {"owner_alias_id", "u1"},
          {"start", 1704067200},
          {"end", 1704070800},
          {"project_key", "ABC"},
          {"project_key_canonical", "abc"},
          {"is_deleted", false},
          {"hlc", "2024-01-01T00:00:00.000Z-0000-node"},
          {"node_id", "node"},
          {"modified", "2024-01-01T00:00:00Z"},
          {"is_encrypted", true},
          {"encrypted_payload", "sealed"},
          {"dek_id", kDek},
          {"payload_id", "hash"},
          {"visibility", "private"},
          {"workspace_id", nullptr},
          {"is_billable", nullptr}};
}

nlohmann::json localRow() {
  return {{"id", "e1"},          {"start", 1704067200},
          {"end", 1704070800},   {"title", ""},
          {"project_key", "ABC"}, {"project_key_canonical", "abc"},
          {"user_id", "u1"},      {"is_deleted", 0},
          {"hlc", "2024-01-01T00:00:00.000Z-0000-node"},
          {"node_id", "node"},    {"modified", "2024-01-01T00:00:00Z"},
          {"is_encrypted", 1},    {"encrypted_payload", "sealed"},
          {"dek_id", kDek},       {"payload_hash", "hash"},
          {"visibility", "private"}, {"workspace_id", nullptr},
          {"is_billable", nullptr}};
}

PersonalEncryptedHistoryRecord fromServer(const OJson& document) {
  return PersonalEncryptedHistoryRecord::fromServerJson(document, kPrincipal, {"u1", "u2"});
}

std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(HistoryRecord, AServerDocumentRoundTripsThroughTheWireForm) {
  const PersonalEncryptedHistoryRecord record = fromServer(wire());
  EXPECT_EQ(record.toWireJson().dump(), wire().dump());
  EXPECT_EQ(record.toWireJson().size(), 19u);
}

TEST(HistoryRecord, AnUpperCaseDekIdIsReadAndWrittenInLowerCase) {
  OJson document = wire();
  document["dek_id"] = "3B241101-E2BB-4255-8CAF-4136C566A962";
  const PersonalEncryptedHistoryRecord record = fromServer(document);
  EXPECT_EQ(record.dekId, kDek);
  EXPECT_EQ(record.toWireJson()["dek_id"], kDek);
}

TEST(HistoryRecord, TheServerReaderRefusesEveryBrokenRule) {
  const struct {
    const char* name;
    std::function<void(OJson&)> edit;
  } cases[] = {
      {"extra key", [](OJson& d) { d["extra"] = 1; }},
      {"no workspace_id", [](OJson& d) { d.erase("workspace_id"); }},
      {"other contract", [](OJson& d) { d["contract"] = "encrypted_personal_history_record.v2"; }},
      {"other principal", [](OJson& d) { d["canonical_principal_id"] = "principal-2"; }},
      {"unknown owner", [](OJson& d) { d["owner_alias_id"] = "u9"; }},
      {"not encrypted", [](OJson& d) { d["is_encrypted"] = false; }},
      {"team", [](OJson& d) { d["visibility"] = "team"; }},
      {"real end", [](OJson& d) { d["end"] = 3.5; }},
      {"text start", [](OJson& d) { d["start"] = "1704067200"; }},
      {"in a workspace", [](OJson& d) { d["workspace_id"] = "ws"; }},
      {"flag as number", [](OJson& d) { d["is_deleted"] = 0; }},
      {"text billable", [](OJson& d) { d["is_billable"] = "true"; }},
      {"empty hlc", [](OJson& d) { d["hlc"] = ""; }},
      {"dek not a uuid", [](OJson& d) { d["dek_id"] = "dek-1"; }},
  };
  for (const auto& c : cases) {
    OJson document = wire();
    c.edit(document);
    EXPECT_NE(failureOf([&] { fromServer(document); }), "(accepted)") << c.name;
  }
}

TEST(HistoryRecord, ALocalRowReadsAsTheCheckpointReadsIt) {
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::function<void(const PersonalEncryptedHistoryRecord&)> check;
  } cases[] = {
      {"empty workspace and TRUE tombstone",
       [](nlohmann::json& r) {
         r["workspace_id"] = "";
         r["is_deleted"] = "TRUE";
       },
       [](const auto& record) { EXPECT_TRUE(record.isDeleted); }},
      {"ISO-8601 start", [](nlohmann::json& r) { r["start"] = "2024-01-01T00:00:00Z"; },
       [](const auto& record) { EXPECT_EQ(record.start, 1704067200); }},
      {"decimal text start", [](nlohmann::json& r) { r["start"] = "1704067200"; },
       [](const auto& record) { EXPECT_EQ(record.start, 1704067200); }},
      // The checkpoint counts any non-zero number as set.
      {"tombstone 2", [](nlohmann::json& r) { r["is_deleted"] = 2; },
       [](const auto& record) { EXPECT_TRUE(record.isDeleted); }},
      {"billable 2", [](nlohmann::json& r) { r["is_billable"] = 2; },
       [](const auto& record) { EXPECT_EQ(record.isBillable, true); }},
      {"running", [](nlohmann::json& r) { r["end"] = nullptr; },
       [](const auto& record) { EXPECT_FALSE(record.end.has_value()); }},
      {"upper-case dek", [](nlohmann::json& r) { r["dek_id"] = "3B241101-E2BB-4255-8CAF-4136C566A962"; },
       [](const auto& record) { EXPECT_EQ(record.dekId, kDek); }},
  };
  for (const auto& c : cases) {
    nlohmann::json row = localRow();
    c.edit(row);
    const PersonalEncryptedHistoryRecord record = PersonalEncryptedHistoryRecord::fromLocalRow(row, kPrincipal);
    SCOPED_TRACE(c.name);
    c.check(record);
    EXPECT_EQ(record.canonicalPrincipalId, kPrincipal);
    EXPECT_EQ(record.payloadId, "hash");
  }
}

TEST(HistoryRecord, ALocalRowThatIsNoEncryptedPersonalRecordIsRefused) {
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
  } cases[] = {
      {"team", [](nlohmann::json& r) { r["visibility"] = "team"; }},
      {"plaintext", [](nlohmann::json& r) { r["is_encrypted"] = 0; }},
      {"workspace", [](nlohmann::json& r) { r["workspace_id"] = "ws"; }},
      {"no dek", [](nlohmann::json& r) { r["dek_id"] = nullptr; }},
      {"no owner", [](nlohmann::json& r) { r["user_id"] = ""; }},
      {"flag yes", [](nlohmann::json& r) { r["is_deleted"] = "yes"; }},
      {"bad start", [](nlohmann::json& r) { r["start"] = "yesterday"; }},
  };
  for (const auto& c : cases) {
    nlohmann::json row = localRow();
    c.edit(row);
    EXPECT_EQ(failureOf([&] { PersonalEncryptedHistoryRecord::fromLocalRow(row, kPrincipal); }),
              "Invalid local encrypted Personal record.")
        << c.name;
  }
}

OJson manifestDocument() {
  return {{"contract", "personal_history_snapshot_manifest.v1"},
          {"scope", "personal"},
          {"operation_id", kOperation},
          {"canonical_principal_id", kPrincipal},
          {"manifest_id", std::string(64, 'a')},
          {"recognized_local_owner_aliases", {"u1", "u2"}},
          {"history_checkpoint",
           {{"contract", "personal_history_checkpoint.v1"},
            {"digest", std::string(64, 'b')},
            {"record_count", 2},
            {"tombstone_count", 1}}}};
}

TEST(HistoryRecord, TheManifestReaderRefusesUnsortedRepeatedOrEmptyAliasesAndTooManyTombstones) {
  const struct {
    const char* name;
    std::function<void(OJson&)> edit;
  } cases[] = {
      {"unsorted", [](OJson& m) { m["recognized_local_owner_aliases"] = {"b", "a"}; }},
      {"repeated", [](OJson& m) { m["recognized_local_owner_aliases"] = {"a", "a"}; }},
      {"empty", [](OJson& m) { m["recognized_local_owner_aliases"] = OJson::array(); }},
      {"tombstones", [](OJson& m) { m["history_checkpoint"]["tombstone_count"] = 3; }},
      {"real count", [](OJson& m) { m["history_checkpoint"]["record_count"] = 2.0; }},
      {"other operation", [](OJson& m) { m["operation_id"] = "00000000-0000-4000-8000-000000000000"; }},
      {"short id", [](OJson& m) { m["manifest_id"] = "abc"; }},
      {"extra key", [](OJson& m) { m["extra"] = true; }},
  };
  EXPECT_NO_THROW(PersonalHistorySnapshotManifest::fromJson(manifestDocument(), kOperation, kPrincipal));
  for (const auto& c : cases) {
    OJson document = manifestDocument();
    c.edit(document);
    EXPECT_NE(failureOf([&] { PersonalHistorySnapshotManifest::fromJson(document, kOperation, kPrincipal); }),
              "(accepted)")
        << c.name;
  }
}

TEST(HistoryRecord, TheManifestIdentityBindsEveryByteAndTheOrderOfTheRecords) {
  const PersonalHistorySnapshotManifest manifest =
      PersonalHistorySnapshotManifest::fromJson(manifestDocument(), kOperation, kPrincipal);
  OJson second = wire();
  second["record_id"] = "e2";
  const std::vector<PersonalEncryptedHistoryRecord> records = {fromServer(wire()), fromServer(second)};
  const std::string identity = personalHistoryManifestIdentity(manifest, records);
  EXPECT_EQ(identity.size(), 64u);
  EXPECT_NE(personalHistoryManifestIdentity(manifest, {records[1], records[0]}), identity);
  std::vector<PersonalEncryptedHistoryRecord> changed = records;
  changed[1].encryptedPayload += "x";
  EXPECT_NE(personalHistoryManifestIdentity(manifest, changed), identity);
  EXPECT_EQ(manifest.withoutIdJson().contains("manifest_id"), false);
  EXPECT_EQ(manifest.toJson().dump(), manifestDocument().dump());
}

}  // namespace
}  // namespace qv::recovery
