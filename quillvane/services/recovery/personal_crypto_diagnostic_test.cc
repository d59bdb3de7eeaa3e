#include "quillvane/services/recovery/personal_crypto_diagnostic.h"

#include <gtest/gtest.h>

namespace qv::recovery {
namespace {

using Category = PersonalCryptoDiagnosticCategory;
using Action = PersonalCryptoDiagnosticAction;
using Facts = std::map<std::string, PersonalCryptoFactValue>;

std::string refusal(const std::function<void()>& build) {
  try {
    build();
  } catch (const PersonalCryptoDiagnosticArgumentError& e) {
    return e.argument() + " " + e.reason();
  }
  return "accepted";
}

TEST(PersonalCryptoDiagnostic, SupportCodeSortsFactsAndNormalisesThem) {
  const PersonalCryptoDiagnostic diagnostic(Category::recoveryOperationConflict, Action::resumeRecovery,
                                            "desktop.personal_recovery.inspection_response",
                                            Facts{{"status_code", 409LL},
                                                  {"scope", std::string("personal")},
                                                  {"phase", std::string("inspection")}});
  EXPECT_EQ(diagnostic.supportCode(),
            "personal_crypto_diagnostic.v1|category=recovery_operation_conflict|origin=desktop.personal_recovery."
            "inspection_response|next_action=resume_recovery|facts=phase:inspection,scope:personal,status_code:409");
  EXPECT_EQ(diagnostic.facts().at("status_code"), "409");
  const auto json = diagnostic.toJson();
  EXPECT_EQ(json["facts"]["status_code"], "409");
  EXPECT_EQ(json["support_code"], diagnostic.supportCode());
  EXPECT_EQ(PersonalCryptoDiagnostic::fromJson(json), diagnostic);

  const PersonalCryptoDiagnostic bare(Category::unknownFailClosed, Action::retryInspection, "desktop.x");
  EXPECT_TRUE(bare.supportCode().ends_with("|facts="));
  EXPECT_EQ(bare.toJson()["facts"], nlohmann::ordered_json::object());
  EXPECT_EQ(bare.toJson().dump(),
            R"({"contract":"personal_crypto_diagnostic.v1","category":"unknown_fail_closed","origin":"desktop.x","next_action":"retry_inspection","facts":{},"support_code":"personal_crypto_diagnostic.v1|category=unknown_fail_closed|origin=desktop.x|next_action=retry_inspection|facts="})");
}

TEST(PersonalCryptoDiagnostic, ConstructionRules) {
  const auto build = [](Category c, Action a, std::string origin, Facts facts = {}) {
    return [=] { PersonalCryptoDiagnostic(c, a, origin, facts); };
  };
  const auto ok = [&](Facts facts) { return build(Category::unknownFailClosed, Action::seekOperatorHelp, "desktop.x", facts); };
  Facts nine;
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) nine.emplace(key, std::string("x"));
  struct Case {
    const char* name;
    std::function<void()> build;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"status 0", ok({{"status_code", 0LL}}), "accepted"},
      {"status text 007", ok({{"status_code", std::string("007")}}), "status_code is not a support-safe fact"},
      {"status -1", ok({{"status_code", -1LL}}), "status_code is not a support-safe fact"},
      {"status boolean", ok({{"status_code", true}}), "status_code is not a support-safe fact"},
      {"status 49 digits", ok({{"status_code", std::string(49, '1')}}), "status_code is not a support-safe fact"},
      {"status 48 digits", ok({{"status_code", std::string(48, '1')}}), "accepted"},
      {"boolean text TRUE", ok({{"active_dek_covered", std::string("TRUE")}}),
       "active_dek_covered is not a support-safe fact"},
      {"boolean text true", ok({{"active_dek_covered", std::string("true")}}), "accepted"},
      {"boolean as number", ok({{"active_dek_covered", 1LL}}), "active_dek_covered is not a support-safe fact"},
      {"unknown key", ok({{"dek_id", std::string("personal")}}), "dek_id is not a support-safe fact"},
      {"enum outside set", ok({{"material", std::string("password")}}), "material is not a support-safe fact"},
      {"nine facts", ok(nine), "facts must contain at most 8 facts"},
      {"pair not permitted", build(Category::retiredDekUpload, Action::seekOperatorHelp, "desktop.x"),
       "nextAction is not permitted for retired_dek_upload"},
      {"capital origin", build(Category::unknownFailClosed, Action::seekOperatorHelp, "Desktop.x"),
       "origin is not a stable guard name"},
      {"single segment", build(Category::unknownFailClosed, Action::seekOperatorHelp, "desktop"),
       "origin is not a stable guard name"},
      {"empty segment", build(Category::unknownFailClosed, Action::seekOperatorHelp, "desktop..x"),
       "origin is not a stable guard name"},
      {"origin beats action", build(Category::retiredDekUpload, Action::seekOperatorHelp, "bad"),
       "origin is not a stable guard name"},
      {"long origin", build(Category::unknownFailClosed, Action::seekOperatorHelp, "desktop." + std::string(760, 'a')),
       "facts diagnostic is too large"},
      {"operation origin", build(Category::keyMaterialUnavailable, Action::restoreKeyMaterial,
                                 "desktop.personal_recovery.operation.missing_umk"),
       "accepted"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(row.build), row.outcome);
  }
}

