// The completion and staging cleanup of the recovery stand-in, and the
// checkpoint it reports for the history it applied.
#include <algorithm>
#include <mutex>
#include <utility>

#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_digest.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::test {
namespace {

using FrscJson = nlohmann::ordered_json;

constexpr char kFrscOperations[] = "/portal/personal-recovery/operations/";
constexpr char kFrscCleanup[] = "/sync/recovery/personal-history-cleanup/";
constexpr char kFrscCompletedAt[] = "2026-03-01T10:40:00Z";

FakeHttpResponse frscJson(int status, const FrscJson& body) {
  FakeHttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = body.dump();
  return response;
}

FakeHttpResponse frscRefused(int status, const std::string& code) {
  return frscJson(status, {{"code", code}, {"detail", "Refused by the recovery service."}});
}

nlohmann::json frscTextOrNull(const FrscJson& record, const char* member) {
  const auto found = record.find(member);
  if (found == record.end() || !found->is_string()) return nullptr;
  return fakeBase64Url(found->get<std::string>());
}

std::string frscLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool frscHasKeys(const FrscJson& body, std::initializer_list<const char*> keys) {
  if (!body.is_object() || body.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return body.contains(key); });
}

}  // namespace

struct FakeRecoveryService::Ledger {
  mutable std::mutex mutex;
  std::map<std::string, FrscJson> receipts;
  std::map<std::string, std::size_t> issued;
  std::map<std::string, std::size_t> cleaned;
  int receiptSerial = 0;
};

FrscJson FakeRecoveryService::personalHistoryCheckpointOf(const std::vector<FrscJson>& records,
                                                           const std::string& canonicalPrincipalId) {
  std::vector<const FrscJson*> sorted;
  for (const FrscJson& record : records) sorted.push_back(&record);
  std::stable_sort(sorted.begin(), sorted.end(), [](const FrscJson* a, const FrscJson* b) {
    return a->value("record_id", "") < b->value("record_id", "");
  });
  nlohmann::json entries = nlohmann::json::array();
  std::int64_t tombstones = 0;
  for (const FrscJson* r : sorted) {
    const bool deleted = r->value("is_deleted", false);
    if (deleted) ++tombstones;
    const FrscJson billable = r->value("is_billable", FrscJson());
    nlohmann::json entry = nlohmann::json::array();
    entry.push_back(fakeBase64Url(r->value("record_id", "")));
    entry.push_back(fakeBase64Url(canonicalPrincipalId));
    entry.push_back(r->value("start", std::int64_t{0}));
    const FrscJson end = r->value("end", FrscJson());
    entry.push_back(end.is_number_integer() ? nlohmann::json(end.get<std::int64_t>()) : nlohmann::json());
    entry.push_back("");  // title, body and category are sealed in the payload
    entry.push_back("");
    entry.push_back("");
    entry.push_back(frscTextOrNull(*r, "project_key"));
    entry.push_back(frscTextOrNull(*r, "project_key_canonical"));
    entry.push_back(deleted ? 1 : 0);
    entry.push_back(fakeBase64Url(r->value("hlc", "")));
    entry.push_back(fakeBase64Url(r->value("node_id", "")));
    entry.push_back(fakeBase64Url(r->value("modified", "")));
    entry.push_back(1);
    entry.push_back(fakeBase64Url(r->value("encrypted_payload", "")));
    entry.push_back(fakeBase64Url(frscLower(r->value("dek_id", ""))));
    entry.push_back(fakeBase64Url(r->value("payload_id", "")));
    entry.push_back("private");
    entry.push_back(nullptr);
    entry.push_back(billable.is_boolean() ? nlohmann::json(billable.get<bool>()) : nlohmann::json());
    entries.push_back(std::move(entry));
  }
  const std::string text = nlohmann::json::array({"personal_history_checkpoint.v1", entries}).dump();
  return {{"contract", "personal_history_checkpoint.v1"},
          {"status", "available"},
          {"digest", fakeSha256Hex(text)},
          {"record_count", static_cast<std::int64_t>(records.size())},
          {"tombstone_count", tombstones}};
}

void FakeRecoveryService::addCompletionRoutes(const std::string& operationId) {
  backend_.httpServer().on("POST", std::string(kFrscOperations) + operationId + "/completion/",
                           [this, operationId](const FakeHttpRequest& request) {
                             return answer(Route::completion, request, operationId);
                           });
}

