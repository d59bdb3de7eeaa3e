// The recovery enums' value orders and text forms, and the diagnostic each
// code-carrying exception yields.
#include "quillvane/services/recovery/personal_recovery_labels.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::recovery {
namespace {

template <class Values>
std::vector<std::string> labelTextsOf(const Values& values) {
  std::vector<std::string> texts;
  for (auto value : values) texts.push_back(textForm(value));
  return texts;
}

TEST(RecoveryLabels, EveryEnumListsItsValuesInOrderWithItsOwnName) {
  EXPECT_EQ(labelTextsOf(kPersonalRecoveryConflictChoices),
            (std::vector<std::string>{"PersonalRecoveryConflictChoice.local", "PersonalRecoveryConflictChoice.server"}));
  EXPECT_EQ(labelTextsOf(kPersonalRecoveryResolutionModes),
            (std::vector<std::string>{"PersonalRecoveryResolutionMode.automaticEqual", "PersonalRecoveryResolutionMode.merge",
                                      "PersonalRecoveryResolutionMode.adoptServer",
                                      "PersonalRecoveryResolutionMode.adoptLocal"}));
  EXPECT_EQ(labelTextsOf(kPersonalHistorySides),
            (std::vector<std::string>{"PersonalHistorySide.source", "PersonalHistorySide.local", "PersonalHistorySide.server"}));
  EXPECT_EQ(labelTextsOf(kLocalRecoveryBlockerReasons),
            (std::vector<std::string>{"LocalRecoveryBlockerReason.none", "LocalRecoveryBlockerReason.pending",
                                      "LocalRecoveryBlockerReason.incomplete", "LocalRecoveryBlockerReason.malformed",
                                      "LocalRecoveryBlockerReason.foreignProfile",
                                      "LocalRecoveryBlockerReason.unsupportedVersion",
                                      "LocalRecoveryBlockerReason.legacyCapabilityMissing"}));
  EXPECT_EQ(labelTextsOf(kPersonalRecoveryComparisonIssues),
            (std::vector<std::string>{
                "PersonalRecoveryComparisonIssue.identityMismatch", "PersonalRecoveryComparisonIssue.authorityBlocked",
                "PersonalRecoveryComparisonIssue.serverChanged", "PersonalRecoveryComparisonIssue.historyDiverged",
                "PersonalRecoveryComparisonIssue.missingCoverage", "PersonalRecoveryComparisonIssue.localHistoryChanged",
                "PersonalRecoveryComparisonIssue.checkpointUnsupported",
                "PersonalRecoveryComparisonIssue.operationConflict"}));
  EXPECT_EQ(labelTextsOf(kPersonalCryptoDiagnosticActions),
            (std::vector<std::string>{"PersonalCryptoDiagnosticAction.retryInspection",
                                      "PersonalCryptoDiagnosticAction.collectSourcePackageProof",
                                      "PersonalCryptoDiagnosticAction.restoreKeyMaterial",
                                      "PersonalCryptoDiagnosticAction.resolveCandidates",
                                      "PersonalCryptoDiagnosticAction.resumeRecovery",
                                      "PersonalCryptoDiagnosticAction.seekOperatorHelp"}));
  EXPECT_EQ(textForm(kPersonalCryptoDiagnosticCategories.front()),
            "PersonalCryptoDiagnosticCategory.malformedEncryptedOrLegacyRow");
  EXPECT_EQ(textForm(kPersonalCryptoDiagnosticCategories.back()), "PersonalCryptoDiagnosticCategory.unknownFailClosed");
  EXPECT_EQ(textForm(kPersonalCryptoDiagnosticCategories[3]),
            "PersonalCryptoDiagnosticCategory.activeAuthorityUnavailableOrInconsistent");
}

TEST(RecoveryLabels, ClassificationsHaveTheirTextFormsAndStoredNamesInValueOrder) {
  std::vector<std::string> stored;
  for (auto value : kPersonalHistoryRecordClassifications) stored.push_back(storedNameOf(value));
  EXPECT_EQ(stored, (std::vector<std::string>{"identical", "server_only", "local_only", "server_changed", "local_changed",
                                              "changed_on_both", "tombstone_conflict"}));
  EXPECT_EQ(textForm(PersonalHistoryRecordClassification::tombstoneConflict),
            "PersonalHistoryRecordClassification.tombstoneConflict");
  EXPECT_EQ(textForm(PersonalHistoryRecordClassification::serverOnly), "PersonalHistoryRecordClassification.serverOnly");
}

TEST(RecoveryLabels, TheArraysFollowTheDeclaredValueOrder) {
  // A reordered enum would change what the panels list and count first.
  for (std::size_t i = 0; i < kPersonalRecoveryResolutionModes.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(kPersonalRecoveryResolutionModes[i]), i);
  for (std::size_t i = 0; i < kPersonalHistoryRecordClassifications.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(kPersonalHistoryRecordClassifications[i]), i);
  for (std::size_t i = 0; i < kPersonalCryptoDiagnosticCategories.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(kPersonalCryptoDiagnosticCategories[i]), i);
}

TEST(RecoveryLabels, EachExceptionsCodeGivesItsDiagnosticUnderItsOwnOrigin) {
  struct Case {
    PersonalCryptoDiagnostic diagnostic;
    std::string origin;
  };
  const Case cases[] = {
      {diagnosticOf(PersonalRecoveryOperationException(" Missing_UMK ", "m")), "desktop.personal_recovery.operation.missing_umk"},
      {diagnosticOf(PersonalRecoveryHistorySnapshotException("missing_umk", "m")),
       "desktop.personal_recovery.history_snapshot.missing_umk"},
      {diagnosticOf(PersonalRecoveryResolutionException("missing_umk", "m", true)),
       "desktop.personal_recovery.history_resolution.missing_umk"},
      {diagnosticOf(PersonalRecoveryCompletionException("missing_umk", "m")),
       "desktop.personal_recovery.completion.missing_umk"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.diagnostic.origin(), c.origin);
    EXPECT_EQ(c.diagnostic.category(), PersonalCryptoDiagnosticCategory::keyMaterialUnavailable);
    EXPECT_EQ(c.diagnostic.nextAction(), PersonalCryptoDiagnosticAction::restoreKeyMaterial);
  }
  const auto odd = diagnosticOf(PersonalRecoveryResolutionException("no such code; drop table", "m"));
  EXPECT_EQ(odd.category(), PersonalCryptoDiagnosticCategory::unknownFailClosed);
  EXPECT_EQ(odd.origin(), "desktop.personal_recovery.history_resolution.unknown");
}

TEST(RecoveryLabels, DiagnosticExceptionsRenderAsTheirSupportCodeInTheirClassName) {
  const PersonalCryptoDiagnostic diagnostic(PersonalCryptoDiagnosticCategory::recoveryOperationConflict,
                                            PersonalCryptoDiagnosticAction::resumeRecovery, "desktop.x",
                                            {{"status_code", 409LL}});
  const PersonalRecoveryInspectionException inspection(diagnostic);
  const PersonalCryptoDiagnosticException crypto(diagnostic);
  EXPECT_EQ(textForm(inspection), "PersonalRecoveryInspectionException(" + diagnostic.supportCode() + ")");
  EXPECT_EQ(textForm(inspection), std::string(inspection.what()));
  EXPECT_EQ(textForm(crypto), "PersonalCryptoDiagnosticException(" + diagnostic.supportCode() + ")");
  EXPECT_EQ(textForm(crypto), std::string(crypto.what()));
}

}  // namespace
}  // namespace qv::recovery
