#include "testing/fakes/fake_recovery_service.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "base/ids/uuid.h"
#include "testing/fakes/fake_digest.h"

namespace qv::test {
// Names carry a prefix: the sources are compiled in batches.
namespace {

using FrsOJson = nlohmann::ordered_json;

constexpr char kFrsOperations[] = "/portal/personal-recovery/operations/";
constexpr char kFrsStagingPages[] = "/sync/recovery/personal-history-staging/pages/";
constexpr char kFrsStagingComplete[] = "/sync/recovery/personal-history-staging/complete/";
constexpr char kFrsApply[] = "/sync/recovery/personal-history-apply/";
constexpr char kFrsFetch[] = "/sync/recovery/personal-history-fetch/";
constexpr char kFrsReadback[] = "/portal/personal-dek-activation-lineage/";
constexpr char kFrsCommittedAt[] = "2026-03-01T10:20:30.123456Z";
constexpr char kFrsOtherCommittedAt[] = "2026-03-01T10:20:31.000000Z";

const std::vector<std::string> kFrsStates = {"candidate_staged", "mutation_started", "umk_promoted", "dek_promoted",
                                          "history_applied",  "server_verified",  "completed"};

FakeHttpResponse frsJsonAnswer(int status, const FrsOJson& body) {
  FakeHttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = body.dump();
  return response;
}

FakeHttpResponse frsRefused(int status, const std::string& code) {
  return frsJsonAnswer(status, {{"code", code}, {"detail", "Refused by the recovery service."}});
}

bool frsHasBearerToken(const FakeHttpRequest& request) {
  const std::optional<std::string> header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0 && header->size() > 7;
}

FrsOJson frsStepsOf(const std::string& state) {
  static const std::map<std::string, std::vector<std::string>> kSteps = {
      {"candidate_staged", {}},
      {"mutation_started", {"mutation_started", "umk_promoted"}},
      {"umk_promoted", {"mutation_started", "umk_promoted"}},
      {"dek_promoted", {"mutation_started", "umk_promoted", "dek_promoted"}},
      {"history_applied", {"mutation_started", "umk_promoted", "dek_promoted", "history_applied"}},
      {"server_verified", {"mutation_started", "umk_promoted", "dek_promoted", "history_applied", "server_verified"}},
      {"completed", {"mutation_started", "umk_promoted", "dek_promoted", "history_applied", "server_verified"}}};
  const auto found = kSteps.find(state);
  return found == kSteps.end() ? FrsOJson::array() : FrsOJson(found->second);
}

std::string frsNextState(const std::string& state) {
  const auto at = std::find(kFrsStates.begin(), kFrsStates.end(), state);
  return at == kFrsStates.end() || at + 1 == kFrsStates.end() ? state : *(at + 1);
}

std::int64_t frsTombstones(const std::vector<FrsOJson>& records) {
  return std::count_if(records.begin(), records.end(), [](const FrsOJson& r) { return r.value("is_deleted", false); });
}

std::string frsEnvelopeDigest(const std::vector<FrsOJson>& records) {
  FrsOJson list = FrsOJson::array({"personal_resolved_envelopes.v1"});
  for (const FrsOJson& record : records) list.push_back(record);
  return fakeDigestOf(list);
}

// A v4-shaped UUID from a counter, so runs are reproducible.
std::string frsGenerationUuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", 0x6e000000 + n, n);
  return text;
}

}  // namespace

struct FakeRecoveryService::Store {
  struct Op {
    Operation seed;
    std::string state = "candidate_staged";
    std::optional<std::string> holdGeneration;
    std::string holdState = "prepared";
    std::int64_t holdRecords = 0;
    std::int64_t holdTombstones = 0;
    FrsOJson receipt;  // the resolved artifact's receipt sent with the hold
    std::map<std::int64_t, FrsOJson> pages;
    std::optional<FrsOJson> stagingBinding;
    bool stagingComplete = false;
    std::vector<FrsOJson> staged;
    std::vector<FrsOJson> applied;
    bool applyDone = false;
    std::vector<FrsOJson> acceptedPages;
    std::vector<FrsOJson> advances;
    int readbacks = 0;
  };

