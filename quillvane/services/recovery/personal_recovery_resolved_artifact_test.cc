// The resolution binding's reader and equality, the resolved history
// artifact with its candidate resolution binding, and the resolved-history
// receipt: what each accepts and the first rule each refusal names.
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"

#include <gtest/gtest.h>

#include <functional>

#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using Mode = PersonalRecoveryResolutionMode;
using Edit = std::function<void(Json&)>;

constexpr char kArtifactOperation[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kOtherOperation[] = "7a1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kArtifactDek[] = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

std::string resolvedMessageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const crypto::FormatError& error) {
    return error.what();
  }
  return "<none>";
}

PersonalRecoveryResolutionBinding resolutionBinding(std::string profile = "profile-1") {
  return {std::move(profile),   kArtifactOperation,    "principal-1",         {"alias-a", "alias-b"}, "backup-1",
          std::string(64, '1'), std::string(64, '2'), std::string(64, '3'), std::string(64, '4'),  std::string(64, '5')};
}

PersonalEncryptedHistoryRecord artifactRecord(const std::string& id, bool deleted = false) {
  PersonalEncryptedHistoryRecord record;
  record.recordId = id;
  record.canonicalPrincipalId = "principal-1";
  record.ownerAliasId = "alias-a";
  record.start = 1767225600;
  record.isDeleted = deleted;
  record.hlc = "h";
  record.nodeId = "n";
  record.modified = "m";
  record.encryptedPayload = "sealed-" + id;
  record.dekId = kArtifactDek;
  record.payloadId = "payload-" + id;
  return record;
}

PersonalResolvedHistoryArtifact mergedArtifact() {
  return {resolutionBinding(),
          kArtifactDek,
          {{"r2", PersonalRecoveryConflictChoice::server}},
          Mode::merge,
          {artifactRecord("r1"), artifactRecord("r2", true)}};
}

Json edited(Json document, const Edit& edit) {
  edit(document);
  return document;
}

// --- Resolution binding

TEST(ResolutionBinding, TheArtifactFormReadsBackWithTheCallersProfile) {
  const auto read = PersonalRecoveryResolutionBinding::fromProtectedArtifactJson(
      resolutionBinding().toArtifactJson(), kArtifactOperation, "profile-1");
  EXPECT_TRUE(read.hasSameRecoveryInputs(resolutionBinding()));
  EXPECT_EQ(read.profileId, "profile-1");
  EXPECT_EQ(read.toArtifactJson().size(), 9u);
}

TEST(ResolutionBinding, MalformedArtifactFormsAreRefused) {
  const Json good = resolutionBinding().toArtifactJson();
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"a 10th member", [](Json& b) { b["profile_id"] = "profile-1"; }},
      {"no server manifest", [](Json& b) { b.erase("server_manifest_id"); }},
      {"other operation", [](Json& b) { b["operation_id"] = kOtherOperation; }},
      {"empty principal", [](Json& b) { b["canonical_principal_id"] = ""; }},
      {"aliases unsorted", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array({"b", "a"}); }},
      {"alias twice", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array({"a", "a"}); }},
      {"alias empty", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array({""}); }},
      {"alias number", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array({1}); }},
      {"no aliases", [](Json& b) { b["recognized_local_owner_aliases"] = Json::array(); }},
      {"empty backup", [](Json& b) { b["source_backup_id"] = ""; }},
      {"upper-case digest", [](Json& b) { b["server_history_checkpoint"] = std::string(64, 'A'); }},
  };
  for (const auto& [name, edit] : cases) {
    EXPECT_EQ(resolvedMessageOf([&] {
                PersonalRecoveryResolutionBinding::fromProtectedArtifactJson(edited(good, edit), kArtifactOperation,
                                                                             "profile-1");
              }),
              "Malformed resolved-history binding.")
        << name;
  }
}