// Also makes the ledger: the constructor calls it before any route can answer.
void FakeRecoveryService::addCleanupRoute() {
  ledger_ = std::make_shared<Ledger>();
  backend_.httpServer().on("POST", kFrscCleanup, [this](const FakeHttpRequest& request) {
    const FrscJson body = FrscJson::parse(request.body, nullptr, false);
    const std::string id = body.is_object() && body.value("operation_id", FrscJson()).is_string()
                               ? body["operation_id"].get<std::string>()
                               : std::string();
    return answer(Route::cleanup, request, id);
  });
}

FakeHttpResponse FakeRecoveryService::answerCompletionLocked(Route route, const FakeHttpRequest& request,
                                                            const std::string& operationId,
                                                            const CompletionView& view) {
  Ledger& ledger = *ledger_;
  std::lock_guard lock(ledger.mutex);
  const FrscJson body = FrscJson::parse(request.body, nullptr, false);
  const auto stored = ledger.receipts.find(operationId);
  if (route == Route::completion) {
    if (!frscHasKeys(body, {"contract", "hold_generation", "local_adoption", "team_grant_outcomes"}) ||
        body["contract"] != "personal_recovery_completion_request.v1" || !body["local_adoption"].is_object() ||
        !body["team_grant_outcomes"].is_array()) {
      return frscRefused(400, "invalid_request");
    }
    if (stored != ledger.receipts.end()) {
      // A replay gets the receipt it was given before.
      if (fakeCanonical(stored->second["replay_request"]) != fakeCanonical(body)) {
        return frscRefused(409, "completion_replay_mismatch");
      }
      return frscJson(200, stored->second);
    }
    if (view.state != "server_verified") return frscRefused(409, "operation_state_mismatch");
    if (!view.holdGeneration || body["hold_generation"] != *view.holdGeneration) {
      return frscRefused(409, "hold_generation_mismatch");
    }
    if (fakeCanonical(body["local_adoption"].value("post_write_checkpoint", FrscJson())) !=
        fakeCanonical(view.postWriteCheckpoint)) {
      return frscRefused(409, "local_adoption_mismatch");
    }
    char id[40];
    const int serial = ++ledger.receiptSerial;
    std::snprintf(id, sizeof id, "c0%06x-0000-4000-8000-%012x", serial, serial);
    FrscJson receipt = {{"contract", "personal_recovery_completion_receipt.v1"},
                        {"receipt_id", id},
                        {"operation_id", operationId},
                        {"hold_generation", *view.holdGeneration},
                        {"candidate_umk_key_id", view.candidateUmkKeyId},
                        {"candidate_personal_dek_id", view.candidatePersonalDekId},
                        {"local_adoption", body["local_adoption"]},
                        {"team_grant_outcomes", body["team_grant_outcomes"]},
                        {"completed_at", kFrscCompletedAt},
                        {"replay_request", body},
                        {"replay_request_digest", fakeDigestOf(body)}};
    ledger.receipts[operationId] = receipt;
    ++ledger.issued[operationId];
    return frscJson(200, receipt);
  }
  if (!frscHasKeys(body, {"contract", "scope", "operation_id", "hold_generation", "completion_receipt_id"}) ||
      body["contract"] != "personal_recovery_cleanup_request.v1" || body["scope"] != "personal") {
    return frscRefused(400, "invalid_request");
  }
  if (stored == ledger.receipts.end() || body["completion_receipt_id"] != stored->second["receipt_id"] ||
      body["hold_generation"] != stored->second["hold_generation"]) {
    return frscRefused(409, "completion_receipt_mismatch");
  }
  ++ledger.cleaned[operationId];
  return frscJson(200, {{"contract", "personal_recovery_cleanup_receipt.v1"},
                        {"operation_id", operationId},
                        {"hold_generation", body["hold_generation"]},
                        {"completion_receipt_id", body["completion_receipt_id"]},
                        {"state", "verified_clean"},
                        {"cleaned_at", kFrscCompletedAt}});
}

std::size_t FakeRecoveryService::completionsIssued(const std::string& operationId) const {
  std::lock_guard lock(ledger_->mutex);
  const auto found = ledger_->issued.find(operationId);
  return found == ledger_->issued.end() ? 0 : found->second;
}

std::size_t FakeRecoveryService::cleanupsIssued(const std::string& operationId) const {
  std::lock_guard lock(ledger_->mutex);
  const auto found = ledger_->cleaned.find(operationId);
  return found == ledger_->cleaned.end() ? 0 : found->second;
}

std::optional<nlohmann::ordered_json> FakeRecoveryService::completionReceipt(const std::string& operationId) const {
  std::lock_guard lock(ledger_->mutex);
  const auto found = ledger_->receipts.find(operationId);
  if (found == ledger_->receipts.end()) return std::nullopt;
  return found->second;
}

}  // namespace qv::test
