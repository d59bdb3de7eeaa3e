// For the candidate resolution panel's tests: competing candidates,
// receipts the real reader accepts, prepared resolutions with conflicting
// versions, and a coordinator whose every answer the test scripts and can
// hold back until it is released.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/recovery/personal_recovery_candidate_resolution_coordinator.h"

namespace qv::recovery_screens::test {

using recovery::PersonalRecoveryCandidateAuthorization;
using recovery::PersonalRecoveryCandidateOverview;
using recovery::PersonalRecoveryCandidatePreparedResolution;
using recovery::PersonalRecoveryCandidateResolutionException;
using recovery::PersonalRecoveryCandidateVersion;

inline constexpr char kOwnCandidate[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kOtherCandidate[] = "22222222-2222-4222-8222-222222222222";

inline PersonalRecoveryCandidateAuthorization candidate(const std::string& operationId, const std::string& label,
                                                        const std::string& accessMethod) {
  PersonalRecoveryCandidateAuthorization authorization;
  authorization.operationId = operationId;
  authorization.canonicalPrincipalId = kPrincipal;
  authorization.candidateUmkKeyId = "umk-" + operationId.substr(0, 1);
  authorization.candidatePersonalDekId = "dek-" + operationId.substr(0, 1);
  authorization.competingSetDigest = std::string(64, 'c');
  authorization.label = label;
  authorization.accessMethod = accessMethod;
  return authorization;
}

inline recovery::PersonalRecoveryCandidateContributionReceipt receiptFor(
    const PersonalRecoveryCandidateAuthorization& authorization) {
  return recovery::PersonalRecoveryCandidateContributionReceipt::parse(
      {{"contract", "personal_recovery_candidate_contribution_receipt.v1"},
       {"operation_id", authorization.operationId},
       {"contribution_id", "33333333-3333-4333-8333-333333333333"},
       {"competing_set_digest", authorization.competingSetDigest},
       {"candidate_umk_key_id", authorization.candidateUmkKeyId},
       {"candidate_personal_dek_id", authorization.candidatePersonalDekId},
       {"candidate_history_checkpoint", std::string(64, 'd')},
       {"manifest_digest", std::string(64, 'e')},
       {"encrypted_envelope_digest", std::string(64, 'f')},
       {"page_count", 1},
       {"record_count", 2},
       {"tombstone_count", 0}},
      authorization);
}

// "This laptop" (own, Access Code) and "Work desktop" (Access Password);
// `contributed` names the ones whose history is on the server.
inline PersonalRecoveryCandidateOverview overviewOf(const std::vector<std::string>& contributed,
                                                    std::string ownLabel = "This laptop",
                                                    std::string otherLabel = "Work desktop",
                                                    std::string otherMethod = "Access Password") {
  PersonalRecoveryCandidateOverview overview;
  overview.authorizations = {candidate(kOwnCandidate, ownLabel, "Access Code"),
                             candidate(kOtherCandidate, otherLabel, otherMethod)};
  overview.localOperationId = kOwnCandidate;
  for (const auto& authorization : overview.authorizations) {
    const bool has = std::find(contributed.begin(), contributed.end(), authorization.operationId) != contributed.end();
    if (has) {
      overview.receipts.emplace(authorization.operationId, receiptFor(authorization));
    } else {
      overview.receipts.emplace(authorization.operationId, std::nullopt);
    }
  }
  return overview;
}

inline PersonalRecoveryCandidateVersion version(const std::string& sourceId, const std::string& title,
                                                bool deleted = false) {
  PersonalRecoveryCandidateVersion version;
  version.sourceId = sourceId;
  version.record.recordId = "record";
  version.record.isDeleted = deleted;
  version.inspection.decryptable = true;
  version.inspection.comparisonValue = title;
  version.inspection.value = epochs::PersonalHistoryDecryptedValue{title, "", ""};
  return version;
}

// A prepared resolution of `overview` with one conflict per entry.
inline PersonalRecoveryCandidatePreparedResolution preparedOf(
    PersonalRecoveryCandidateOverview overview,
    std::vector<std::pair<std::string, std::vector<PersonalRecoveryCandidateVersion>>> conflicts) {
  PersonalRecoveryCandidatePreparedResolution prepared{
      std::move(overview),
      recovery::PersonalRecoveryInspectionSnapshot::fromJson(
          qv::test::FakeBackend::recoveryInspectionDocument(agreeingServer())),
      {}, {}, {}, {}, {}};
  for (auto& [recordId, versions] : conflicts) {
    for (auto& one : versions) one.record.recordId = recordId;
    prepared.draft.versionsByRecordId.emplace_back(recordId, versions);
    prepared.draft.conflicts.push_back({recordId, versions});
  }
  return prepared;
}

// Each answer comes from its function; with `hold` set, every call waits
// for `release` first.
class ScriptedCandidateCoordinator : public recovery::PersonalRecoveryCandidateResolutionCoordinator {
 public:
  std::function<PersonalRecoveryCandidateOverview()> overview = [] { return overviewOf({}); };
  std::function<PersonalRecoveryCandidatePreparedResolution(const std::map<std::string, std::string>&)> prepared =
      [](const std::map<std::string, std::string>&) { return preparedOf(overviewOf({kOwnCandidate, kOtherCandidate}), {}); };
  // Each throws to fail its call.
  std::function<void()> contributeFailure;
  std::function<void()> finalizeFailure;
  bool hold = false;

  int inspections = 0;
  int contributions = 0;
  std::vector<std::map<std::string, std::string>> preparations;
  struct Finalized {
    bool confirmed;
    recovery::PersonalRecoveryCandidateChoices choices;
    std::string selected;
    std::size_t conflicts;
  };
  std::vector<Finalized> finalized;
  int calls() const {
    return inspections + contributions + static_cast<int>(preparations.size() + finalized.size());
  }

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }

  Task<PersonalRecoveryCandidateOverview> inspect() override {
    ++inspections;
    Task<void> waiting = wait();
    co_await std::move(waiting);
    co_return overview();
  }
  Task<recovery::PersonalRecoveryCandidateContributionReceipt> contributeCurrentCandidate() override {
    ++contributions;
    Task<void> waiting = wait();
    co_await std::move(waiting);
    if (contributeFailure) contributeFailure();
    co_return receiptFor(candidate(kOwnCandidate, "This laptop", "Access Code"));
  }
  Task<PersonalRecoveryCandidatePreparedResolution> prepare(std::map<std::string, std::string> secrets) override {
    preparations.push_back(secrets);
    Task<void> waiting = wait();
    co_await std::move(waiting);
    co_return prepared(secrets);
  }
  Task<recovery::Json> finalize(bool winnerConfirmed, recovery::PersonalRecoveryCandidateChoices choices,
                                const PersonalRecoveryCandidatePreparedResolution& resolution,
                                std::string selectedOperationId) override {
    finalized.push_back({winnerConfirmed, choices, selectedOperationId, resolution.draft.conflicts.size()});
    Task<void> waiting = wait();
    co_await std::move(waiting);
    if (finalizeFailure) finalizeFailure();
    co_return recovery::Json::object();
  }

 private:
  Task<void> wait() {
    if (!hold) co_return;
    Task<void> waiting = gate_.future();
    co_await std::move(waiting);
  }
  Completer<void> gate_;
};

}  // namespace qv::recovery_screens::test
