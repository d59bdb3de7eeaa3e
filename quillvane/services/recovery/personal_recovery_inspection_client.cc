#include "quillvane/services/recovery/personal_recovery_inspection_client.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/text/utf16_order.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state_store.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

using Issue = PersonalRecoveryComparisonIssue;
using Category = PersonalCryptoDiagnosticCategory;
using Action = PersonalCryptoDiagnosticAction;
using Facts = std::map<std::string, PersonalCryptoFactValue>;

const Facts kInspectionFacts = {{"scope", std::string("personal")}, {"phase", std::string("inspection")}};

PersonalCryptoDiagnostic noValidPending() {
  return PersonalCryptoDiagnostic(Category::recoveryOperationConflict, Action::resumeRecovery,
                                  "desktop.personal_recovery.local_pending_state", kInspectionFacts);
}

PersonalCryptoDiagnostic malformedResponse() {
  return PersonalCryptoDiagnostic::unknown(Action::retryInspection, "desktop.personal_recovery.inspection_response",
                                           kInspectionFacts);
}

PersonalCryptoDiagnostic refusedResponse(int status) {
  return PersonalCryptoDiagnostic::unknown(Action::retryInspection, "desktop.personal_recovery.inspection_response",
                                           {{"response_status", static_cast<long long>(status)}});
}

std::set<std::string> setOf(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

bool matchesPending(const PersonalRecoveryOperationSnapshot& operation,
                    const recovery_hold::LocalRecoveryPendingState& pending) {
  std::set<std::string> expected = setOf(pending.sourcePersonalDekIds);
  expected.insert(pending.sourceRecordDekIds.begin(), pending.sourceRecordDekIds.end());
  return operation.operationId == pending.operationId && operation.sourceUmkKeyId == pending.sourceUmkKeyId &&
         operation.candidateUmkKeyId == pending.candidateUmkKeyId &&
         pending.candidatePersonalDekId && operation.candidatePersonalDekId == *pending.candidatePersonalDekId &&
         setOf(operation.sourcePersonalDekIds) == expected;
}

bool coverageMissing(const PersonalRecoveryInspectionSnapshot& snapshot,
                     const recovery_hold::LocalRecoveryPendingState& pending) {
  const auto element = std::find_if(snapshot.coverage.begin(), snapshot.coverage.end(),
                                    [&](const auto& coverage) { return coverage.umkKeyId == pending.sourceUmkKeyId; });
  if (element == snapshot.coverage.end() || !element->activeDekCovered) return true;
  const std::set<std::string> covered = setOf(element->coveredDekIds);
  for (const std::string& id : snapshot.contentDekIds) {
    if (pending.candidatePersonalDekId && id == *pending.candidatePersonalDekId) continue;
    if (!covered.contains(id)) return true;
  }
  return std::any_of(pending.sourceRecordDekIds.begin(), pending.sourceRecordDekIds.end(),
                     [&](const std::string& id) { return !covered.contains(id); });
}

bool unexplainedKeys(const PersonalRecoveryInspectionSnapshot& snapshot,
                     const recovery_hold::LocalRecoveryPendingState& pending) {
  std::set<std::string> known = setOf(pending.sourcePersonalDekIds);
  known.insert(pending.sourceRecordDekIds.begin(), pending.sourceRecordDekIds.end());
  if (pending.candidatePersonalDekId) known.insert(*pending.candidatePersonalDekId);
  return !snapshot.unexplainedRecordDekIds.empty() ||
         std::any_of(snapshot.contentDekIds.begin(), snapshot.contentDekIds.end(),
                     [&](const std::string& id) { return !known.contains(id); });
}

}  // namespace

const char* issueName(Issue issue) {
  switch (issue) {
    case Issue::identityMismatch: return "identityMismatch";
    case Issue::authorityBlocked: return "authorityBlocked";
    case Issue::missingCoverage: return "missingCoverage";
    case Issue::serverChanged: return "serverChanged";
    case Issue::historyDiverged: return "historyDiverged";
    case Issue::localHistoryChanged: return "localHistoryChanged";
    case Issue::checkpointUnsupported: return "checkpointUnsupported";
    case Issue::operationConflict: return "operationConflict";
  }
  return "";
}

const char* safeSummaryOf(Issue issue) {
  switch (issue) {
    case Issue::identityMismatch:
      return "Personal ownership could not be matched safely. Recovery remains blocked.";
    case Issue::authorityBlocked:
      return "Server Personal Access authority is incomplete or ambiguous. Recovery remains blocked.";
    case Issue::missingCoverage:
      return "The authoritative server key chain does not cover every required Personal data key.";
    case Issue::serverChanged:
      return "Server Personal Access authority changed after local recovery started. Recovery remains blocked.";
    case Issue::historyDiverged:
      return "Server Personal history differs from the retained local source. History resolution is required.";
    case Issue::localHistoryChanged:
      return "Local Personal history changed after the recovery candidate was created. Those edits remain local and "
             "protected.";
    case Issue::checkpointUnsupported:
      return "The saved recovery checkpoint predates the current comparison contract. Recovery remains blocked.";
    case Issue::operationConflict:
      return "Competing or mismatched Personal recovery operations require explicit resolution.";
  }
  return "";
}

