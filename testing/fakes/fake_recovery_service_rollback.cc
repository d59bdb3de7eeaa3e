// The rollback half of the recovery service: the rollback hold of a staged
// operation and the rollback itself, whose receipt is kept and given again,
// unchanged, for a replay of the same request.
#include <cstdio>
#include <utility>

#include "testing/fakes/fake_digest.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::test {
namespace {

using FrrJson = nlohmann::ordered_json;

constexpr char kFrrOperations[] = "/portal/personal-recovery/operations/";

FakeHttpResponse frrAnswer(int status, const FrrJson& body) {
  FakeHttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = body.dump();
  return response;
}

FakeHttpResponse frrRefused(int status, const std::string& code) {
  return frrAnswer(status, {{"code", code}, {"detail", "Refused by the recovery service."}});
}

std::string frrGeneration(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x7b000000 + n, n);
  return text;
}

}  // namespace

struct FakeRecoveryService::Rollback {
  std::mutex mutex;
  int generations = 0;
  int receipts = 0;
  // By operation id: the receipt given and the request it answered.
  std::map<std::string, std::pair<FrrJson, FrrJson>> done;
};

std::shared_ptr<FakeRecoveryService::Rollback> FakeRecoveryService::newRollback() {
  return std::make_shared<Rollback>();
}

void FakeRecoveryService::addRollbackRoutes(const std::string& operationId) {
  FakeHttpServer& server = backend_.httpServer();
  const std::string base = std::string(kFrrOperations) + operationId;
  server.on("POST", base + "/rollback/hold/", [this, operationId](const FakeHttpRequest& request) {
    return answer(Route::rollbackHold, request, operationId);
  });
  server.on("POST", base + "/rollback/", [this, operationId](const FakeHttpRequest& request) {
    return answer(Route::rollback, request, operationId);
  });
}

FakeHttpResponse FakeRecoveryService::answerRollback(Route route, const FakeHttpRequest& request, RollbackView op) {
  std::lock_guard lock(rollback_->mutex);
  const FrrJson body = FrrJson::parse(request.body, nullptr, false);
  if (!body.is_object()) return frrRefused(400, "invalid_request");
  const std::string id = op.seed.operationId;
  const auto done = rollback_->done.find(id);

  if (route == Route::rollbackHold) {
    if (done != rollback_->done.end()) return frrRefused(409, "rollback_completed");
    if (op.state != "candidate_staged") return frrRefused(409, "operation_state_mismatch");
    const FrrJson receipt = body.value("rollback_artifact_receipt", FrrJson());
    if (body.value("contract", "") != "personal_recovery_rollback_hold_acquisition.v1" ||
        body.value("expected_observation_version", "") != op.seed.expectedObservationVersion ||
        !receipt.is_object() || !body.value("recognized_local_owner_aliases", FrrJson()).is_array()) {
      return frrRefused(409, "observation_mismatch");
    }
    if (!op.holdGeneration) {
      op.holdGeneration = frrGeneration(++rollback_->generations);
      op.holdRecords = receipt.value("record_count", 0);
      op.holdTombstones = receipt.value("tombstone_count", 0);
    }
    return frrAnswer(200, {{"contract", "personal_recovery_hold.v1"},
                           {"availability", "available"},
                           {"present", true},
                           {"state", "prepared"},
                           {"operation_id", id},
                           {"candidate_umk_key_id", op.seed.candidateUmkKeyId},
                           {"candidate_personal_dek_id", op.seed.candidatePersonalDekId},
                           {"expected_observation_version", op.seed.expectedObservationVersion},
                           {"record_count", op.holdRecords},
                           {"tombstone_count", op.holdTombstones},
                           {"hold_generation", *op.holdGeneration}});
  }

  // The rollback: a replay of the same request gets the same receipt.
  if (done != rollback_->done.end()) {
    if (fakeCanonical(done->second.second) != fakeCanonical(body)) return frrRefused(409, "rollback_replay_mismatch");
    return frrAnswer(200, done->second.first);
  }
  if (op.state != "candidate_staged" || !op.holdGeneration ||
      body.value("contract", "") != "personal_recovery_rollback_completion_request.v1" ||
      body.value("hold_generation", FrrJson()) != *op.holdGeneration ||
      body.value("expected_observation_version", "") != op.seed.expectedObservationVersion ||
      !body.value("local_adoption", FrrJson()).is_object() ||
      !body.value("rollback_artifact_receipt", FrrJson()).is_object()) {
    return frrRefused(409, "rollback_hold_mismatch");
  }
  char receiptId[40];
  std::snprintf(receiptId, sizeof receiptId, "%08x-1111-4222-8333-%012x", 0x5c000000 + ++rollback_->receipts,
                rollback_->receipts);
  const FrrJson adoption = body["local_adoption"];
  FrrJson receipt = {{"contract", "personal_recovery_rollback_receipt.v1"},
                     {"receipt_id", receiptId},
                     {"operation_id", id},
                     {"hold_generation", *op.holdGeneration},
                     {"source_umk_key_id", op.seed.sourceUmkKeyId},
                     {"source_personal_dek_id", op.seed.sourcePersonalDekId},
                     {"rollback_artifact_receipt", body["rollback_artifact_receipt"]},
                     {"local_adoption", adoption},
                     {"completed_at", "2026-03-01T10:30:00Z"},
                     {"replay_request", body},
                     {"replay_request_digest", fakeDigestOf(body)}};
  rollback_->done[id] = {receipt, body};
  return frrAnswer(200, receipt);
}

std::optional<nlohmann::ordered_json> FakeRecoveryService::rollbackReceipt(const std::string& operationId) const {
  std::lock_guard lock(rollback_->mutex);
  const auto found = rollback_->done.find(operationId);
  if (found == rollback_->done.end()) return std::nullopt;
  return found->second.first;
}

}  // namespace qv::test
