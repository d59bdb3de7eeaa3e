// The rollback artifact and the rollback binding it embeds: what they
// accept, the first rule each refusal names, and the document round trip.
#include "quillvane/services/recovery/personal_recovery_rollback_artifact.h"

#include <gtest/gtest.h>

#include <functional>

#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using RollbackEdit = std::function<void(Json&)>;

constexpr char kRollbackOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kRollbackSourceDek[] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr char kRollbackCandidateDek[] = "dddddddd-dddd-4ddd-9ddd-dddddddddddd";

std::string rollbackMessageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "<none>";
}

Json rollbackBindingJson() {
  return Json{{"operation_id", kRollbackOperation},
              {"canonical_principal_id", "principal-1"},
              {"recognized_local_owner_aliases", Json::array({"a", "b"})},
              {"source_backup_id", "backup-1"},
              {"source_artifact_sha256", std::string(64, 'a')},
              {"source_umk_key_id", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"},
              {"source_personal_dek_id", "BBBBBBBB-BBBB-4BBB-8BBB-BBBBBBBBBBBB"},
              {"candidate_umk_key_id", "00000000-0000-0000-0000-000000000000"},
              {"candidate_personal_dek_id", kRollbackCandidateDek},
              {"candidate_history_checkpoint", std::string(64, 'c')},
              {"server_manifest_id", std::string(64, 'e')},
              {"server_history_checkpoint", std::string(64, 'f')}};
}

PersonalRecoveryRollbackBinding rollbackBinding() {
  return PersonalRecoveryRollbackBinding::fromJson(rollbackBindingJson(), kRollbackOperation, "profile-1");
}

PersonalEncryptedHistoryRecord rollbackRecord(const std::string& id, bool deleted = false,
                                              std::string dek = kRollbackSourceDek) {
  PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "b";
  record.start = 1767225600;
  record.end = 1767229200;
  record.isDeleted = deleted;
  record.hlc = "h";
  record.nodeId = "n";
  record.modified = "m";
  record.encryptedPayload = "sealed-" + id;
  record.dekId = std::move(dek);
  record.payloadId = "payload-" + id;
  return record;
}

Json rollbackEdited(Json document, const RollbackEdit& edit) {
  edit(document);
  return document;
}

TEST(RollbackArtifact, TheBindingKeepsKeyIdsInLowerCaseAndAcceptsLocalOnly) {
  const PersonalRecoveryRollbackBinding binding = rollbackBinding();
  EXPECT_EQ(binding.sourceUmkKeyId, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(binding.toJson()["source_personal_dek_id"], kRollbackSourceDek);
  EXPECT_EQ(binding.toJson().size(), 12u);

  const Json localOnly = rollbackEdited(rollbackBindingJson(), [](Json& b) {
    b["server_manifest_id"] = "local-only";
    b["server_history_checkpoint"] = "local-only";
  });
  EXPECT_EQ(PersonalRecoveryRollbackBinding::fromJson(localOnly, kRollbackOperation, "profile-1").serverManifestId,
            "local-only");
  const std::vector<std::pair<const char*, RollbackEdit>> refused = {
      {"LOCAL-ONLY", [](Json& b) { b["server_manifest_id"] = "LOCAL-ONLY"; }},
      {"aliases b, a", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array({"b", "a"}); }},
      {"aliases a, a", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array({"a", "a"}); }},
      {"no aliases", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array(); }},
      {"a 13th member", [](Json& b) { b["profile_id"] = "profile-1"; }},
  };
  for (const auto& [name, edit] : refused) {
    EXPECT_EQ(rollbackMessageOf([&] {
                PersonalRecoveryRollbackBinding::fromJson(rollbackEdited(rollbackBindingJson(), edit),
                                                          kRollbackOperation, "profile-1");
              }),
              "Malformed rollback artifact binding.")
        << name;
  }
}

TEST(RollbackArtifact, AnArtifactWithoutRecordsIsValidAndRoundTrips) {
  const PersonalRecoveryRollbackArtifact empty(rollbackBinding(), {}, {}, kRollbackModeDirectSource);
  EXPECT_EQ(empty.recordCount(), 0);
  EXPECT_EQ(empty.tombstoneCount(), 0);
  EXPECT_EQ(empty.encryptedEnvelopeDigest(), "af8da654038cdb434d30b3d64cb46ab11546c496fff8303378e2e4c0e8edf264");

  const PersonalRecoveryRollbackArtifact merged(rollbackBinding(), {{"r2", PersonalRecoveryConflictChoice::local}},
                                                {rollbackRecord("r1"), rollbackRecord("r2", true)},
                                                kRollbackModeMerge);
  const Json document = merged.toJson();
  EXPECT_FALSE(document.contains("candidate_dek_id"));
  EXPECT_EQ(document["tombstone_count"], 1);
  const auto read = PersonalRecoveryRollbackArtifact::fromJson(document, kRollbackOperation, "profile-1");
  EXPECT_EQ(canonicalRecoveryText(read.toJson()), canonicalRecoveryText(document));
  EXPECT_EQ(read.binding().profileId, "profile-1");
}

