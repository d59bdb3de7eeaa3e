// How the recovery screens name the recovery enums: each enum's values in
// their fixed order (the panels list and count in that order), each value's
// text form "<Enum>.<value>", the stored names of the record
// classifications, and the diagnostic that an exception carrying only a
// machine code yields, with the origin fixed per exception type.
#pragma once

#include <array>
#include <string>

#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"
#include "quillvane/services/recovery/personal_crypto_diagnostic.h"
#include "quillvane/services/recovery/personal_recovery_completion_orchestrator.h"
#include "quillvane/services/recovery/personal_recovery_history_comparison.h"
#include "quillvane/services/recovery/personal_recovery_history_resolution.h"
#include "quillvane/services/recovery/personal_recovery_history_snapshot.h"
#include "quillvane/services/recovery/personal_recovery_inspection_client.h"
#include "quillvane/services/recovery/personal_recovery_operation_status.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::recovery {

inline constexpr std::array kLocalRecoveryBlockerReasons = {
    recovery_hold::LocalRecoveryBlockerReason::none,
    recovery_hold::LocalRecoveryBlockerReason::pending,
    recovery_hold::LocalRecoveryBlockerReason::incomplete,
    recovery_hold::LocalRecoveryBlockerReason::malformed,
    recovery_hold::LocalRecoveryBlockerReason::foreignProfile,
    recovery_hold::LocalRecoveryBlockerReason::unsupportedVersion,
    recovery_hold::LocalRecoveryBlockerReason::legacyCapabilityMissing,
};

inline constexpr std::array kPersonalHistoryRecordClassifications = {
    PersonalHistoryRecordClassification::identical,      PersonalHistoryRecordClassification::serverOnly,
    PersonalHistoryRecordClassification::localOnly,      PersonalHistoryRecordClassification::serverChanged,
    PersonalHistoryRecordClassification::localChanged,   PersonalHistoryRecordClassification::changedOnBoth,
    PersonalHistoryRecordClassification::tombstoneConflict,
};

inline constexpr std::array kPersonalHistorySides = {PersonalHistorySide::source, PersonalHistorySide::local,
                                                     PersonalHistorySide::server};

inline constexpr std::array kPersonalRecoveryResolutionModes = {
    PersonalRecoveryResolutionMode::automaticEqual, PersonalRecoveryResolutionMode::merge,
    PersonalRecoveryResolutionMode::adoptServer, PersonalRecoveryResolutionMode::adoptLocal};

inline constexpr std::array kPersonalRecoveryConflictChoices = {PersonalRecoveryConflictChoice::local,
                                                                PersonalRecoveryConflictChoice::server};

// The declaration order; the inspection panel's priority order is another.
inline constexpr std::array kPersonalRecoveryComparisonIssues = {
    PersonalRecoveryComparisonIssue::identityMismatch,      PersonalRecoveryComparisonIssue::authorityBlocked,
    PersonalRecoveryComparisonIssue::serverChanged,         PersonalRecoveryComparisonIssue::historyDiverged,
    PersonalRecoveryComparisonIssue::missingCoverage,       PersonalRecoveryComparisonIssue::localHistoryChanged,
    PersonalRecoveryComparisonIssue::checkpointUnsupported, PersonalRecoveryComparisonIssue::operationConflict,
};

inline constexpr std::array kPersonalCryptoDiagnosticCategories = {
    PersonalCryptoDiagnosticCategory::malformedEncryptedOrLegacyRow,
    PersonalCryptoDiagnosticCategory::keyMaterialUnavailable,
    PersonalCryptoDiagnosticCategory::retiredDekUpload,
    PersonalCryptoDiagnosticCategory::activeAuthorityUnavailableOrInconsistent,
    PersonalCryptoDiagnosticCategory::identityOwnershipAmbiguous,
    PersonalCryptoDiagnosticCategory::recoveryOperationConflict,
    PersonalCryptoDiagnosticCategory::recoveryHoldBindingMismatch,
    PersonalCryptoDiagnosticCategory::recoveryCompletionIncomplete,
    PersonalCryptoDiagnosticCategory::unknownFailClosed,
};

inline constexpr std::array kPersonalCryptoDiagnosticActions = {
    PersonalCryptoDiagnosticAction::retryInspection,    PersonalCryptoDiagnosticAction::collectSourcePackageProof,
    PersonalCryptoDiagnosticAction::restoreKeyMaterial, PersonalCryptoDiagnosticAction::resolveCandidates,
    PersonalCryptoDiagnosticAction::resumeRecovery,     PersonalCryptoDiagnosticAction::seekOperatorHelp,
};

// "PersonalRecoveryConflictChoice.local", "PersonalCryptoDiagnosticCategory.unknownFailClosed", ...
std::string textForm(recovery_hold::LocalRecoveryBlockerReason value);
std::string textForm(PersonalHistoryRecordClassification value);
std::string textForm(PersonalHistorySide value);
std::string textForm(PersonalRecoveryResolutionMode value);
std::string textForm(PersonalRecoveryConflictChoice value);
std::string textForm(PersonalRecoveryComparisonIssue value);
std::string textForm(PersonalCryptoDiagnosticCategory value);
std::string textForm(PersonalCryptoDiagnosticAction value);
// "PersonalCryptoDiagnosticException(<support code>)" and
// "PersonalRecoveryInspectionException(<support code>)".
std::string textForm(const PersonalCryptoDiagnosticException& error);
std::string textForm(const PersonalRecoveryInspectionException& error);

// "identical", "server_only", "local_only", "server_changed", "local_changed",
// "changed_on_both", "tombstone_conflict".
std::string storedNameOf(PersonalHistoryRecordClassification value);

inline constexpr char kPersonalRecoveryResolutionOrigin[] = "desktop.personal_recovery.history_resolution";
inline constexpr char kPersonalRecoveryCompletionOrigin[] = "desktop.personal_recovery.completion";

// The diagnostic an exception with a machine code yields, from its code
// under its type's origin.
PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryOperationException& error);
PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryHistorySnapshotException& error);
PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryResolutionException& error);
PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryCompletionException& error);

}  // namespace qv::recovery