  std::map<std::string, Op> operations;
  std::map<Route, std::deque<std::pair<int, std::string>>> scripted;
  std::vector<LogEntry> log;
  int generations = 0;
  bool stuck = false;
  bool changeHoldNext = false;
  bool hideHoldNext = false;
  bool changeManifest = false;
  std::optional<std::int64_t> emptyPageAt;
  bool unverifiedFetch = false;
  bool differSecond = false;
  bool replacedActivation = false;
  bool extraMember = false;
  std::function<void(Route, const FrsOJson&, int)> observer;
  mutable std::mutex mutex;

  FrsOJson statusDocument(const Op& op, bool changeHold, bool hideHold) const {
    FrsOJson hold = {{"contract", "personal_recovery_hold.v1"}, {"present", false}};
    if (op.holdGeneration && op.state != "completed" && !hideHold) {
      hold = {{"contract", "personal_recovery_hold.v1"},
              {"present", true},
              {"hold_generation", changeHold ? frsGenerationUuid(9999) : *op.holdGeneration},
              {"state", op.state == "candidate_staged" ? "prepared" : "mutation_started"},
              {"record_count", op.holdRecords},
              {"tombstone_count", op.holdTombstones}};
    }
    FrsOJson document = {{"contract", "personal_recovery_convergence.v1"},
                      {"operation_id", op.seed.operationId},
                      {"recovery_capability", op.seed.recoveryCapability},
                      {"cutover_generation", op.seed.cutoverGeneration},
                      {"source_umk_key_id", op.seed.sourceUmkKeyId},
                      {"candidate_umk_key_id", op.seed.candidateUmkKeyId},
                      {"candidate_personal_dek_id", op.seed.candidatePersonalDekId},
                      {"state", op.state},
                      {"verified_steps", frsStepsOf(op.state)},
                      {"expected_observation_version", op.seed.expectedObservationVersion},
                      {"expected_history_checkpoint", op.seed.expectedHistoryCheckpoint},
                      {"team_affected_workspace_ids", op.seed.teamAffectedWorkspaceIds},
                      {"hold", hold},
                      {"updated_at", "2026-03-01T10:20:30Z"}};
    if (extraMember) document["server_note"] = "extra";
    return document;
  }

  // The activation lineage's committed answer for the operation's request.
  FrsOJson activationResponse(const Op& op, bool other) const {
    const std::string requestId = uuidV5(op.seed.operationId, "personal-dek-activation");
    const FrsOJson head = {{"receipt_id", "11111111-2222-4333-8444-555555555555"},
                        {"umk_key_id", op.seed.candidateUmkKeyId},
                        {"source_public_key_record_generation", 2},
                        {"committed_pointer_generation", 3},
                        {"receipt_digest", std::string(64, 'a')}};
    const FrsOJson evidence = {{"operation_id", op.seed.operationId},
                            {"hold_generation", op.holdGeneration.value_or("")},
                            {"umk_transition_receipt_id", head["receipt_id"]},
                            {"candidate_staging_receipt_id", "21111111-2222-4333-8444-555555555555"},
                            {"source_dek_id", op.seed.sourcePersonalDekId},
                            {"candidate_dek_id", op.seed.candidatePersonalDekId},
                            {"source_generation", 4},
                            {"candidate_generation", 5},
                            {"umk_transition_receipt_digest", head["receipt_digest"]},
                            {"candidate_staging_receipt_digest", std::string(64, 'b')},
                            {"resolved_history_artifact_digest", op.receipt.value("artifact_sha256", "")},
                            {"coverage_digest", std::string(64, 'c')}};
    FrsOJson request = {{"contract", "personal_dek_activation_transition_request.v1"},
                     {"request_id", requestId},
                     {"canonical_principal_id", op.seed.canonicalPrincipalId},
                     {"transition_mode", "recovery_promotion"},
                     {"predecessor",
                      {{"kind", "receipt"},
                       {"receipt_id", "66666666-7777-4888-9999-aaaaaaaaaaaa"},
                       {"receipt_digest", std::string(64, 'd')}}},
                     {"expected_pointer", {{"kind", "dek"}, {"dek_id", op.seed.sourcePersonalDekId}, {"generation", 4}}},
                     {"candidate", {{"dek_id", op.seed.candidatePersonalDekId}, {"generation", 5}}},
                     {"umk_lineage_head", head},
                     {"mode_evidence", evidence}};
    request["request_digest"] = fakeDigestOf(request);
    FrsOJson receipt = {{"contract", "personal_dek_activation_transition.v1"},
                     {"receipt_id", "51111111-2222-4333-8444-555555555555"},
                     {"request_id", requestId},
                     {"request_digest", request["request_digest"]},
                     {"canonical_principal_id", op.seed.canonicalPrincipalId},
                     {"transition_mode", "recovery_promotion"},
                     {"predecessor", request["predecessor"]},
                     {"previous_authority",
                      {{"kind", "dek"}, {"dek_id", op.seed.sourcePersonalDekId}, {"pointer_generation", 4}}},
                     {"candidate_authority", {{"dek_id", op.seed.candidatePersonalDekId}, {"pointer_generation", 5}}},
                     {"umk_lineage_head", head},
                     {"expected_pointer", request["expected_pointer"]},
                     {"mode_evidence", evidence},
                     {"committed_at", other ? kFrsOtherCommittedAt : kFrsCommittedAt}};
    receipt["transition_receipt_digest"] = fakeDigestOf(receipt);
    return {{"contract", "personal_dek_activation_transition_response.v1"},
            {"status", "committed"},
            {"request_id", requestId},
            {"request_digest", request["request_digest"]},
            {"transition_mode", "recovery_promotion"},
            {"activation_receipt", receipt}};
  }