TEST(PersonalCryptoDiagnostic, FromMachineCodeForEveryListedCode) {
  struct Case {
    const char* code;
    Category category;
    Action action;
  };
  const std::vector<Case> cases = {
      {"USER_CANONICAL_CONFLICT", Category::identityOwnershipAmbiguous, Action::seekOperatorHelp},
      {"IDENTITY_OWNER_UNRESOLVED", Category::identityOwnershipAmbiguous, Action::seekOperatorHelp},
      {"IDENTITY_SCOPE_VIOLATION", Category::identityOwnershipAmbiguous, Action::seekOperatorHelp},
      {"personal_recovery_in_progress", Category::recoveryCompletionIncomplete, Action::resumeRecovery},
      {"hold_binding_mismatch", Category::recoveryHoldBindingMismatch, Action::seekOperatorHelp},
      {"hold_forward_only", Category::recoveryHoldBindingMismatch, Action::seekOperatorHelp},
      {"operation_state_mismatch", Category::recoveryOperationConflict, Action::resumeRecovery},
      {"observation_changed", Category::recoveryOperationConflict, Action::resumeRecovery},
      {"staging_incomplete", Category::recoveryOperationConflict, Action::resumeRecovery},
      {"candidate_coverage_unverified", Category::recoveryOperationConflict, Action::resumeRecovery},
      {"completion_binding_mismatch", Category::recoveryCompletionIncomplete, Action::resumeRecovery},
      {"completion_receipt_mismatch", Category::recoveryCompletionIncomplete, Action::resumeRecovery},
      {"cleanup_not_authorized", Category::recoveryCompletionIncomplete, Action::resumeRecovery},
      {"local_adoption_mismatch", Category::recoveryCompletionIncomplete, Action::resumeRecovery},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.code);
    const auto diagnostic = PersonalCryptoDiagnostic::fromMachineCode(row.code, 409);
    ASSERT_TRUE(diagnostic);
    EXPECT_EQ(diagnostic->category(), row.category);
    EXPECT_EQ(diagnostic->nextAction(), row.action);
    EXPECT_EQ(diagnostic->origin(), "desktop.http_sync.remote_guard");
    EXPECT_EQ(diagnostic->facts(), (std::map<std::string, std::string>{{"status_code", "409"}}));
  }
  EXPECT_FALSE(PersonalCryptoDiagnostic::fromMachineCode("user_canonical_conflict", 409));
  EXPECT_FALSE(PersonalCryptoDiagnostic::fromMachineCode("SOMETHING_ELSE", 500));
  EXPECT_FALSE(PersonalCryptoDiagnostic::fromMachineCode("", 500));
}

TEST(PersonalCryptoDiagnostic, FromRecoveryCodeNormalisesAndNeverLeaksAnUnknownCode) {
  const std::string prefix = "desktop.personal_recovery.operation";
  const auto known = PersonalCryptoDiagnostic::fromRecoveryCode("  MISSING_UMK ", prefix);
  EXPECT_EQ(known.category(), Category::keyMaterialUnavailable);
  EXPECT_EQ(known.nextAction(), Action::restoreKeyMaterial);
  EXPECT_EQ(known.origin(), prefix + ".missing_umk");
  for (const std::string& code : std::vector<std::string>{"missing umk", std::string(65, 'a'), "not_listed_code", ""}) {
    SCOPED_TRACE(code);
    const auto unknown = PersonalCryptoDiagnostic::fromRecoveryCode(code, prefix);
    EXPECT_EQ(unknown.category(), Category::unknownFailClosed);
    EXPECT_EQ(unknown.nextAction(), Action::seekOperatorHelp);
    EXPECT_EQ(unknown.origin(), prefix + ".unknown");
  }
  EXPECT_EQ(PersonalCryptoDiagnostic::fromRecoveryCode("snapshot_request_failed", prefix).nextAction(),
            Action::retryInspection);
}

