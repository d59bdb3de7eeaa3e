#include "quillvane/services/recovery/personal_recovery_labels.h"

namespace qv::recovery {

namespace recovery_labels_detail {

std::string dotted(const char* type, const std::string& value) { return std::string(type) + "." + value; }

const char* valueName(PersonalHistorySide value) {
  switch (value) {
    case PersonalHistorySide::source: return "source";
    case PersonalHistorySide::local: return "local";
    case PersonalHistorySide::server: return "server";
  }
  return "";
}

const char* valueName(PersonalRecoveryResolutionMode value) {
  switch (value) {
    case PersonalRecoveryResolutionMode::automaticEqual: return "automaticEqual";
    case PersonalRecoveryResolutionMode::merge: return "merge";
    case PersonalRecoveryResolutionMode::adoptServer: return "adoptServer";
    case PersonalRecoveryResolutionMode::adoptLocal: return "adoptLocal";
  }
  return "";
}

const char* valueName(PersonalCryptoDiagnosticCategory value) {
  using C = PersonalCryptoDiagnosticCategory;
  switch (value) {
    case C::malformedEncryptedOrLegacyRow: return "malformedEncryptedOrLegacyRow";
    case C::keyMaterialUnavailable: return "keyMaterialUnavailable";
    case C::retiredDekUpload: return "retiredDekUpload";
    case C::activeAuthorityUnavailableOrInconsistent: return "activeAuthorityUnavailableOrInconsistent";
    case C::identityOwnershipAmbiguous: return "identityOwnershipAmbiguous";
    case C::recoveryOperationConflict: return "recoveryOperationConflict";
    case C::recoveryHoldBindingMismatch: return "recoveryHoldBindingMismatch";
    case C::recoveryCompletionIncomplete: return "recoveryCompletionIncomplete";
    case C::unknownFailClosed: return "unknownFailClosed";
  }
  return "";
}

const char* valueName(PersonalCryptoDiagnosticAction value) {
  using A = PersonalCryptoDiagnosticAction;
  switch (value) {
    case A::retryInspection: return "retryInspection";
    case A::collectSourcePackageProof: return "collectSourcePackageProof";
    case A::restoreKeyMaterial: return "restoreKeyMaterial";
    case A::resolveCandidates: return "resolveCandidates";
    case A::resumeRecovery: return "resumeRecovery";
    case A::seekOperatorHelp: return "seekOperatorHelp";
  }
  return "";
}

}  // namespace recovery_labels_detail

using recovery_labels_detail::dotted;
using recovery_labels_detail::valueName;

std::string textForm(recovery_hold::LocalRecoveryBlockerReason value) {
  return dotted("LocalRecoveryBlockerReason", recovery_hold::valueNameOf(value));
}
std::string textForm(PersonalHistoryRecordClassification value) {
  return dotted("PersonalHistoryRecordClassification", valueNameOf(value));
}
std::string textForm(PersonalHistorySide value) { return dotted("PersonalHistorySide", valueName(value)); }
std::string textForm(PersonalRecoveryResolutionMode value) {
  return dotted("PersonalRecoveryResolutionMode", valueName(value));
}
std::string textForm(PersonalRecoveryConflictChoice value) {
  return dotted("PersonalRecoveryConflictChoice", value == PersonalRecoveryConflictChoice::local ? "local" : "server");
}
std::string textForm(PersonalRecoveryComparisonIssue value) {
  return dotted("PersonalRecoveryComparisonIssue", issueName(value));
}
std::string textForm(PersonalCryptoDiagnosticCategory value) {
  return dotted("PersonalCryptoDiagnosticCategory", valueName(value));
}
std::string textForm(PersonalCryptoDiagnosticAction value) {
  return dotted("PersonalCryptoDiagnosticAction", valueName(value));
}
std::string textForm(const PersonalCryptoDiagnosticException& error) {
  return "PersonalCryptoDiagnosticException(" + error.diagnostic().supportCode() + ")";
}
std::string textForm(const PersonalRecoveryInspectionException& error) {
  return "PersonalRecoveryInspectionException(" + error.diagnostic().supportCode() + ")";
}

std::string storedNameOf(PersonalHistoryRecordClassification value) {
  using K = PersonalHistoryRecordClassification;
  switch (value) {
    case K::identical: return "identical";
    case K::serverOnly: return "server_only";
    case K::localOnly: return "local_only";
    case K::serverChanged: return "server_changed";
    case K::localChanged: return "local_changed";
    case K::changedOnBoth: return "changed_on_both";
    case K::tombstoneConflict: return "tombstone_conflict";
  }
  return "";
}

PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryOperationException& error) {
  return PersonalCryptoDiagnostic::fromRecoveryCode(error.code(), kPersonalRecoveryOperationOrigin);
}
PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryHistorySnapshotException& error) {
  return PersonalCryptoDiagnostic::fromRecoveryCode(error.code(), kHistorySnapshotDiagnosticOrigin);
}
PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryResolutionException& error) {
  return PersonalCryptoDiagnostic::fromRecoveryCode(error.code(), kPersonalRecoveryResolutionOrigin);
}

PersonalCryptoDiagnostic diagnosticOf(const PersonalRecoveryCompletionException& error) {
  return PersonalCryptoDiagnostic::fromRecoveryCode(error.code(), kPersonalRecoveryCompletionOrigin);
}

}  // namespace qv::recovery
