// The fake backend's recovery operation routes: creation and resumption of
// an operation, its stages with their receipts, and the coverage check that
// makes a candidate staged. Observation versions use the fake's own
// canonical form, so what the client verifies is checked against a second
// implementation.
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/fakes/fake_backend.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;

FakeHttpResponse operationJson(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

bool hasBearerToken(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0;
}

std::set<std::string> idSetOf(const OJson& list) {
  std::set<std::string> ids;
  if (!list.is_array()) return ids;
  for (const OJson& id : list) {
    if (id.is_string()) ids.insert(id.get<std::string>());
  }
  return ids;
}

}  // namespace

struct FakeBackend::RecoveryOperationStore {
  struct Operation {
    OJson binding;  // the creation body without its observation
    std::string state = "staging";
    std::vector<std::string> receipts;
  };
  std::map<std::string, Operation> operations;
  std::vector<RecoveryOperationStage> stages;

  static OJson expectedObservation(const std::string& id, const Operation& operation) {
    std::vector<std::string> receipts = operation.receipts;
    std::sort(receipts.begin(), receipts.end());
    const OJson preconditions = {{"operation_id", id}, {"state", operation.state}, {"receipts", receipts}};
    return {{"contract", "personal_recovery_observation.v1"},
            {"mutation_preconditions", preconditions},
            {"version", FakeBackend::contractDigest(preconditions)},
            {"reservation", "none"}};
  }

  static OJson document(const std::string& id, const Operation& operation) {
    OJson receipts = OJson::array();
    for (const std::string& step : operation.receipts) receipts.push_back({{"step", step}});
    const OJson observation = expectedObservation(id, operation);
    return {{"contract", "personal_recovery_operation.v1"},
            {"operation_id", id},
            {"recovery_capability", operation.binding["recovery_capability"]},
            {"cutover_generation", 2},
            {"source_umk_key_id", operation.binding["source_umk_key_id"]},
            {"candidate_umk_key_id", operation.binding["candidate_umk_key_id"]},
            {"source_personal_dek_ids", operation.binding["source_personal_dek_ids"]},
            {"candidate_personal_dek_id", operation.binding["candidate_personal_dek_id"]},
            {"state", operation.state},
            {"step_receipts", receipts},
            {"blockers", OJson::array()},
            {"expected_observation", observation},
            {"expected_observation_version", observation["version"]}};
  }
};

void FakeBackend::enableRecoveryOperations() {
  {
    std::lock_guard lock(mutex_);
    recovery_operations_ = std::make_shared<RecoveryOperationStore>();
  }
  server_.on("POST", kRecoveryOperationsPath,
             [this](const FakeHttpRequest& request) { return answerRecoveryOperationCreate(request); });
  server_.onPrefix("POST", kRecoveryOperationsPath,
                   [this](const FakeHttpRequest& request) { return answerRecoveryOperationStage(request); });
}

std::vector<FakeBackend::RecoveryOperationStage> FakeBackend::recoveryOperationStages() const {
  std::lock_guard lock(mutex_);
  return recovery_operations_ ? recovery_operations_->stages : std::vector<RecoveryOperationStage>{};
}

std::optional<nlohmann::ordered_json> FakeBackend::recoveryOperationDocument(const std::string& operationId) const {
  std::lock_guard lock(mutex_);
  if (!recovery_operations_) return std::nullopt;
  const auto found = recovery_operations_->operations.find(operationId);
  if (found == recovery_operations_->operations.end()) return std::nullopt;
  return RecoveryOperationStore::document(operationId, found->second);
}

FakeHttpResponse FakeBackend::answerRecoveryOperationCreate(const FakeHttpRequest& request) {
  if (!hasBearerToken(request)) return operationJson(401, {{"detail", "Not authenticated"}});
  const OJson body = OJson::parse(request.body, nullptr, false);
  static const char* kKeys[] = {"operation_id",         "recovery_capability",     "observation",
                                "source_umk_key_id",    "candidate_umk_key_id",    "source_personal_dek_ids",
                                "candidate_personal_dek_id"};
  if (!body.is_object() || body.size() != std::size(kKeys)) return operationJson(400, {{"code", "invalid_request"}});
  for (const char* key : kKeys) {
    if (!body.contains(key)) return operationJson(400, {{"code", "invalid_request"}});
  }
  if (!body["operation_id"].is_string() || !body["source_personal_dek_ids"].is_array()) {
    return operationJson(400, {{"code", "invalid_request"}});
  }
  std::lock_guard lock(mutex_);
  if (recovery_inspection_) {
    const OJson expected = recoveryInspectionDocument(*recovery_inspection_)["observation"];
    if (contractDigest(expected) != contractDigest(body["observation"])) {
      return operationJson(409, {{"code", "observation_mismatch"}});
    }
  }
  OJson binding = body;
  binding.erase("observation");
  const std::string id = body["operation_id"].get<std::string>();
  auto& operations = recovery_operations_->operations;
  auto found = operations.find(id);
  if (found == operations.end()) {
    found = operations.emplace(id, RecoveryOperationStore::Operation{binding, "staging", {}}).first;
  } else {
    OJson stored = found->second.binding;
    const bool sameDeks = idSetOf(stored["source_personal_dek_ids"]) == idSetOf(binding["source_personal_dek_ids"]);
    stored.erase("source_personal_dek_ids");
    binding.erase("source_personal_dek_ids");
    if (!sameDeks || contractDigest(stored) != contractDigest(binding)) {
      return operationJson(409, {{"code", "operation_state_mismatch"}});
    }
  }
  return operationJson(200, RecoveryOperationStore::document(id, found->second));
}