TEST(ResolutionBinding, SameInputsNeedTheSameProfileAndAliasOrder) {
  EXPECT_TRUE(resolutionBinding().hasSameRecoveryInputs(resolutionBinding()));
  EXPECT_FALSE(resolutionBinding().hasSameRecoveryInputs(resolutionBinding("profile-2")));
  PersonalRecoveryResolutionBinding swapped = resolutionBinding();
  swapped.recognizedLocalOwnerAliases = {"alias-b", "alias-a"};
  EXPECT_FALSE(resolutionBinding().hasSameRecoveryInputs(swapped));
  PersonalRecoveryResolutionBinding otherCheckpoint = resolutionBinding();
  otherCheckpoint.candidateHistoryCheckpoint = std::string(64, '9');
  EXPECT_FALSE(resolutionBinding().hasSameRecoveryInputs(otherCheckpoint));
}

// --- Resolved artifact

TEST(ResolvedArtifact, AnArtifactWithoutRecordsIsValidAndHashesTheBareLabel) {
  const PersonalResolvedHistoryArtifact empty(resolutionBinding(), kArtifactDek, {}, Mode::automaticEqual, {});
  EXPECT_EQ(empty.encryptedEnvelopeDigest(), "af8da654038cdb434d30b3d64cb46ab11546c496fff8303378e2e4c0e8edf264");
  EXPECT_EQ(empty.recordCount(), 0);
  EXPECT_EQ(empty.tombstoneCount(), 0);
  const Json document = empty.toJson();
  EXPECT_EQ(document["contract"], "personal_resolved_history.v1");
  EXPECT_EQ(canonicalRecoveryText(document["resolution"]), R"({"conflict_choices":[],"mode":"automatic_equal"})");
}

TEST(ResolvedArtifact, TheDocumentReadsBackToTheSameArtifact) {
  const PersonalResolvedHistoryArtifact artifact = mergedArtifact();
  const Json document = artifact.toJson();
  EXPECT_EQ(document["tombstone_count"], 1);
  // The caller may hold the DEK id in upper case.
  const auto read = PersonalResolvedHistoryArtifact::fromJson(document, resolutionBinding(),
                                                              "CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC");
  EXPECT_EQ(canonicalRecoveryText(read.toJson()), canonicalRecoveryText(document));
  EXPECT_EQ(read.conflictChoices().at("r2"), PersonalRecoveryConflictChoice::server);
}

TEST(ResolvedArtifact, TheConstructorRefusesWhatNoResolutionProduces) {
  using Records = std::vector<PersonalEncryptedHistoryRecord>;
  struct Case {
    const char* name;
    std::function<void()> build;
  };
  const auto build = [](PersonalRecoveryResolutionBinding binding, std::string dek, PersonalRecoveryConflictChoices c,
                        Mode mode, Records records) {
    PersonalResolvedHistoryArtifact(std::move(binding), std::move(dek), std::move(c), mode, std::move(records));
  };
  PersonalRecoveryResolutionBinding badOperation = resolutionBinding();
  badOperation.operationId = "not-a-uuid";
  PersonalEncryptedHistoryRecord otherDek = artifactRecord("r1");
  otherDek.dekId = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
  PersonalEncryptedHistoryRecord strangeOwner = artifactRecord("r1");
  strangeOwner.ownerAliasId = "alias-z";
  const std::vector<Case> cases = {
      {"operation", [&] { build(badOperation, kArtifactDek, {}, Mode::merge, {}); }},
      {"upper-case DEK id",
       [&] { build(resolutionBinding(), "CCCCCCCC-CCCC-4CCC-8CCC-CCCCCCCCCCCC", {}, Mode::merge, {}); }},
      {"choice without merge",
       [&] {
         build(resolutionBinding(), kArtifactDek, {{"r1", PersonalRecoveryConflictChoice::local}}, Mode::adoptLocal,
               {artifactRecord("r1")});
       }},
      {"choice for no record",
       [&] {
         build(resolutionBinding(), kArtifactDek, {{"r9", PersonalRecoveryConflictChoice::local}}, Mode::merge,
               {artifactRecord("r1")});
       }},
      {"record under another DEK", [&] { build(resolutionBinding(), kArtifactDek, {}, Mode::merge, {otherDek}); }},
      {"owner not recognised", [&] { build(resolutionBinding(), kArtifactDek, {}, Mode::merge, {strangeOwner}); }},
      {"same id twice",
       [&] { build(resolutionBinding(), kArtifactDek, {}, Mode::merge, {artifactRecord("r1"), artifactRecord("r1")}); }},
      {"out of order",
       [&] { build(resolutionBinding(), kArtifactDek, {}, Mode::merge, {artifactRecord("r2"), artifactRecord("r1")}); }},
  };
  for (const Case& c : cases) EXPECT_EQ(resolvedMessageOf(c.build), "Invalid resolved Personal history.") << c.name;
}