  FrsOJson postWriteCheckpoint(const Op& op) const {
    return personalHistoryCheckpointOf(op.applied, op.seed.canonicalPrincipalId);
  }

  FrsOJson fetchManifest(const Op& op, bool changed) const {
    return {{"contract", "personal_recovery_fetch_manifest.v1"},
            {"encrypted_envelope_digest", frsEnvelopeDigest(op.applied)},
            {"post_write_checkpoint", postWriteCheckpoint(op)},
            {"record_count", static_cast<std::int64_t>(op.applied.size()) + (changed ? 1 : 0)},
            {"tombstone_count", frsTombstones(op.applied)},
            {"server_verified", !unverifiedFetch}};
  }
};

FakeRecoveryService::FakeRecoveryService(FakeBackend& backend)
    : backend_(backend), store_(std::make_shared<Store>()) {
  FakeHttpServer& server = backend_.httpServer();
  auto bodyRoute = [this](Route route) {
    return [this, route](const FakeHttpRequest& request) {
      const FrsOJson body = FrsOJson::parse(request.body, nullptr, false);
      const std::string id = body.is_object() && body.value("operation_id", FrsOJson()).is_string()
                                 ? body["operation_id"].get<std::string>()
                                 : std::string();
      return answer(route, request, id);
    };
  };
  server.on("POST", kFrsStagingPages, bodyRoute(Route::stagingPage));
  server.on("POST", kFrsStagingComplete, bodyRoute(Route::stagingComplete));
  server.on("POST", kFrsApply, bodyRoute(Route::apply));
  server.on("GET", kFrsFetch, [this](const FakeHttpRequest& request) {
    const auto found = request.params.find("operation_id");
    return answer(Route::fetch, request, found == request.params.end() ? std::string() : found->second);
  });
  addCleanupRoute();
  server.on("GET", kFrsReadback, [this](const FakeHttpRequest& request) {
    const auto found = request.params.find("request_id");
    std::string id;
    if (found != request.params.end()) {
      std::lock_guard lock(store_->mutex);
      for (const auto& [operationId, op] : store_->operations) {
        if (uuidV5(operationId, "personal-dek-activation") == found->second) id = operationId;
      }
    }
    return answer(Route::readback, request, id);
  });
}

void FakeRecoveryService::addOperation(Operation operation) {
  const std::string id = operation.operationId;
  {
    std::lock_guard lock(store_->mutex);
    Store::Op op;
    op.seed = std::move(operation);
    store_->operations[id] = std::move(op);
  }
  FakeHttpServer& server = backend_.httpServer();
  const std::string base = std::string(kFrsOperations) + id;
  server.on("GET", base + "/convergence/",
            [this, id](const FakeHttpRequest& request) { return answer(Route::status, request, id); });
  server.on("POST", base + "/convergence/",
            [this, id](const FakeHttpRequest& request) { return answer(Route::advance, request, id); });
  server.on("POST", base + "/hold/",
            [this, id](const FakeHttpRequest& request) { return answer(Route::hold, request, id); });
  addCompletionRoutes(id);
}