TEST(RollbackArtifact, TheConstructorRefusesWhatNoRollbackPrepares) {
  PersonalRecoveryRollbackBinding upperKey = rollbackBinding();
  upperKey.candidateUmkKeyId = "FFFFFFFF-FFFF-4FFF-8FFF-FFFFFFFFFFFF";
  PersonalRecoveryRollbackBinding badOperation = rollbackBinding();
  badOperation.operationId = "op";
  PersonalEncryptedHistoryRecord stranger = rollbackRecord("r1");
  stranger.ownerAliasId = "z";
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"direct source with a choice",
       [&] {
         PersonalRecoveryRollbackArtifact(rollbackBinding(), {{"r1", PersonalRecoveryConflictChoice::server}},
                                          {rollbackRecord("r1")}, kRollbackModeDirectSource);
       }},
      {"merge choice for no record",
       [&] {
         PersonalRecoveryRollbackArtifact(rollbackBinding(), {{"r9", PersonalRecoveryConflictChoice::server}},
                                          {rollbackRecord("r1")}, kRollbackModeMerge);
       }},
      {"other mode", [&] { PersonalRecoveryRollbackArtifact(rollbackBinding(), {}, {}, "adopt_local"); }},
      {"record under the candidate DEK",
       [&] {
         PersonalRecoveryRollbackArtifact(rollbackBinding(), {}, {rollbackRecord("r1", false, kRollbackCandidateDek)},
                                          kRollbackModeDirectSource);
       }},
      {"owner not recognised",
       [&] { PersonalRecoveryRollbackArtifact(rollbackBinding(), {}, {stranger}, kRollbackModeDirectSource); }},
      {"upper-case key id", [&] { PersonalRecoveryRollbackArtifact(upperKey, {}, {}, kRollbackModeDirectSource); }},
      {"operation", [&] { PersonalRecoveryRollbackArtifact(badOperation, {}, {}, kRollbackModeDirectSource); }},
      {"out of order",
       [&] {
         PersonalRecoveryRollbackArtifact(rollbackBinding(), {}, {rollbackRecord("r2"), rollbackRecord("r1")},
                                          kRollbackModeDirectSource);
       }},
  };
  for (const auto& [name, build] : cases) EXPECT_EQ(rollbackMessageOf(build), "Invalid rollback artifact.") << name;
}

TEST(RollbackArtifact, TheReaderNamesTheFirstRuleADocumentBreaks) {
  const Json good = PersonalRecoveryRollbackArtifact(rollbackBinding(), {{"r1", PersonalRecoveryConflictChoice::local}},
                                                     {rollbackRecord("r1"), rollbackRecord("r2", true)},
                                                     kRollbackModeMerge)
                        .toJson();
  const std::string malformed = "Malformed rollback artifact.";
  const std::vector<std::tuple<const char*, RollbackEdit, std::string>> cases = {
      {"extra member", [](Json& d) { d["candidate_dek_id"] = kRollbackSourceDek; }, malformed},
      {"contract", [](Json& d) { d["contract"] = "personal_recovery_rollback_artifact.v2"; }, malformed},
      {"count 2.0", [](Json& d) { d["record_count"] = 2.0; }, malformed},
      {"binding of another operation", [](Json& d) {
         d["binding"]["operation_id"] = "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
       }, "Malformed rollback artifact binding."},
      {"mode", [](Json& d) { d["resolution"]["mode"] = "adopt_local"; }, malformed},
      {"choice twice", [](Json& d) {
         d["resolution"]["conflict_choices"].push_back(d["resolution"]["conflict_choices"][0]);
       }, malformed},
      {"choice not an object", [](Json& d) { d["resolution"]["conflict_choices"][0] = "r1"; }, malformed},
      {"record not an object", [](Json& d) { d["records"][0] = 1; }, malformed},
      {"record of an unknown owner", [](Json& d) { d["records"][0]["owner_alias_id"] = "z"; },
       "Malformed encrypted Personal record."},
      {"record under the candidate DEK", [](Json& d) { d["records"][0]["dek_id"] = kRollbackCandidateDek; },
       "Invalid rollback artifact."},
      {"edited payload", [](Json& d) { d["records"][1]["encrypted_payload"] = "sealed-x"; },
       "Rollback artifact did not verify."},
      {"record count", [](Json& d) { d["record_count"] = 1; }, "Rollback artifact did not verify."},
      {"tombstone count", [](Json& d) { d["tombstone_count"] = 2; }, "Rollback artifact did not verify."},
  };
  for (const auto& [name, edit, message] : cases) {
    EXPECT_EQ(rollbackMessageOf([&] {
                PersonalRecoveryRollbackArtifact::fromJson(rollbackEdited(good, edit), kRollbackOperation,
                                                           "profile-1");
              }),
              message)
        << name;
  }
}

TEST(RollbackArtifact, TheReceiptRefusesAnUnavailableCheckpointAndTooManyTombstones) {
  PersonalRecoveryRollbackArtifactReference reference{rollbackBinding(), std::string(64, '1'), std::string(64, '2'),
                                                      std::string(64, '3'), kRollbackModeMerge, 2, 1, 5, 0};
  const Json document = reference.toJson();
  EXPECT_EQ(document.size(), 15u);
  EXPECT_EQ(canonicalRecoveryText(
                PersonalRecoveryRollbackArtifactReference::fromJson(document, rollbackBinding()).toJson()),
            canonicalRecoveryText(document));
  const std::vector<std::pair<const char*, RollbackEdit>> refused = {
      {"unavailable", [](Json& d) { d["server_history_checkpoint"]["status"] = "unavailable"; }},
      {"other manifest", [](Json& d) { d["server_manifest_id"] = std::string(64, '0'); }},
      {"2 records, 3 tombstones", [](Json& d) { d["tombstone_count"] = 3; }},
      {"count beyond 63 bits", [](Json& d) { d["record_count"] = Json::parse("9223372036854775808"); }},
      {"count 1e2", [](Json& d) { d["record_count"] = Json::parse("1e2"); }},
  };
  for (const auto& [name, edit] : refused) {
    EXPECT_EQ(rollbackMessageOf([&] {
                PersonalRecoveryRollbackArtifactReference::fromJson(rollbackEdited(document, edit), rollbackBinding());
              }),
              "Malformed rollback artifact receipt.")
        << name;
  }
}

}  // namespace
}  // namespace qv::recovery