TEST(ResolvedArtifact, TheReaderNamesTheFirstRuleADocumentBreaks) {
  const Json good = mergedArtifact().toJson();
  const std::string malformed = "Malformed resolved Personal history.";
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"extra member", [](Json& d) { d["extra"] = 1; }, malformed},
      {"candidate contract without its binding",
       [](Json& d) { d["contract"] = "personal_candidate_resolved_history.v1"; }, malformed},
      {"plain contract with a candidate binding", [](Json& d) { d["candidate_resolution_binding"] = Json::object(); },
       malformed},
      {"other contract", [](Json& d) { d["contract"] = "personal_resolved_history.v2"; }, malformed},
      {"other DEK", [](Json& d) { d["candidate_dek_id"] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd"; }, malformed},
      {"count written 2.0", [](Json& d) { d["record_count"] = 2.0; }, malformed},
      {"records not a list", [](Json& d) { d["records"] = Json::object(); }, malformed},
      {"alias order", [](Json& d) {
         d["binding"]["recognized_local_owner_aliases"] = Json::array({"alias-b", "alias-a"});
       }, "Resolved-history binding changed."},
      {"binding member", [](Json& d) { d["binding"]["source_backup_id"] = "backup-2"; },
       "Resolved-history binding changed."},
      // The binding is compared before the records are read.
      {"binding and records", [](Json& d) {
         d["binding"]["source_backup_id"] = "backup-2";
         d["records"][0] = 1;
       }, "Resolved-history binding changed."},
      {"resolution member", [](Json& d) { d["resolution"]["extra"] = 1; }, malformed},
      {"automaticEqual as a written mode", [](Json& d) { d["resolution"]["mode"] = "automaticEqual"; },
       "Unsupported resolution mode."},
      {"choice Local", [](Json& d) { d["resolution"]["conflict_choices"][0]["selected"] = "Local"; },
       "Malformed conflict choices."},
      {"record not an object", [](Json& d) { d["records"][0] = "r1"; }, malformed},
      {"record of another principal", [](Json& d) { d["records"][0]["canonical_principal_id"] = "principal-2"; },
       "Malformed encrypted Personal record."},
      {"records swapped", [](Json& d) { std::swap(d["records"][0], d["records"][1]); },
       "Invalid resolved Personal history."},
      {"edited payload", [](Json& d) { d["records"][0]["encrypted_payload"] = "sealed-other"; },
       "Resolved Personal history did not verify."},
      {"record count", [](Json& d) { d["record_count"] = 3; }, "Resolved Personal history did not verify."},
      {"record count 2^64", [](Json& d) { d["record_count"] = Json::parse("18446744073709551615"); },
       "Resolved Personal history did not verify."},
      {"tombstone count", [](Json& d) { d["tombstone_count"] = 0; }, "Resolved Personal history did not verify."},
      {"digest", [](Json& d) { d["encrypted_envelope_digest"] = std::string(64, '0'); },
       "Resolved Personal history did not verify."},
  };
  for (const auto& [name, edit, message] : cases) {
    EXPECT_EQ(resolvedMessageOf([&] {
                PersonalResolvedHistoryArtifact::fromJson(edited(good, edit), resolutionBinding(), kArtifactDek);
              }),
              message)
        << name;
  }
}

