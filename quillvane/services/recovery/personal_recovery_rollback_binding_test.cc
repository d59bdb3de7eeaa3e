#include "quillvane/services/recovery/personal_recovery_rollback_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quillvane/services/recovery/recovery_documents.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

constexpr char kOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const std::string kDigest(64, 'a');
const std::string kServer(64, 'c');

Json binding() {
  return Json{{"operation_id", kOperation},
              {"canonical_principal_id", "principal-1"},
              {"recognized_local_owner_aliases", Json::array({"a", "b"})},
              {"source_backup_id", "backup-1"},
              {"source_artifact_sha256", kDigest},
              {"source_umk_key_id", "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"},
              {"source_personal_dek_id", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"},
              {"candidate_umk_key_id", "00000000-0000-0000-0000-000000000000"},
              {"candidate_personal_dek_id", "dddddddd-dddd-4ddd-9ddd-dddddddddddd"},
              {"candidate_history_checkpoint", kDigest},
              {"server_manifest_id", kServer},
              {"server_history_checkpoint", kServer}};
}

std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "<none>";
}

TEST(RecoveryDocuments, CanonicalTextAndDigest) {
  const Json value = Json::parse(R"({"b": 1, "a": {"d": [2, 1], "c": null}})");
  EXPECT_EQ(canonicalRecoveryText(value), R"({"a":{"c":null,"d":[2,1]},"b":1})");
  EXPECT_EQ(canonicalRecoveryText(Json{{"a", 1}, {"B", 1}, {"_", 1}, {"Z", 1}}), R"({"B":1,"Z":1,"_":1,"a":1})");
  EXPECT_EQ(canonicalRecoveryText(Json("\n\x1f\xc3\xa9/")), "\"\\n\\u001f\xc3\xa9/\"");
  EXPECT_EQ(canonicalRecoveryDigest(Json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_TRUE(canonicallyEqual(Json{{"x", 1}, {"y", 2}}, Json{{"y", 2}, {"x", 1}}));
  EXPECT_FALSE(canonicallyEqual(Json::array({1, 2}), Json::array({2, 1})));
}

TEST(RecoveryDocuments, ProtocolBinding) {
  struct Case {
    Json capability;
    Json generation;
    bool valid;
  };
  for (const Case& c : {Case{"legacy", 0, true}, Case{"legacy", 2, false},
                        Case{"personal_dek_activation_lineage.v1", 0, true},
                        Case{"personal_dek_activation_lineage.v1", 2, true},
                        Case{"personal_dek_activation_lineage.v1", 1, false},
                        Case{"personal_dek_activation_lineage.v1", 2.0, false}, Case{"legacy", "0", false},
                        Case{nullptr, 0, false}}) {
    EXPECT_EQ(isValidPersonalRecoveryProtocolBinding(c.capability, c.generation), c.valid)
        << c.capability.dump() << " " << c.generation.dump();
  }
}

TEST(RecoveryDocuments, UuidRule) {
  for (const char* good : {"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "6F1C2A3B-4D5E-8F60-BA7B-9C0D1E2F3A4B",
                           "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff"}) {
    EXPECT_TRUE(isRecoveryUuidText(good)) << good;
  }
  for (const char* bad : {"6f1c2a3b-4d5e-9f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-7a7b-9c0d1e2f3a4b",
                          "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"}) {
    EXPECT_FALSE(isRecoveryUuidText(bad)) << bad;
  }
}

TEST(RollbackBinding, ReadsAndLowersKeyIds) {
  const auto read = PersonalRecoveryRollbackBinding::fromJson(binding(), kOperation, "profile-a");
  EXPECT_EQ(read.sourceUmkKeyId, "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(read.profileId, "profile-a");
  EXPECT_EQ(read.toJson()["source_umk_key_id"], "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  Json localOnly = binding();
  localOnly["server_manifest_id"] = "local-only";
  localOnly["server_history_checkpoint"] = "local-only";
  EXPECT_EQ(PersonalRecoveryRollbackBinding::fromJson(localOnly, kOperation, "p").serverManifestId, "local-only");
}

TEST(RollbackBinding, RefusesMalformedBindings) {
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"descending aliases", [](Json& d) { d["recognized_local_owner_aliases"] = Json::array({"b", "a"}); }},
      {"repeated alias", [](Json& d) { d["recognized_local_owner_aliases"] = Json::array({"a", "a"}); }},
      {"no aliases", [](Json& d) { d["recognized_local_owner_aliases"] = Json::array(); }},
      {"upper-case local-only", [](Json& d) { d["server_manifest_id"] = "LOCAL-ONLY"; }},
      {"other operation", [](Json& d) { d["operation_id"] = "x"; }},
      {"extra member", [](Json& d) { d["extra"] = 1; }},
      {"upper-case digest", [](Json& d) { d["source_artifact_sha256"] = std::string(64, 'A'); }},
      {"empty principal", [](Json& d) { d["canonical_principal_id"] = ""; }},
  };
  for (const auto& [name, edit] : cases) {
    Json d = binding();
    edit(d);
    EXPECT_EQ(messageOf([&] { PersonalRecoveryRollbackBinding::fromJson(d, kOperation, "p"); }),
              "Malformed rollback artifact binding.")
        << name;
  }
}

TEST(RollbackArtifactReference, ReadsAgainstTheBinding) {
  const auto b = PersonalRecoveryRollbackBinding::fromJson(binding(), kOperation, "p");
  PersonalRecoveryRollbackArtifactReference reference;
  reference.binding = b;
  reference.artifactSha256 = kDigest;
  reference.plaintextManifestSha256 = kDigest;
  reference.encryptedEnvelopeDigest = kDigest;
  reference.resolutionMode = "merge";
  reference.recordCount = 3;
  reference.tombstoneCount = 1;
  reference.serverRecordCount = 5;
  reference.serverTombstoneCount = 2;
  const Json good = reference.toJson();
  EXPECT_EQ(PersonalRecoveryRollbackArtifactReference::fromJson(good, b).toJson(), good);
  const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
      {"unavailable checkpoint", [](Json& d) { d["server_history_checkpoint"]["status"] = "unavailable"; }},
      {"other manifest", [](Json& d) { d["server_manifest_id"] = std::string(64, 'e'); }},
      {"tombstones above records",
       [](Json& d) {
         d["record_count"] = 2;
         d["tombstone_count"] = 3;
       }},
      {"upper-case key id", [](Json& d) { d["source_umk_key_id"] = "AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"; }},
      {"unknown mode", [](Json& d) { d["resolution_mode"] = "replace"; }},
      {"real count", [](Json& d) { d["record_count"] = 3.0; }},
  };
  for (const auto& [name, edit] : cases) {
    Json d = good;
    edit(d);
    EXPECT_EQ(messageOf([&] { PersonalRecoveryRollbackArtifactReference::fromJson(d, b); }),
              "Malformed rollback artifact receipt.")
        << name;
  }
}

}  // namespace
}  // namespace qv::recovery