PersonalRecoveryComparison::PersonalRecoveryComparison(
    PersonalRecoveryInspectionSnapshot snapshot, std::vector<Issue> issues,
    std::optional<PersonalIdentityOwnershipPreflightComparison> identity)
    : snapshot_(std::move(snapshot)), issues_(std::move(issues)), identity_(std::move(identity)) {}

bool PersonalRecoveryComparison::isCompatible() const { return issues_.empty() && snapshot_.diagnostics.empty(); }

std::optional<Issue> PersonalRecoveryComparison::primaryIssue() const {
  if (issues_.empty()) return std::nullopt;
  return *std::min_element(issues_.begin(), issues_.end());
}

std::string PersonalRecoveryComparison::safeSummary() const {
  if (const auto issue = primaryIssue()) return safeSummaryOf(*issue);
  if (!snapshot_.diagnostics.empty()) {
    return "Server inspection found a Personal cryptographic condition. Recovery remains blocked until its "
           "diagnostic action is completed.";
  }
  return "Server authority and history are compatible with the local recovery source. Recovery remains pending.";
}

std::optional<PersonalCryptoDiagnostic> PersonalRecoveryComparison::primaryDiagnostic() const {
  if (identity_ && !identity_->diagnostics().empty()) return identity_->diagnostics().front();
  if (!snapshot_.diagnostics.empty()) return snapshot_.diagnostics.front();
  const auto issue = primaryIssue();
  if (!issue) return std::nullopt;
  constexpr char kOrigin[] = "desktop.personal_recovery.inspection_comparison";
  switch (*issue) {
    case Issue::identityMismatch:
      return PersonalCryptoDiagnostic(Category::identityOwnershipAmbiguous, Action::seekOperatorHelp, kOrigin,
                                      kInspectionFacts);
    case Issue::authorityBlocked:
    case Issue::serverChanged:
      return PersonalCryptoDiagnostic(Category::activeAuthorityUnavailableOrInconsistent, Action::retryInspection,
                                      kOrigin, kInspectionFacts);
    case Issue::missingCoverage: {
      Facts facts = kInspectionFacts;
      facts["material"] = std::string("dek_wrap");
      return PersonalCryptoDiagnostic(Category::keyMaterialUnavailable, Action::restoreKeyMaterial, kOrigin, facts);
    }
    case Issue::operationConflict: {
      Facts facts = kInspectionFacts;
      const bool ready = snapshot_.candidateResolutionReady;
      facts["candidate_resolution_ready"] = ready;
      return PersonalCryptoDiagnostic(Category::recoveryOperationConflict,
                                      ready ? Action::resolveCandidates : Action::seekOperatorHelp, kOrigin, facts);
    }
    case Issue::historyDiverged:
    case Issue::localHistoryChanged:
    case Issue::checkpointUnsupported:
      return PersonalCryptoDiagnostic(Category::unknownFailClosed, Action::seekOperatorHelp, kOrigin,
                                      {{"scope", std::string("personal")}, {"phase", std::string("history_comparison")}});
  }
  return std::nullopt;
}

PersonalRecoveryComparison comparePersonalRecoveryInspection(
    const std::string& expectedCanonicalPrincipalId,
    const std::optional<PersonalIdentityOwnershipPreflightComparison>& identity,
    const PersonalHistoryCheckpoint& localCheckpoint, const recovery_hold::LocalRecoveryPendingState& pending,
    PersonalRecoveryInspectionSnapshot snapshot) {
  std::vector<Issue> issues;
  const auto raise = [&issues](Issue issue) {
    if (std::find(issues.begin(), issues.end(), issue) == issues.end()) issues.push_back(issue);
  };
  if (snapshot.contract != kPersonalRecoveryInspectionContract ||
      snapshot.canonicalPrincipalId != expectedCanonicalPrincipalId || snapshot.resolutionStatus != "resolved") {
    raise(Issue::identityMismatch);
  }
  if (identity && !identity->identitySatisfied()) raise(Issue::identityMismatch);
  if (snapshot.umkStatus != "authoritative" || snapshot.dekStatus != "authoritative") raise(Issue::authorityBlocked);
  if (snapshot.operationStatus == "competing") raise(Issue::operationConflict);
  if (snapshot.operationPresent &&
      std::count_if(snapshot.operations.begin(), snapshot.operations.end(),
                    [&](const auto& operation) { return matchesPending(operation, pending); }) != 1) {
    raise(Issue::operationConflict);
  }
  const auto& sourceDeks = pending.sourcePersonalDekIds;
  if (snapshot.umkLatestKeyId != pending.sourceUmkKeyId || !snapshot.activeDekId ||
      std::find(sourceDeks.begin(), sourceDeks.end(), *snapshot.activeDekId) == sourceDeks.end()) {
    raise(Issue::serverChanged);
  }
  if (coverageMissing(snapshot, pending)) raise(Issue::missingCoverage);
  if (unexplainedKeys(snapshot, pending)) raise(Issue::missingCoverage);
  const bool currentContract = pending.historyCheckpointContract == std::string(kPersonalHistoryCheckpointContract);
  if (currentContract && snapshot.historyContract == kPersonalHistoryCheckpointContract &&
      snapshot.historyStatus == "available" && snapshot.historyDigest) {
    if (*snapshot.historyDigest != pending.sourceHistoryCheckpoint) raise(Issue::historyDiverged);
  } else {
    raise(Issue::checkpointUnsupported);
  }
  if (currentContract &&
      localCheckpoint.digest != pending.candidateHistoryCheckpoint.value_or(pending.sourceHistoryCheckpoint)) {
    raise(Issue::localHistoryChanged);
  }
  return PersonalRecoveryComparison(std::move(snapshot), std::move(issues), identity);
}