TEST(PersonalCryptoDiagnostic, FromJsonRefusals) {
  const PersonalCryptoDiagnostic diagnostic(Category::keyMaterialUnavailable, Action::restoreKeyMaterial,
                                            "desktop.http_sync.personal_dek_resolution",
                                            Facts{{"material", std::string("dek")}});
  const nlohmann::json good = nlohmann::json::parse(diagnostic.toJson().dump());
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"contract", [](auto& j) { j["contract"] = "personal_crypto_diagnostic.v2"; },
       "Unsupported Personal diagnostic contract."},
      {"facts", [](auto& j) { j["facts"] = nlohmann::json::array(); }, "Invalid Personal diagnostic facts."},
      {"category", [](auto& j) { j["category"] = "nope"; }, "Unknown Personal diagnostic category."},
      {"action", [](auto& j) { j["next_action"] = 3; }, "Unknown Personal diagnostic action."},
      {"origin", [](auto& j) { j["origin"] = 5; }, "Invalid Personal diagnostic origin."},
      {"unsafe fact", [](auto& j) { j["facts"]["dek_id"] = "k-1"; }, "Unsafe Personal diagnostic payload."},
      {"support code", [](auto& j) { j["support_code"] = j["support_code"].template get<std::string>() + "x"; },
       "Personal diagnostic support code mismatch."},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    nlohmann::json changed = good;
    row.change(changed);
    try {
      PersonalCryptoDiagnostic::fromJson(changed);
      ADD_FAILURE() << "accepted";
    } catch (const PersonalCryptoDiagnosticFormatError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  nlohmann::json extra = good;
  extra["other"] = 1;
  EXPECT_EQ(PersonalCryptoDiagnostic::fromJson(extra), diagnostic);
}

TEST(PersonalCryptoDiagnostic, UserMessageAndExceptionTextForm) {
  const PersonalCryptoDiagnostic restore(Category::keyMaterialUnavailable, Action::restoreKeyMaterial, "desktop.x");
  EXPECT_EQ(restore.userMessage(),
            "Required Personal key material is unavailable. Restore or unlock existing key material, then retry. If "
            "no usable copy survives, the affected data may be unrecoverable.");
  const PersonalCryptoDiagnostic help(Category::keyMaterialUnavailable, Action::seekOperatorHelp, "desktop.x");
  EXPECT_EQ(help.userMessage(),
            "Required Personal key material is unavailable. No proven restore path is available; the affected data "
            "may be unrecoverable. Contact support with the diagnostic code. Do not reset or repair key state "
            "manually.");

  const PersonalCryptoDiagnosticException error(restore);
  EXPECT_EQ(std::string(error.what()), "PersonalCryptoDiagnosticException(" + restore.supportCode() + ")");
  EXPECT_EQ(error.message(), "Required Personal key material is unavailable.");
  try {
    throw PersonalCryptoDiagnosticException(restore);
  } catch (const sync::SyncMissingCryptoKeyException& e) {
    EXPECT_NE(dynamic_cast<const PersonalCryptoDiagnosticException*>(&e), nullptr);
  }
  EXPECT_EQ(std::string(sync::SyncMissingCryptoKeyException("m").what()), "SyncMissingCryptoKeyException(m)");
  EXPECT_EQ(std::string(sync::RetiredDekUploadException("Protected data uses a retired DEK.").what()),
            "RetiredDekUploadException");
  EXPECT_EQ(std::string(sync::SyncActiveDekLookupException("desktop.http_sync.active_workspace_dek_lookup").what()),
            "SyncActiveDekLookupException(guard=desktop.http_sync.active_workspace_dek_lookup)");
}

}  // namespace
}  // namespace qv::recovery
