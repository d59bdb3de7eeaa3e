// The server side of a forward Personal recovery, on the fake backend's
// loopback port: per operation its state (the seven of the convergence
// document, or "abandoned"), verified steps, protocol binding, the hold, the
// staged pages and their completion, the applied history, the fetch-back
// pages with their manifest and the activation lineage by request id. It
// checks what a device sends (hold generation, page digests, the staged
// history against the receipt, the desktop verification) and keeps a log of
// every request. Digests are its own (fake_digest), not the product's.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fakes/fake_backend.h"

namespace qv::test {

class FakeRecoveryService {
 public:
  struct Operation {
    std::string operationId;
    std::string canonicalPrincipalId;
    std::string recoveryCapability = "personal_dek_activation_lineage.v1";
    std::int64_t cutoverGeneration = 0;
    std::string sourceUmkKeyId;
    std::string candidateUmkKeyId;
    std::string candidatePersonalDekId;
    // The source DEK the activation lineage promotes from.
    std::string sourcePersonalDekId;
    std::string expectedObservationVersion;
    nlohmann::ordered_json expectedHistoryCheckpoint;
    std::vector<std::string> teamAffectedWorkspaceIds;
  };

  // Steps of the log and of the injected answers.
  enum class Route { status, hold, stagingPage, stagingComplete, advance, apply, fetch, readback, completion, cleanup };

  explicit FakeRecoveryService(FakeBackend& backend);
  FakeRecoveryService(const FakeRecoveryService&) = delete;
  FakeRecoveryService& operator=(const FakeRecoveryService&) = delete;

  // Starts the operation in "candidate_staged" without a hold and adds its
  // routes.
  void addOperation(Operation operation);

  // --- Injections
  // The next request of `route` is answered `status` with `body` as given.
  void answerNext(Route route, int status, std::string body);
  // Advances answer the current state without moving it.
  void stickAdvances();
  // The next status read shows another hold generation.
  void changeHoldGenerationOnNextRead();
  // The next status read after the hold was taken still shows none.
  void hideHoldOnNextRead();
  // The manifest of the fetch-back pages after the first one differs.
  void changeManifestBetweenPages();
  // Fetch-back pages from `offset` answer no records with `next_offset`
  // equal to the offset.
  void answerEmptyPageAt(std::int64_t offset);
  // The fetch-back manifest reports server_verified false.
  void reportUnverifiedFetch();
  // Every second activation read-back carries another commit time.
  void differSecondReadback();
  // From now on every activation read-back carries another commit time, as
  // a lineage whose answer was replaced would.
  void replaceActivationReadback();
  // Status documents carry one member more than the contract has.
  void addExtraStatusMember();

  // Told of every request once its answer is made, before it is sent (off
  // the service's lock): a test may end the client there.
  void setObserver(std::function<void(Route route, const nlohmann::ordered_json& body, int status)> observer);

  // --- What happened
  struct LogEntry {
    Route route;
    std::string method;
    std::string target;  // path and query
    int status = 0;
  };
  std::vector<LogEntry> log() const;
  std::size_t count(Route route, int status = 200) const;
  std::string state(const std::string& operationId) const;
  // The staging page bodies accepted, in arrival order.
  std::vector<nlohmann::ordered_json> stagedPages(const std::string& operationId) const;
  std::vector<nlohmann::ordered_json> advanceBodies(const std::string& operationId) const;
  std::optional<std::string> holdGeneration(const std::string& operationId) const;
  // Marks a verified operation completed (the hold goes).
  void complete(const std::string& operationId);

  // --- Completion and staging cleanup (fake_recovery_service_completion.cc).
  // A completion request of a "server_verified" operation whose hold
  // generation and local adoption proof match gets a receipt and completes
  // the operation; the same request again gets the same receipt, another one
  // 409 "completion_replay_mismatch". A cleanup naming the receipt answers
  // "verified_clean", again for a repeat.
  // The completion request bodies accepted (receipts issued), replays left out.
  std::size_t completionsIssued(const std::string& operationId) const;
  std::size_t cleanupsIssued(const std::string& operationId) const;
  std::optional<nlohmann::ordered_json> completionReceipt(const std::string& operationId) const;
  // The checkpoint of wire records as the device computes it over the rows
  // the adoption writes (title, body and category empty, private, no
  // workspace).
  static nlohmann::ordered_json personalHistoryCheckpointOf(const std::vector<nlohmann::ordered_json>& records,
                                                            const std::string& canonicalPrincipalId);

 private:
  struct Store;
  FakeHttpResponse answer(Route route, const FakeHttpRequest& request, const std::string& operationId);
  // Under the store's lock.
  FakeHttpResponse answerLocked(Route route, const FakeHttpRequest& request, const std::string& operationId);

  struct Ledger;
  struct CompletionView {
    std::string state;
    std::optional<std::string> holdGeneration;
    std::string candidateUmkKeyId;
    std::string candidatePersonalDekId;
    nlohmann::ordered_json postWriteCheckpoint;
  };
  void addCompletionRoutes(const std::string& operationId);
  void addCleanupRoute();
  // Under the store's lock; a 200 to a completion completes the operation.
  FakeHttpResponse answerCompletionLocked(Route route, const FakeHttpRequest& request,
                                          const std::string& operationId, const CompletionView& view);

  FakeBackend& backend_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Ledger> ledger_;
};

}  // namespace qv::test
