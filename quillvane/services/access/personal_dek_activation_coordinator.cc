#include "quillvane/services/access/personal_dek_activation_coordinator.h"

#include <utility>

#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "quillvane/services/access/query_parameter.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace activation_detail {

using Json = access::Json;
using Phase = journals::PersonalDekActivationPhase;

bool isActivationServerError(int status) { return status >= 500; }
bool isActivationSuccess(int status) { return status >= 200 && status <= 299; }

bool sameActivationDocument(const Json& a, const Json& b) {
  return access::canonicalPersonalDekActivationJson(a) == access::canonicalPersonalDekActivationJson(b);
}

std::string activationRequestId(const Json& document) { return document["request_id"].get<std::string>(); }

// A refused selection or commit must answer with a bounded error about this
// request; the outcome is the block either way.
void checkBoundedError(const std::string& body, const std::string& requestId) {
  const Json error = Json::parse(body, nullptr, false);
  const bool bounded = error.is_object() && error.value("retryable", Json()) == false &&
                       error.value("request_id", Json()) == requestId && error.contains("code") &&
                       error["code"].is_string();
  if (!bounded) throw crypto::FormatError("Malformed activation error response.");
}

bool isLineageError(const std::string& body) {
  const Json error = Json::parse(body, nullptr, false);
  return access::exactKeys(error, {"contract", "status", "code", "retryable"}) &&
         error["contract"] == access::kActivationLineageErrorContract && error["status"] == "conflict" &&
         error["code"] == "lineage_request_conflict" && error["retryable"] == false;
}

Json commitBody(const Json& selectionRequest, const Json& request) {
  const Json& candidate = request["candidate"];
  if (request["transition_mode"] == "virgin_bootstrap") {
    const Json& wrap = selectionRequest["proposed_wrap"];
    return Json{{"dek_id", candidate["dek_id"]},
                {"umk_key_id", wrap["umk_key_id"]},
                {"ciphertext", wrap["ciphertext"]},
                {"metadata", wrap["metadata"]},
                {"make_active", true},
                {"lineage_request", request}};
  }
  const Json& expected = request["expected_pointer"];
  return Json{{"dek_id", candidate["dek_id"]},
              {"expected_generation", expected["generation"]},
              {"expected_source_dek_id", expected["dek_id"]},
              {"lineage_request", request}};
}

}  // namespace activation_detail
using namespace activation_detail;

const char* personalDekActivationOutcomeName(PersonalDekActivationOutcome outcome) {
  switch (outcome) {
    case PersonalDekActivationOutcome::committed:
      return "committed";
    case PersonalDekActivationOutcome::pending:
      return "pending";
    case PersonalDekActivationOutcome::blocked:
      return "blocked";
  }
  return "unknown";
}

PersonalDekActivationCoordinator::PersonalDekActivationCoordinator(std::shared_ptr<QuillvaneApiService> api,
                                                                   std::shared_ptr<JournalStore> journal)
    : api_(std::move(api)), journal_(std::move(journal)) {}

Task<PersonalDekActivationOutcome> PersonalDekActivationCoordinator::activate(Json selectionRequest) {
  const Json checked = access::validatePersonalDekActivationSelectionRequest(selectionRequest);
  std::optional<Journal> stored = co_await journal_->read();
  if (stored) {
    if (!sameActivationDocument(stored->selectionRequest(), checked)) {
      throw crypto::StateError("Another Personal DEK activation is pending.");
    }
    co_return co_await continueJournal(std::move(*stored));
  }
  Journal fresh(journal_->profileId(), Phase::selectionPrepared, checked);
  co_await journal_->write(fresh);
  co_return co_await continueJournal(std::move(fresh));
}

Task<PersonalDekActivationOutcome> PersonalDekActivationCoordinator::resume() {
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored) co_return Outcome::committed;
  co_return co_await continueJournal(std::move(*stored));
}

Task<std::optional<access::Json>> PersonalDekActivationCoordinator::pendingSelectionRequest() {
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored) co_return std::nullopt;
  co_return stored->selectionRequest();
}

Task<PersonalDekActivationOutcome> PersonalDekActivationCoordinator::continueJournal(Journal journal) {
  // A commit may already have reached the server.
  bool readBackFirst = journal.phase() == Phase::requestPrepared;
  for (;;) {
    switch (journal.phase()) {
      case Phase::selectionPrepared: {
        Answer answer = co_await postSelection(journal);
        if (const Outcome* outcome = std::get_if<Outcome>(&answer)) co_return co_await ended(*outcome, journal);
        Journal next = journal.withSelection(std::get<Json>(std::move(answer)));
        co_await journal_->write(next);
        journal = std::move(next);
        break;
      }
      case Phase::selectionPersisted:
        co_await prepareRequest(journal);
        break;
      case Phase::requestPrepared: {
        if (readBackFirst) {
          readBackFirst = false;
          const Readback seen = co_await readBack(journal.request());
          if (seen.state == ReadbackState::committed) {
            Journal persisted = journal.withResponse(seen.response);
            co_await journal_->write(persisted);
            Journal settled = persisted.requireReadback();
            co_await journal_->write(settled);
            co_await journal_->clear();
            co_return Outcome::committed;
          }
          if (seen.state == ReadbackState::pending) co_return Outcome::pending;
          if (seen.state == ReadbackState::blocked) co_return co_await ended(Outcome::blocked, journal);
        }
        Answer answer = co_await postCommit(journal);
        if (const Outcome* outcome = std::get_if<Outcome>(&answer)) co_return co_await ended(*outcome, journal);
        Journal next = journal.withResponse(std::get<Json>(std::move(answer)));
        co_await journal_->write(next);
        journal = std::move(next);
        break;
      }
      case Phase::responsePersisted: {
        Journal next = journal.requireReadback();
        co_await journal_->write(next);
        journal = std::move(next);
        break;
      }
      case Phase::readbackRequired:
        co_return co_await settle(journal);
    }
  }
}