FakeHttpResponse FakeBackend::answerRecoveryOperationStage(const FakeHttpRequest& request) {
  if (!hasBearerToken(request)) return operationJson(401, {{"detail", "Not authenticated"}});
  const std::string prefix = kRecoveryOperationsPath;
  const std::string suffix = "/stages/";
  const std::string& path = request.path;
  if (path.size() <= prefix.size() + suffix.size() || path.compare(path.size() - suffix.size(), suffix.size(), suffix)) {
    return operationJson(404, {{"code", "not_found"}});
  }
  const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  const OJson body = OJson::parse(request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  auto& store = *recovery_operations_;
  RecoveryOperationStage logged;
  if (body.is_object()) {
    logged.step = body.value("step", "");
    logged.material = body.value("material", OJson());
  }
  auto answer = [&](int status, const OJson& document) {
    logged.status = status;
    store.stages.push_back(logged);
    return operationJson(status, document);
  };
  const auto found = store.operations.find(id);
  if (found == store.operations.end()) return answer(404, {{"code", "operation_not_found"}});
  auto& operation = found->second;
  if (!body.is_object() || !body.contains("observation") || !body["material"].is_object() ||
      !body["step"].is_string()) {
    return answer(400, {{"code", "invalid_request"}});
  }
  if (contractDigest(body["observation"]) != contractDigest(RecoveryOperationStore::expectedObservation(id, operation))) {
    return answer(409, {{"code", "operation_observation_mismatch"}});
  }
  const std::string step = body["step"].get<std::string>();
  const OJson& material = body["material"];
  auto record = [&](const std::string& receipt) {
    if (std::find(operation.receipts.begin(), operation.receipts.end(), receipt) == operation.receipts.end()) {
      operation.receipts.push_back(receipt);
    }
  };
  if (step == "candidate_access_method") {
    if (material.value("key_id", OJson()) != operation.binding["candidate_umk_key_id"]) {
      return answer(409, {{"code", "candidate_access_method_mismatch"}});
    }
    record(step);
  } else if (step == "candidate_keypair") {
    if (material.value("umk_key_id", OJson()) != operation.binding["candidate_umk_key_id"] ||
        !material.contains("public_key") || !material["metadata"].is_object() ||
        !material["metadata"].contains("alg")) {
      return answer(409, {{"code", "candidate_keypair_mismatch"}});
    }
    record(step);
  } else if (step == "candidate_content_key") {
    if (material.value("dek_id", OJson()) != operation.binding["candidate_personal_dek_id"]) {
      return answer(409, {{"code", "candidate_content_key_mismatch"}});
    }
    record(step);
  } else if (step == "personal_dek_wrap") {
    if (!material.value("dek_id", OJson()).is_string() ||
        material.value("umk_key_id", OJson()) != operation.binding["candidate_umk_key_id"] ||
        !material.value("wrap_id", OJson()).is_string() || !material.value("ciphertext", OJson()).is_string()) {
      return answer(409, {{"code", "personal_dek_wrap_mismatch"}});
    }
    record("personal_dek_wrap:" + material["dek_id"].get<std::string>());
  } else if (step == "verify_candidate_coverage") {
    std::set<std::string> needed = {"candidate_access_method", "candidate_keypair", "candidate_content_key"};
    needed.insert("personal_dek_wrap:" + operation.binding["candidate_personal_dek_id"].get<std::string>());
    for (const std::string& dek : idSetOf(operation.binding["source_personal_dek_ids"])) {
      needed.insert("personal_dek_wrap:" + dek);
    }
    for (const std::string& receipt : operation.receipts) needed.erase(receipt);
    if (!needed.empty()) return answer(409, {{"code", "candidate_coverage_incomplete"}});
    record("candidate_coverage");
    operation.state = "candidate_staged";
  } else {
    return answer(400, {{"code", "unsupported_step"}});
  }
  return answer(200, RecoveryOperationStore::document(id, operation));
}

}  // namespace qv::test