PersonalRecoveryInspectionException::PersonalRecoveryInspectionException(PersonalCryptoDiagnostic diagnostic)
    : std::runtime_error("PersonalRecoveryInspectionException(" + diagnostic.supportCode() + ")"),
      diagnostic_(std::move(diagnostic)) {}

PersonalRecoveryInspectionClient::PersonalRecoveryInspectionClient(
    std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<recovery_hold::LocalRecoveryPendingStateStore> holdStore,
    std::shared_ptr<schema::Database> database, std::string expectedCanonicalPrincipalId,
    std::shared_ptr<PersonalIdentityOwnershipPreflightClient> identityPreflight)
    : api_(std::move(api)),
      hold_(std::move(holdStore)),
      database_(std::move(database)),
      principal_(std::move(expectedCanonicalPrincipalId)),
      identity_(std::move(identityPreflight)) {
  if (principal_.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    throw crypto::ArgumentError("expectedCanonicalPrincipalId", "must not be empty", principal_);
  }
}

Task<PersonalRecoveryInspectionSnapshot> PersonalRecoveryInspectionClient::fetchSnapshot() {
  const HttpResponse response = co_await api_->authenticatedPortalGet(kPersonalRecoveryInspectionPath);
  if (response.status < 200 || response.status > 299) {
    throw PersonalRecoveryInspectionException(refusedResponse(response.status));
  }
  std::optional<PersonalRecoveryInspectionSnapshot> snapshot;
  try {
    if (response.body.size() > kMaxPersonalRecoveryInspectionBody) throw crypto::FormatError("Expected an object.");
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(response.body);
    if (!document.is_object()) throw crypto::FormatError("Expected an object.");
    snapshot = PersonalRecoveryInspectionSnapshot::fromJson(document);
  } catch (const std::exception&) {
  }
  if (!snapshot) throw PersonalRecoveryInspectionException(malformedResponse());
  co_return std::move(*snapshot);
}

Task<PersonalRecoveryComparison> PersonalRecoveryInspectionClient::inspectAndCompare() {
  const recovery_hold::LocalRecoveryPendingInspection inspection = co_await hold_->inspect();
  if (!inspection.isValidPending() || !inspection.state) throw PersonalRecoveryInspectionException(noValidPending());
  const recovery_hold::LocalRecoveryPendingState pending = *inspection.state;

  std::optional<PersonalIdentityOwnershipPreflightComparison> identity;
  std::optional<PersonalCryptoDiagnostic> refusal;
  try {
    identity = co_await identity_->inspectAndCompare();
  } catch (const PersonalIdentityOwnershipPreflightException& failure) {
    refusal = failure.diagnostic();
  }
  if (refusal) throw PersonalRecoveryInspectionException(*refusal);

  PersonalRecoveryInspectionSnapshot snapshot = co_await fetchSnapshot();
  const PersonalHistoryCheckpoint checkpoint = co_await PersonalHistoryCheckpointCalculator::calculate(principal_, *database_);
  co_return comparePersonalRecoveryInspection(principal_, identity, checkpoint, pending, std::move(snapshot));
}

PersonalRecoveryInspectedOperations inspectedOperationsOf(std::shared_ptr<PersonalRecoveryInspectionClient> client) {
  return [client]() -> Task<std::vector<nlohmann::ordered_json>> {
    const PersonalRecoveryComparison comparison = co_await client->inspectAndCompare();
    std::vector<nlohmann::ordered_json> operations;
    for (const auto& operation : comparison.snapshot().operations) operations.push_back(operation.document);
    co_return operations;
  };
}

}  // namespace qv::recovery