FakeHttpResponse FakeRecoveryService::answer(Route route, const FakeHttpRequest& request,
                                             const std::string& operationId) {
  FakeHttpResponse response;
  std::function<void(Route, const FrsOJson&, int)> observer;
  {
    std::lock_guard lock(store_->mutex);
    response = answerLocked(route, request, operationId);
    observer = store_->observer;
  }
  if (observer) observer(route, FrsOJson::parse(request.body, nullptr, false), response.status);
  return response;
}

FakeHttpResponse FakeRecoveryService::answerLocked(Route route, const FakeHttpRequest& request,
                                                   const std::string& operationId) {
  Store& s = *store_;
  FakeHttpResponse response = [&]() -> FakeHttpResponse {
    auto& queue = s.scripted[route];
    if (!queue.empty()) {
      auto [status, body] = queue.front();
      queue.pop_front();
      FakeHttpResponse scripted;
      scripted.status = status;
      scripted.body = std::move(body);
      return scripted;
    }
    if (!frsHasBearerToken(request)) return frsRefused(401, "not_authenticated");
    const auto found = s.operations.find(operationId);
    if (found == s.operations.end()) return frsRefused(404, "operation_not_found");
    Store::Op& op = found->second;
    const FrsOJson body = FrsOJson::parse(request.body, nullptr, false);
    auto generationMatches = [&](const FrsOJson& value) {
      return op.holdGeneration && value.is_string() && value.get<std::string>() == *op.holdGeneration;
    };
    switch (route) {
      case Route::status: {
        const bool change = s.changeHoldNext && op.holdGeneration;
        const bool hide = s.hideHoldNext && op.holdGeneration;
        if (change) s.changeHoldNext = false;
        if (hide) s.hideHoldNext = false;
        return frsJsonAnswer(200, s.statusDocument(op, change, hide));
      }
      case Route::hold: {
        if (op.state != "candidate_staged") return frsRefused(409, "operation_state_mismatch");
        if (!body.is_object() || body.value("contract", "") != "personal_recovery_hold_acquisition.v1" ||
            body.value("expected_observation_version", "") != op.seed.expectedObservationVersion ||
            !body.value("resolved_artifact", FrsOJson()).is_object()) {
          return frsRefused(409, "observation_mismatch");
        }
        const FrsOJson& resolved = body["resolved_artifact"];
        if (resolved.value("operation_id", "") != op.seed.operationId || !resolved.value("receipt", FrsOJson()).is_object()) {
          return frsRefused(409, "resolved_artifact_mismatch");
        }
        if (!op.holdGeneration) {
          op.holdGeneration = frsGenerationUuid(++s.generations);
          op.receipt = resolved["receipt"];
          op.holdRecords = op.receipt.value("record_count", 0);
          op.holdTombstones = op.receipt.value("tombstone_count", 0);
        }
        return frsJsonAnswer(200, {{"hold_generation", *op.holdGeneration}});
      }
      case Route::stagingPage: {
        if (op.state != "candidate_staged" || !generationMatches(body.value("hold_generation", FrsOJson()))) {
          return frsRefused(409, "hold_generation_mismatch");
        }
        const FrsOJson binding = body.value("binding", FrsOJson());
        const FrsOJson records = body.value("records", FrsOJson());
        if (!binding.is_object() || !records.is_array() || !body.value("page_index", FrsOJson()).is_number_integer()) {
          return frsRefused(400, "invalid_request");
        }
        const std::int64_t index = body["page_index"].get<std::int64_t>();
        const FrsOJson digestInput = FrsOJson::array({"personal_recovery_staging_page.v1", op.seed.canonicalPrincipalId,
                                                op.seed.operationId, *op.holdGeneration, index, records});
        if (body.value("page_digest", "") != fakeDigestOf(digestInput)) return frsRefused(409, "page_digest_mismatch");
        if (request.body.size() > 2'097'152) return frsRefused(413, "page_too_large");
        if (records.size() > 50) return frsRefused(413, "page_too_large");
        if (index == 0) {
          op.pages.clear();
          op.stagingBinding = binding;
          op.stagingComplete = false;
        } else if (!op.stagingBinding || fakeCanonical(*op.stagingBinding) != fakeCanonical(binding) ||
                   !op.pages.count(index - 1)) {
          return frsRefused(409, "staging_binding_mismatch");
        }
        op.pages[index] = records;
        op.acceptedPages.push_back(body);
        return frsJsonAnswer(200, {{"accepted", true}});
      }
      case Route::stagingComplete: {
        if (op.state != "candidate_staged" || !generationMatches(body.value("hold_generation", FrsOJson())) ||
            !op.stagingBinding) {
          return frsRefused(409, "staging_incomplete");
        }
        const std::int64_t pageCount = op.stagingBinding->value("page_count", 0);
        std::vector<FrsOJson> records;
        for (std::int64_t i = 0; i < pageCount; ++i) {
          if (!op.pages.count(i)) return frsRefused(409, "staging_incomplete");
          for (const FrsOJson& record : op.pages[i]) records.push_back(record);
        }
        if (static_cast<std::int64_t>(op.pages.size()) != pageCount ||
            op.stagingBinding->value("record_count", -1) != static_cast<std::int64_t>(records.size()) ||
            op.stagingBinding->value("encrypted_envelope_digest", "") != frsEnvelopeDigest(records) ||
            op.receipt.value("encrypted_envelope_digest", "") != frsEnvelopeDigest(records)) {
          return frsRefused(409, "staged_history_mismatch");
        }
        op.staged = std::move(records);
        op.stagingComplete = true;
        return frsJsonAnswer(200, {{"staged", true}});
      }
      case Route::advance: {
        if (!body.is_object() || body.value("contract", "") != "personal_recovery_convergence_advance.v1" ||
            !body.contains("desktop_verification") || !generationMatches(body.value("hold_generation", FrsOJson()))) {
          return frsRefused(409, "hold_generation_mismatch");
        }
        op.advances.push_back(body);
        if (!s.stuck) {
          if (op.state == "candidate_staged" && !op.stagingComplete) return frsRefused(409, "staging_incomplete");
          if (op.state == "dek_promoted" && !op.applyDone) return frsRefused(409, "history_not_applied");
          if (op.state == "history_applied") {
            const FrsOJson& verification = body["desktop_verification"];
            if (!verification.is_object() ||
                verification.value("encrypted_envelope_digest", "") != frsEnvelopeDigest(op.applied) ||
                verification.value("record_count", -1) != static_cast<std::int64_t>(op.applied.size())) {
              return frsRefused(409, "desktop_verification_mismatch");
            }
          }
          if (op.state != "server_verified" && op.state != "completed") op.state = frsNextState(op.state);
        }
        return frsJsonAnswer(200, s.statusDocument(op, false, false));
      }
      case Route::apply: {
        if (op.state != "dek_promoted" || !generationMatches(body.value("hold_generation", FrsOJson()))) {
          return frsRefused(409, "operation_state_mismatch");
        }
        op.applied = op.staged;
        op.applyDone = true;
        return frsJsonAnswer(200, {{"applied", true}});
      }
      case Route::fetch: {
        const auto param = [&](const char* name) {
          const auto at = request.params.find(name);
          return at == request.params.end() ? std::string() : at->second;
        };
        if (!op.applyDone || !op.holdGeneration || param("hold_generation") != *op.holdGeneration ||
            param("scope") != "personal" || param("page_size") != "50") {
          return frsRefused(409, "fetch_unavailable");
        }
        const std::int64_t offset = std::stoll(param("offset").empty() ? "0" : param("offset"));
        FrsOJson records = FrsOJson::array();
        FrsOJson next = nullptr;
        if (s.emptyPageAt && *s.emptyPageAt == offset) {
          next = offset;
        } else {
          const auto total = static_cast<std::int64_t>(op.applied.size());
          for (std::int64_t i = offset; i < std::min(total, offset + 50); ++i) records.push_back(op.applied[i]);
          if (offset + 50 < total) next = offset + 50;
        }
        return frsJsonAnswer(200, {{"contract", "personal_recovery_fetch_page.v1"},
                                {"scope", "personal"},
                                {"operation_id", op.seed.operationId},
                                {"hold_generation", *op.holdGeneration},
                                {"manifest", s.fetchManifest(op, s.changeManifest && offset > 0)},
                                {"records", records},
                                {"next_offset", next}});
      }
      case Route::readback: {
        const auto at = std::find(kFrsStates.begin(), kFrsStates.end(), op.state);
        if (at - kFrsStates.begin() < 3) {
          return frsJsonAnswer(404, {{"contract", "personal_dek_activation_lineage_error.v1"},
                                  {"code", "activation_not_found"}});
        }
        ++op.readbacks;
        return frsJsonAnswer(200, s.activationResponse(op, s.replacedActivation || (s.differSecond && op.readbacks % 2 == 0)));
      }
      case Route::completion:
      case Route::cleanup: {
        const CompletionView view{op.state, op.holdGeneration, op.seed.candidateUmkKeyId, op.seed.candidatePersonalDekId,
                                  s.postWriteCheckpoint(op)};
        FakeHttpResponse answered = answerCompletionLocked(route, request, operationId, view);
        if (route == Route::completion && answered.status == 200) op.state = "completed";
        return answered;
      }
    }
    return frsRefused(500, "unknown_route");
  }();
  s.log.push_back({route, request.method, request.path + (request.query.empty() ? "" : "?" + request.query),
                   response.status});
  return response;
}

