// The competing-candidate half of the fake recovery service: authorizations,
// contributions (pages, completion, status, fetch) and the selection.
#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_digest.h"
#include "testing/fakes/fake_recovery_service.h"

namespace qv::test {
// Names carry a prefix: the sources are compiled in batches.
namespace {

using FrcJson = nlohmann::ordered_json;
using FrcRoute = FakeRecoveryService::CandidateRoute;

constexpr char kFrcOperations[] = "/portal/personal-recovery/operations/";
constexpr char kFrcContributions[] = "/sync/recovery/personal-candidate-contributions/";
constexpr char kFrcPages[] = "/sync/recovery/personal-candidate-contributions/pages/";
constexpr char kFrcComplete[] = "/sync/recovery/personal-candidate-contributions/complete/";
constexpr char kFrcSelection[] = "/portal/personal-recovery/candidate-selection/";
constexpr std::size_t kFrcPageSize = 100;

FakeHttpResponse frcAnswer(int status, const FrcJson& body) {
  FakeHttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = body.dump();
  return response;
}

FakeHttpResponse frcRefused(int status, const std::string& code) {
  return frcAnswer(status, {{"code", code}, {"detail", "Refused by the recovery service."}});
}

std::string frcLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string frcParam(const FakeHttpRequest& request, const std::string& name) {
  const auto found = request.params.find(name);
  return found == request.params.end() ? std::string() : found->second;
}

bool frcExactKeys(const FrcJson& document, std::initializer_list<const char*> keys) {
  if (!document.is_object() || document.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const char* key) { return document.contains(key); });
}

// A v5-shaped UUID out of a digest, so receipts are reproducible.
std::string frcUuidOf(const std::string& digest) {
  std::string hex = digest.substr(0, 32);
  hex[12] = '5';
  hex[16] = '8';
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace

struct FakeRecoveryService::CandidateStore {
  struct Contribution {
    FrcJson binding;
    std::map<std::int64_t, FrcJson> pages;  // index to the records as sent
    std::optional<FrcJson> receipt;
  };
  struct Candidate {
    CompetingCandidate seed;
    std::map<std::string, Contribution> contributions;
    std::optional<std::string> completed;  // contribution id
    std::optional<std::string> receiving;
  };

  std::string principal;
  std::vector<std::string> aliases;
  std::vector<Candidate> candidates;  // ascending by operation id
  FrcJson set;
  std::map<FrcRoute, std::function<void(FrcJson&, const FakeHttpRequest&)>> edits;
  std::map<FrcRoute, std::deque<std::pair<int, std::string>>> scripted;
  std::function<void(FrcRoute, const FrcJson&)> observer;
  std::vector<std::pair<FrcRoute, int>> answered;
  std::map<FrcRoute, std::vector<std::string>> targets;
  std::map<std::string, std::vector<FrcJson>> acceptedPages;
  std::vector<FrcJson> selections;
  std::map<std::string, FrcJson> selectionReceipts;  // by request digest
  std::optional<std::string> selected;
  mutable std::mutex mutex;

  Candidate* find(const std::string& operationId) {
    for (Candidate& candidate : candidates) {
      if (candidate.seed.operationId == frcLower(operationId)) return &candidate;
    }
    return nullptr;
  }

  FrcJson authorization(const Candidate& candidate) const {
    return {{"contract", "personal_recovery_candidate_contribution_authorization.v1"},
            {"authorized", true},
            {"scope", "personal"},
            {"operation_id", candidate.seed.operationId},
            {"canonical_principal_id", principal},
            {"recognized_local_owner_aliases", aliases},
            {"candidate_umk_key_id", candidate.seed.candidateUmkKeyId},
            {"candidate_personal_dek_id", candidate.seed.candidatePersonalDekId},
            {"candidate_label", {{"label", candidate.seed.label}, {"access_method", candidate.seed.accessMethod}}},
            {"competing_set", set}};
  }

  std::string pageDigest(const std::string& operationId, const std::string& contributionId, std::int64_t index,
                         const FrcJson& records) const {
    return fakeDigestOf(FrcJson::array({"personal_recovery_candidate_contribution_page.v1", principal, operationId,
                                        contributionId, set["digest"], index, records}));
  }

  FrcJson allRecords(const Contribution& contribution) const {
    FrcJson all = FrcJson::array();
    for (const auto& [index, records] : contribution.pages) {
      for (const FrcJson& record : records) all.push_back(record);
    }
    return all;
  }

  FrcJson page(const FakeHttpRequest& request) {
    Candidate* candidate = find(frcParam(request, "operation_id"));
    if (!candidate || frcParam(request, "competing_set_digest") != set["digest"].get<std::string>()) {
      return FrcJson();
    }
    const std::string contributionId = frcParam(request, "contribution_id");
    const auto found = candidate->contributions.find(contributionId);
    if (found == candidate->contributions.end() || !found->second.receipt) return FrcJson();
    const Contribution& contribution = found->second;
    std::int64_t index = 0;
    const std::string cursor = frcParam(request, "cursor");
    if (!cursor.empty()) {
      std::string unpadded = cursor;
      while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
      const std::optional<std::string> text = fakeFromBase64Url(unpadded);
      const FrcJson decoded = text ? FrcJson::parse(*text, nullptr, false) : FrcJson();
      if (!decoded.is_object() || decoded.value("contribution_id", "") != contributionId) return FrcJson();
      index = decoded.value("next_page_index", std::int64_t{-1});
    }
    const auto records = contribution.pages.find(index);
    if (records == contribution.pages.end()) return FrcJson();
    const std::int64_t pageCount = contribution.binding["page_count"].get<std::int64_t>();
    FrcJson next = nullptr;
    if (index + 1 < pageCount) {
      const FrcJson nextCursor = {{"contract", "personal_recovery_candidate_contribution_cursor.v1"},
                                  {"operation_id", candidate->seed.operationId},
                                  {"contribution_id", contributionId},
                                  {"competing_set_digest", set["digest"]},
                                  {"next_page_index", index + 1}};
      next = fakeBase64Url(nextCursor.dump());
    }
    return {{"contract", "personal_recovery_candidate_contribution_fetch_page.v1"},
            {"scope", "personal"},
            {"operation_id", candidate->seed.operationId},
            {"contribution_id", contributionId},
            {"competing_set_digest", set["digest"]},
            {"receipt", *contribution.receipt},
            {"page_index", index},
            {"page_digest", pageDigest(candidate->seed.operationId, contributionId, index, records->second)},
            {"records", records->second},
            {"next_cursor", next}};
  }

  FrcJson status(const FakeHttpRequest& request) {
    Candidate* candidate = find(frcParam(request, "operation_id"));
    if (!candidate) return FrcJson();
    std::string state = "missing";
    FrcJson receipt = nullptr;
    if (candidate->completed) {
      state = "complete";
      receipt = *candidate->contributions[*candidate->completed].receipt;
    } else if (candidate->receiving) {
      state = "receiving";
    }
    return {{"contract", "personal_recovery_candidate_contribution_status.v1"},
            {"operation_id", candidate->seed.operationId},
            {"competing_set_digest", set["digest"]},
            {"state", state},
            {"receipt", receipt}};
  }

  // An accepted page answers {"accepted": true}; a page that does not fit
  // its binding, index or digest is refused.
  std::pair<int, FrcJson> acceptPage(const FrcJson& body) {
    if (!frcExactKeys(body, {"contract", "scope", "operation_id", "contribution_id", "binding", "page_index",
                             "page_digest", "records"}) ||
        body["contract"] != "personal_recovery_candidate_contribution_page.v1" || body["scope"] != "personal") {
      return {400, {{"code", "candidate_page_invalid"}}};
    }
    Candidate* candidate = find(body["operation_id"].get<std::string>());
    const FrcJson& binding = body["binding"];
    if (!candidate || !binding.is_object() || binding.size() != 10 ||
        binding.value("contract", "") != "personal_recovery_candidate_contribution.v1" ||
        binding.value("competing_set_digest", "") != set["digest"].get<std::string>() ||
        binding.value("candidate_umk_key_id", "") != candidate->seed.candidateUmkKeyId ||
        binding.value("candidate_personal_dek_id", "") != candidate->seed.candidatePersonalDekId ||
        !body["records"].is_array() || body["records"].size() > kFrcPageSize || !body["page_index"].is_number_integer()) {
      return {400, {{"code", "candidate_page_invalid"}}};
    }
    const std::string contributionId = body["contribution_id"].get<std::string>();
    const std::int64_t index = body["page_index"].get<std::int64_t>();
    if (body["page_digest"] != pageDigest(candidate->seed.operationId, contributionId, index, body["records"]) ||
        index < 0 || index >= binding["page_count"].get<std::int64_t>()) {
      return {400, {{"code", "candidate_page_digest_mismatch"}}};
    }
    Contribution& contribution = candidate->contributions[contributionId];
    if (!contribution.binding.is_null() && contribution.binding != binding) {
      return {409, {{"code", "candidate_contribution_binding_changed"}}};
    }
    contribution.binding = binding;
    contribution.pages[index] = body["records"];
    if (!candidate->completed) candidate->receiving = contributionId;
    acceptedPages[candidate->seed.operationId].push_back(body);
    return {200, {{"accepted", true}}};
  }

  std::pair<int, FrcJson> complete(const FrcJson& body) {
    if (!frcExactKeys(body, {"contract", "scope", "operation_id", "contribution_id", "competing_set_digest"}) ||
        body["contract"] != "personal_recovery_candidate_contribution_complete.v1" ||
        body["competing_set_digest"] != set["digest"]) {
      return {400, {{"code", "candidate_complete_invalid"}}};
    }
    Candidate* candidate = find(body["operation_id"].get<std::string>());
    if (!candidate) return {404, {{"code", "operation_not_found"}}};
    const std::string contributionId = body["contribution_id"].get<std::string>();
    const auto found = candidate->contributions.find(contributionId);
    if (found == candidate->contributions.end()) return {409, {{"code", "candidate_contribution_incomplete"}}};
    Contribution& contribution = found->second;
    if (contribution.receipt) return {200, *contribution.receipt};
    const FrcJson& binding = contribution.binding;
    const FrcJson all = allRecords(contribution);
    std::int64_t tombstones = 0;
    for (const FrcJson& record : all) tombstones += record.value("is_deleted", false) ? 1 : 0;
    FrcJson envelopes = FrcJson::array({"personal_resolved_envelopes.v1"});
    for (const FrcJson& record : all) envelopes.push_back(record);
    const std::string manifest = fakeDigestOf(FrcJson::array(
        {"personal_recovery_candidate_contribution.v1", principal, candidate->seed.operationId, contributionId,
         set["digest"], candidate->seed.candidateUmkKeyId, candidate->seed.candidatePersonalDekId,
         binding["candidate_history_checkpoint"], all}));
    if (static_cast<std::int64_t>(contribution.pages.size()) != binding["page_count"].get<std::int64_t>() ||
        static_cast<std::int64_t>(all.size()) != binding["record_count"].get<std::int64_t>() ||
        tombstones != binding["tombstone_count"].get<std::int64_t>() || manifest != binding["manifest_digest"] ||
        fakeDigestOf(envelopes) != binding["encrypted_envelope_digest"]) {
      return {409, {{"code", "candidate_contribution_incomplete"}}};
    }
    contribution.receipt = FrcJson{{"contract", "personal_recovery_candidate_contribution_receipt.v1"},
                                   {"operation_id", candidate->seed.operationId},
                                   {"contribution_id", contributionId},
                                   {"competing_set_digest", set["digest"]},
                                   {"candidate_umk_key_id", candidate->seed.candidateUmkKeyId},
                                   {"candidate_personal_dek_id", candidate->seed.candidatePersonalDekId},
                                   {"candidate_history_checkpoint", binding["candidate_history_checkpoint"]},
                                   {"manifest_digest", binding["manifest_digest"]},
                                   {"encrypted_envelope_digest", binding["encrypted_envelope_digest"]},
                                   {"page_count", binding["page_count"]},
                                   {"record_count", binding["record_count"]},
                                   {"tombstone_count", binding["tombstone_count"]}};
    candidate->completed = contributionId;
    candidate->receiving.reset();
    return {200, *contribution.receipt};
  }

  // The same request again gets the same receipt; another one after a
  // selection is a conflict.
  std::pair<int, FrcJson> select(const FrcJson& body) {
    if (!frcExactKeys(body, {"contract", "canonical_principal_id", "expected_observation", "competing_set_digest",
                             "selected_operation_id", "resolved_artifact_receipt", "contribution_receipts"}) ||
        body["contract"] != "personal_recovery_candidate_selection_request.v1" ||
        body["canonical_principal_id"] != principal || body["competing_set_digest"] != set["digest"] ||
        !body["expected_observation"].is_object() || !body["resolved_artifact_receipt"].is_object()) {
      return {400, {{"code", "candidate_selection_invalid"}}};
    }
    const std::string digest = fakeDigestOf(body);
    if (const auto known = selectionReceipts.find(digest); known != selectionReceipts.end()) {
      return {200, known->second};
    }
    if (selected) return {409, {{"code", "candidate_selection_conflict"}}};
    Candidate* candidate = find(body["selected_operation_id"].get<std::string>());
    if (!candidate) return {404, {{"code", "operation_not_found"}}};
    FrcJson receipts = FrcJson::array();
    for (const Candidate& each : candidates) {
      if (!each.completed) return {409, {{"code", "candidate_contribution_missing"}}};
      receipts.push_back(*each.contributions.at(*each.completed).receipt);
    }
    if (body["contribution_receipts"] != receipts) return {409, {{"code", "candidate_contribution_mismatch"}}};
    FrcJson receipt = {{"contract", "personal_recovery_candidate_selection_receipt.v1"},
                       {"receipt_id", frcUuidOf(digest)},
                       {"request_digest", digest},
                       {"canonical_principal_id", principal},
                       {"expected_observation_version", body["expected_observation"].value("version", "")},
                       {"competing_set_digest", set["digest"]},
                       {"selected_operation_id", candidate->seed.operationId},
                       {"selected_candidate_umk_key_id", candidate->seed.candidateUmkKeyId},
                       {"selected_candidate_personal_dek_id", candidate->seed.candidatePersonalDekId},
                       {"resolved_artifact_receipt", body["resolved_artifact_receipt"]},
                       {"contribution_receipts", body["contribution_receipts"]},
                       {"selected_at", "2026-03-02T08:00:00.000000Z"}};
    selectionReceipts[digest] = receipt;
    selected = candidate->seed.operationId;
    selections.push_back(body);
    return {200, receipt};
  }
};

void FakeRecoveryService::addCompetingSet(std::string principal, std::vector<std::string> aliases,
                                          std::vector<CompetingCandidate> candidates) {
  auto store = std::make_shared<CandidateStore>();
  std::sort(candidates.begin(), candidates.end(),
            [](const CompetingCandidate& a, const CompetingCandidate& b) { return a.operationId < b.operationId; });
  FrcJson operations = FrcJson::array();
  for (CompetingCandidate& candidate : candidates) {
    candidate.operationId = frcLower(candidate.operationId);
    operations.push_back({{"operation_id", candidate.operationId},
                          {"source_umk_key_id", candidate.sourceUmkKeyId},
                          {"candidate_umk_key_id", candidate.candidateUmkKeyId},
                          {"candidate_personal_dek_id", candidate.candidatePersonalDekId}});
    store->candidates.push_back({candidate, {}, {}, {}});
  }
  store->principal = principal;
  store->aliases = std::move(aliases);
  store->set = {{"contract", "personal_recovery_competing_set.v1"},
                {"canonical_principal_id", principal},
                {"operations", operations}};
  store->set["digest"] = fakeDigestOf(store->set);
  candidates_ = store;

  FakeHttpServer& server = backend_.httpServer();
  for (const CompetingCandidate& candidate : candidates) {
    std::string upper = candidate.operationId;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const std::string& id : {candidate.operationId, upper}) {
      server.on("GET", std::string(kFrcOperations) + id + "/candidate-contribution-authorization/",
                [this](const FakeHttpRequest& request) { return answerCandidate(FrcRoute::authorization, request); });
    }
  }
  server.on("GET", kFrcContributions, [this](const FakeHttpRequest& request) {
    return answerCandidate(request.params.count("contribution_id") ? FrcRoute::fetch : FrcRoute::status, request);
  });
  server.on("POST", kFrcPages, [this](const FakeHttpRequest& request) { return answerCandidate(FrcRoute::page, request); });
  server.on("POST", kFrcComplete,
            [this](const FakeHttpRequest& request) { return answerCandidate(FrcRoute::complete, request); });
  server.on("POST", kFrcSelection,
            [this](const FakeHttpRequest& request) { return answerCandidate(FrcRoute::selection, request); });
}

FakeHttpResponse FakeRecoveryService::answerCandidate(CandidateRoute route, const FakeHttpRequest& request) {
  const std::shared_ptr<CandidateStore> store = candidates_;
  FakeHttpResponse response;
  FrcJson body = FrcJson::parse(request.body.empty() ? "null" : request.body, nullptr, false);
  std::function<void(CandidateRoute, const FrcJson&)> observer;
  {
    std::lock_guard lock(store->mutex);
    store->targets[route].push_back(request.path + (request.query.empty() ? "" : "?" + request.query));
    auto& queue = store->scripted[route];
    if (!queue.empty()) {
      response.status = queue.front().first;
      response.body = queue.front().second;
      queue.pop_front();
    } else if (!request.header("Authorization") || request.header("Authorization")->rfind("Bearer ", 0) != 0) {
      response = frcRefused(401, "not_authenticated");
    } else {
      std::pair<int, FrcJson> made{404, {{"code", "not_found"}}};
      switch (route) {
        case CandidateRoute::authorization: {
          const std::string path = request.path.substr(std::string(kFrcOperations).size());
          const CandidateStore::Candidate* candidate = store->find(path.substr(0, path.find('/')));
          if (candidate) made = {200, store->authorization(*candidate)};
          break;
        }
        case CandidateRoute::status: {
          FrcJson document = store->status(request);
          if (!document.is_null()) made = {200, std::move(document)};
          break;
        }
        case CandidateRoute::fetch: {
          FrcJson document = store->page(request);
          if (!document.is_null()) made = {200, std::move(document)};
          break;
        }
        case CandidateRoute::page: made = store->acceptPage(body); break;
        case CandidateRoute::complete: made = store->complete(body); break;
        case CandidateRoute::selection: made = store->select(body); break;
      }
      if (made.first == 200) {
        if (const auto edit = store->edits.find(route); edit != store->edits.end() && edit->second) {
          edit->second(made.second, request);
        }
      }
      response = frcAnswer(made.first, made.second);
    }
    store->answered.emplace_back(route, response.status);
    observer = store->observer;
  }
  if (observer) observer(route, body);
  return response;
}

void FakeRecoveryService::editCandidateDocuments(
    CandidateRoute route, std::function<void(nlohmann::ordered_json& document, const FakeHttpRequest& request)> edit) {
  std::lock_guard lock(candidates_->mutex);
  candidates_->edits[route] = std::move(edit);
}

void FakeRecoveryService::answerNextCandidate(CandidateRoute route, int status, std::string body) {
  std::lock_guard lock(candidates_->mutex);
  candidates_->scripted[route].emplace_back(status, std::move(body));
}

void FakeRecoveryService::setCandidateObserver(
    std::function<void(CandidateRoute route, const nlohmann::ordered_json& body)> observer) {
  std::lock_guard lock(candidates_->mutex);
  candidates_->observer = std::move(observer);
}

std::vector<nlohmann::ordered_json> FakeRecoveryService::candidatePages(const std::string& operationId) const {
  std::lock_guard lock(candidates_->mutex);
  const auto found = candidates_->acceptedPages.find(frcLower(operationId));
  return found == candidates_->acceptedPages.end() ? std::vector<nlohmann::ordered_json>{} : found->second;
}

std::size_t FakeRecoveryService::candidateCount(CandidateRoute route, int status) const {
  std::lock_guard lock(candidates_->mutex);
  return static_cast<std::size_t>(std::count(candidates_->answered.begin(), candidates_->answered.end(),
                                             std::make_pair(route, status)));
}

std::vector<std::string> FakeRecoveryService::candidateTargets(CandidateRoute route) const {
  std::lock_guard lock(candidates_->mutex);
  const auto found = candidates_->targets.find(route);
  return found == candidates_->targets.end() ? std::vector<std::string>{} : found->second;
}

std::vector<nlohmann::ordered_json> FakeRecoveryService::candidateSelections() const {
  std::lock_guard lock(candidates_->mutex);
  return candidates_->selections;
}

std::optional<std::string> FakeRecoveryService::selectedOperation() const {
  std::lock_guard lock(candidates_->mutex);
  return candidates_->selected;
}

}  // namespace qv::test