// --- Candidate resolution binding

Json candidateKey(const std::string& operation, const std::string& dek) {
  return Json{{"operation_id", operation},
              {"source_umk_key_id", "11111111-1111-4111-8111-111111111111"},
              {"candidate_umk_key_id", "22222222-2222-4222-8222-222222222222"},
              {"candidate_personal_dek_id", dek}};
}

Json contributionReceipt(const std::string& operation, const std::string& dek) {
  return Json{{"contract", "personal_recovery_candidate_contribution_receipt.v1"},
              {"operation_id", operation},
              {"contribution_id", "33333333-3333-4333-8333-333333333333"},
              {"competing_set_digest", std::string(64, '6')},
              {"candidate_umk_key_id", "22222222-2222-4222-8222-222222222222"},
              {"candidate_personal_dek_id", dek},
              {"candidate_history_checkpoint", std::string(64, '7')},
              {"manifest_digest", std::string(64, '8')},
              {"encrypted_envelope_digest", std::string(64, '9')},
              {"page_count", 1},
              {"record_count", 2},
              {"tombstone_count", 1}};
}

constexpr char kOtherDek[] = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";

PersonalCandidateResolutionBinding candidateBinding(std::map<std::string, std::string, Utf16Less> choices = {
                                                        {"r2", kOtherOperation}}) {
  return {{candidateKey(kArtifactOperation, kArtifactDek), candidateKey(kOtherOperation, kOtherDek)},
          std::string(64, '6'),
          std::move(choices),
          {contributionReceipt(kArtifactOperation, kArtifactDek), contributionReceipt(kOtherOperation, kOtherDek)},
          {kArtifactOperation, kOtherOperation},
          std::string(64, 'a'),
          std::string(64, 'b'),
          std::string(64, 'c')};
}

TEST(ResolvedArtifact, ACandidateResolvedArtifactCarriesItsBindingThroughTheDocument) {
  const PersonalResolvedHistoryArtifact artifact(resolutionBinding(), kArtifactDek, {}, Mode::merge,
                                                 {artifactRecord("r1"), artifactRecord("r2")}, candidateBinding());
  const Json document = artifact.toJson();
  EXPECT_EQ(document["contract"], "personal_candidate_resolved_history.v1");
  const auto read = PersonalResolvedHistoryArtifact::fromJson(document, resolutionBinding(), kArtifactDek);
  ASSERT_TRUE(read.candidateResolutionBinding().has_value());
  EXPECT_EQ(read.candidateResolutionBinding()->digest(), candidateBinding().digest());
  EXPECT_EQ(canonicalRecoveryText(read.toJson()), canonicalRecoveryText(document));
  // This operation's candidate key must name the artifact's DEK.
  EXPECT_EQ(resolvedMessageOf([&] {
              PersonalResolvedHistoryArtifact(resolutionBinding(), kArtifactDek, {}, Mode::merge, {},
                                              PersonalCandidateResolutionBinding(
                                                  {candidateKey(kArtifactOperation, kOtherDek),
                                                   candidateKey(kOtherOperation, kOtherDek)},
                                                  std::string(64, '6'), {},
                                                  {contributionReceipt(kArtifactOperation, kOtherDek),
                                                   contributionReceipt(kOtherOperation, kOtherDek)},
                                                  {kArtifactOperation, kOtherOperation}, std::string(64, 'a'),
                                                  std::string(64, 'b'), std::string(64, 'c')));
            }),
            "Invalid resolved Personal history.");
}