void FakeRecoveryService::answerNext(Route route, int status, std::string body) {
  std::lock_guard lock(store_->mutex);
  store_->scripted[route].emplace_back(status, std::move(body));
}
void FakeRecoveryService::setObserver(
    std::function<void(Route route, const nlohmann::ordered_json& body, int status)> observer) {
  std::lock_guard lock(store_->mutex);
  store_->observer = std::move(observer);
}
void FakeRecoveryService::stickAdvances() {
  std::lock_guard lock(store_->mutex);
  store_->stuck = true;
}
void FakeRecoveryService::changeHoldGenerationOnNextRead() {
  std::lock_guard lock(store_->mutex);
  store_->changeHoldNext = true;
}
void FakeRecoveryService::hideHoldOnNextRead() {
  std::lock_guard lock(store_->mutex);
  store_->hideHoldNext = true;
}
void FakeRecoveryService::changeManifestBetweenPages() {
  std::lock_guard lock(store_->mutex);
  store_->changeManifest = true;
}
void FakeRecoveryService::answerEmptyPageAt(std::int64_t offset) {
  std::lock_guard lock(store_->mutex);
  store_->emptyPageAt = offset;
}
void FakeRecoveryService::reportUnverifiedFetch() {
  std::lock_guard lock(store_->mutex);
  store_->unverifiedFetch = true;
}
void FakeRecoveryService::differSecondReadback() {
  std::lock_guard lock(store_->mutex);
  store_->differSecond = true;
}
void FakeRecoveryService::replaceActivationReadback() {
  std::lock_guard lock(store_->mutex);
  store_->replacedActivation = true;
}
void FakeRecoveryService::addExtraStatusMember() {
  std::lock_guard lock(store_->mutex);
  store_->extraMember = true;
}