Task<PersonalDekActivationOutcome> PersonalDekActivationCoordinator::ended(Outcome outcome, const Journal& journal) {
  // Before a transition request exists no commit has left this device: a
  // refused selection must not hold every later activation off.
  if (outcome == Outcome::blocked && journal.phase() == Phase::selectionPrepared) co_await journal_->clear();
  co_return outcome;
}

Task<PersonalDekActivationCoordinator::Answer> PersonalDekActivationCoordinator::postSelection(const Journal& journal) {
  const Json selectionRequest = journal.selectionRequest();
  HttpResponse response;
  try {
    response = co_await api_->authenticatedPortalPost(access::paths::kDekActivationSelections, selectionRequest);
  } catch (...) {
    co_return Outcome::pending;
  }
  if (isActivationServerError(response.status)) co_return Outcome::pending;
  try {
    if (!isActivationSuccess(response.status)) {
      checkBoundedError(response.body, activationRequestId(selectionRequest));
      co_return Outcome::blocked;
    }
    const Json body = access::decodeObject(response.body, "Malformed selection response.");
    co_return access::validatePersonalDekActivationSelectionResponse(body, selectionRequest);
  } catch (const crypto::FormatError&) {
  } catch (const Json::exception&) {
  }
  co_return Outcome::blocked;
}

Task<void> PersonalDekActivationCoordinator::prepareRequest(Journal& journal) {
  const Json& response = journal.selectionResponse();
  const Json& selection = response["selection"];
  Json request = {{"contract", access::kActivationRequestContract}};
  for (const char* member : {"request_id", "canonical_principal_id", "transition_mode", "predecessor",
                             "expected_pointer", "candidate", "umk_lineage_head"}) {
    request[member] = selection[member];
  }
  request["mode_evidence"] = selection["mode_evidence"];
  request["mode_evidence"]["transition_selection_digest"] = response["selection_digest"];
  request["request_digest"] = access::personalDekActivationDigest(request, "request_digest");
  const Json checked = access::validatePersonalDekActivationRequest(request);
  Journal next = journal.withRequest(checked);
  co_await journal_->write(next);
  journal = std::move(next);
}

Task<PersonalDekActivationCoordinator::Answer> PersonalDekActivationCoordinator::postCommit(const Journal& journal) {
  const Json request = journal.request();
  const bool bootstrap = request["transition_mode"] == "virgin_bootstrap";
  const Json body = commitBody(journal.selectionRequest(), request);
  const char* path = bootstrap ? access::paths::kPersonalDekWraps : access::paths::kActivePersonalDekWrap;
  HttpResponse response;
  try {
    response = co_await api_->authenticatedPortalPost(path, body);
  } catch (...) {
    co_return Outcome::pending;
  }
  if (isActivationServerError(response.status)) co_return Outcome::pending;
  try {
    if (!isActivationSuccess(response.status)) {
      checkBoundedError(response.body, activationRequestId(request));
      co_return Outcome::blocked;
    }
    const Json answer = Json::parse(response.body, nullptr, false);
    if (!answer.is_object() || !answer.contains("activation_receipt") || !answer["activation_receipt"].is_object()) {
      throw crypto::FormatError("Malformed activation commit response.");
    }
    const Json wrapped = {{"contract", access::kActivationResponseContract},
                          {"status", "committed"},
                          {"request_id", request["request_id"]},
                          {"request_digest", request["request_digest"]},
                          {"transition_mode", request["transition_mode"]},
                          {"activation_receipt", answer["activation_receipt"]}};
    co_return access::validatePersonalDekActivationResponse(wrapped, request);
  } catch (const crypto::FormatError&) {
  } catch (const Json::exception&) {
  }
  co_return Outcome::blocked;
}

Task<PersonalDekActivationCoordinator::Readback> PersonalDekActivationCoordinator::readBack(const Json& request) {
  const std::string path = std::string(access::paths::kDekActivationLineage) + "?" +
                           access::queryParameter("request_id", activationRequestId(request));
  HttpResponse response;
  try {
    response = co_await api_->authenticatedPortalGet(path);
  } catch (...) {
    co_return Readback{ReadbackState::pending, nullptr};
  }
  if (isActivationServerError(response.status)) co_return Readback{ReadbackState::pending, nullptr};
  if (response.status == 409 && isLineageError(response.body)) co_return Readback{ReadbackState::missing, nullptr};
  if (!isActivationSuccess(response.status)) co_return Readback{ReadbackState::blocked, nullptr};
  try {
    const Json body = access::decodeObject(response.body, "Malformed activation readback.");
    Json checked = access::validatePersonalDekActivationResponse(body, request);
    co_return Readback{ReadbackState::committed, std::move(checked)};
  } catch (const crypto::FormatError&) {
  } catch (const Json::exception&) {
  }
  co_return Readback{ReadbackState::blocked, nullptr};
}

Task<PersonalDekActivationOutcome> PersonalDekActivationCoordinator::settle(const Journal& journal) {
  const Readback seen = co_await readBack(journal.request());
  switch (seen.state) {
    case ReadbackState::pending:
    case ReadbackState::missing:
      co_return Outcome::pending;
    case ReadbackState::blocked:
      co_return Outcome::blocked;
    case ReadbackState::committed:
      break;
  }
  if (!sameActivationDocument(seen.response, journal.response())) co_return Outcome::blocked;
  co_await journal_->clear();
  co_return Outcome::committed;
}

}  // namespace qv