TEST(ResolvedArtifact, CandidateResolutionBindingsAreValidatedAndReadStrictly) {
  EXPECT_EQ(resolvedMessageOf([] { candidateBinding({{"r1", "server"}}); }), "<none>");
  const auto invalid = [](const std::function<void(Json&)>& edit) {
    return resolvedMessageOf([&] { PersonalCandidateResolutionBinding::fromJson(edited(candidateBinding().toJson(), edit)); });
  };
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"one operation", [](Json& b) {
         b["operation_ids"].erase(1);
         b["candidate_keys"].erase(1);
         b["contribution_receipts"].erase(1);
       }, "Invalid candidate-resolution binding."},
      {"descending operations", [](Json& b) {
         std::swap(b["operation_ids"][0], b["operation_ids"][1]);
         std::swap(b["candidate_keys"][0], b["candidate_keys"][1]);
         std::swap(b["contribution_receipts"][0], b["contribution_receipts"][1]);
       }, "Invalid candidate-resolution binding."},
      {"choice of an unknown operation", [](Json& b) {
         b["conflict_choices"][0]["selected_source"] = "99999999-9999-4999-8999-999999999999";
       }, "Invalid candidate-resolution binding."},
      {"receipt tombstones above records", [](Json& b) { b["contribution_receipts"][0]["tombstone_count"] = 3; },
       "Invalid candidate-resolution binding."},
      {"receipt page count 0", [](Json& b) { b["contribution_receipts"][0]["page_count"] = 0; },
       "Invalid candidate-resolution binding."},
      {"null digest", [](Json& b) { b["server_manifest_id"] = nullptr; }, "Invalid candidate-resolution binding."},
      {"choice twice", [](Json& b) { b["conflict_choices"].push_back(b["conflict_choices"][0]); },
       "Malformed candidate-resolution binding."},
      {"contract", [](Json& b) { b["contract"] = "x"; }, "Malformed candidate-resolution binding."},
      {"extra member", [](Json& b) { b["x"] = 1; }, "Malformed candidate-resolution binding."},
  };
  for (const auto& [name, edit, message] : cases) EXPECT_EQ(invalid(edit), message) << name;
}

// --- Receipt

TEST(ResolvedArtifact, TheReceiptReadsItsEightMembersAndRefusesBrokenCounts) {
  const PersonalResolvedHistoryReference reference{kArtifactOperation, std::string(64, 'a'), std::string(64, 'b'),
                                                   std::string(64, 'c'), Mode::adoptServer, 2, 1};
  const Json document = reference.toJson();
  EXPECT_EQ(document.size(), 8u);
  EXPECT_EQ(document["resolution_mode"], "adopt_server");
  const auto read = PersonalResolvedHistoryReference::fromJson(document);
  EXPECT_EQ(canonicalRecoveryText(read.toJson()), canonicalRecoveryText(document));
  EXPECT_EQ(resolvedMessageOf([&] {
              PersonalResolvedHistoryReference::fromJson(
                  edited(document, [](Json& d) { d["operation_id"] = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"; }));
            }),
            "<none>");
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"tombstones above records", [](Json& d) { d["tombstone_count"] = 3; }, "Malformed resolved-history receipt."},
      {"count 2.0", [](Json& d) { d["record_count"] = 2.0; }, "Malformed resolved-history receipt."},
      {"count -1", [](Json& d) { d["record_count"] = -1; }, "Malformed resolved-history receipt."},
      {"operation", [](Json& d) { d["operation_id"] = "op"; }, "Malformed resolved-history receipt."},
      {"digest upper", [](Json& d) { d["artifact_sha256"] = std::string(64, 'A'); },
       "Malformed resolved-history receipt."},
      {"mode number", [](Json& d) { d["resolution_mode"] = 1; }, "Malformed resolved-history receipt."},
      {"automaticEqual", [](Json& d) { d["resolution_mode"] = "automaticEqual"; }, "Unsupported resolution mode."},
  };
  for (const auto& [name, edit, message] : cases) {
    EXPECT_EQ(resolvedMessageOf([&] { PersonalResolvedHistoryReference::fromJson(edited(document, edit)); }), message)
        << name;
  }
}

}  // namespace
}  // namespace qv::recovery