std::vector<FakeRecoveryService::LogEntry> FakeRecoveryService::log() const {
  std::lock_guard lock(store_->mutex);
  return store_->log;
}

std::size_t FakeRecoveryService::count(Route route, int status) const {
  std::lock_guard lock(store_->mutex);
  return std::count_if(store_->log.begin(), store_->log.end(),
                       [&](const LogEntry& entry) { return entry.route == route && entry.status == status; });
}

std::string FakeRecoveryService::state(const std::string& operationId) const {
  std::lock_guard lock(store_->mutex);
  const auto found = store_->operations.find(operationId);
  return found == store_->operations.end() ? std::string() : found->second.state;
}

std::vector<nlohmann::ordered_json> FakeRecoveryService::stagedPages(const std::string& operationId) const {
  std::lock_guard lock(store_->mutex);
  const auto found = store_->operations.find(operationId);
  return found == store_->operations.end() ? std::vector<FrsOJson>{} : found->second.acceptedPages;
}

std::vector<nlohmann::ordered_json> FakeRecoveryService::advanceBodies(const std::string& operationId) const {
  std::lock_guard lock(store_->mutex);
  const auto found = store_->operations.find(operationId);
  return found == store_->operations.end() ? std::vector<FrsOJson>{} : found->second.advances;
}

std::optional<std::string> FakeRecoveryService::holdGeneration(const std::string& operationId) const {
  std::lock_guard lock(store_->mutex);
  const auto found = store_->operations.find(operationId);
  return found == store_->operations.end() ? std::nullopt : found->second.holdGeneration;
}

void FakeRecoveryService::complete(const std::string& operationId) {
  std::lock_guard lock(store_->mutex);
  const auto found = store_->operations.find(operationId);
  if (found != store_->operations.end() && found->second.state == "server_verified") found->second.state = "completed";
}

}  // namespace qv::test
