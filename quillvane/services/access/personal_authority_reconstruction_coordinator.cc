#include "quillvane/services/access/personal_authority_reconstruction_coordinator.h"

#include <utility>

#include "base/ids/uuid.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/personal_authority_reconstruction_contract.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane_crypto/errors.h"

namespace qv {
namespace reconstruction_detail {

using Phase = journals::PersonalAuthorityReconstructionPhase;
using Json = access::Json;

// A server document that failed its reader or held a member of the wrong type.
class MalformedReconstructionAnswer : public std::runtime_error {
 public:
  MalformedReconstructionAnswer() : std::runtime_error("Malformed authority reconstruction answer.") {}
};

bool isReconstructionServerError(int status) { return status >= 500 && status <= 599; }
bool isReconstructionSuccess(int status) { return status >= 200 && status <= 299; }

// Reads `body` with `reader`; any refusal of the document is MalformedReconstructionAnswer.
template <class Reader>
Json readReconstructionDocument(const std::string& body, Reader reader) {
  const Json document = Json::parse(body, nullptr, false);
  if (!document.is_object()) throw MalformedReconstructionAnswer();
  try {
    return reader(document);
  } catch (const crypto::FormatError&) {
    throw MalformedReconstructionAnswer();
  } catch (const Json::exception&) {
    throw MalformedReconstructionAnswer();
  }
}

std::string reconstructionErrorCode(const std::string& body, const std::string& requestId) {
  const Json error = readReconstructionDocument(
      body, [&](const Json& document) { return access::validatePersonalAuthorityReconstructionError(document, requestId); });
  return error["code"].get<std::string>();
}

bool sameReconstructionCanonical(const Json& a, const Json& b) {
  return access::canonicalPersonalAuthorityReconstructionBytes(a) ==
         access::canonicalPersonalAuthorityReconstructionBytes(b);
}

std::string reconstructionRequestId(const Json& document) { return document["request_id"].get<std::string>(); }

}  // namespace reconstruction_detail
using namespace reconstruction_detail;

PersonalAuthorityReconstructionCoordinator::PersonalAuthorityReconstructionCoordinator(
    std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<JournalStore> journal,
    std::function<std::string()> newRequestId)
    : api_(std::move(api)), journal_(std::move(journal)), newRequestId_(std::move(newRequestId)) {
  if (!newRequestId_) newRequestId_ = [] { return generateUuidV4(); };
}

Task<PersonalAuthorityReconstructionOutcome> PersonalAuthorityReconstructionCoordinator::reconstructFor(
    std::string canonicalPrincipalId, std::string mode) {
  Json preflightRequest = {{"contract", access::kReconstructionPreflightRequestContract},
                           {"request_id", newRequestId_()},
                           {"canonical_principal_id", std::move(canonicalPrincipalId)},
                           {"requested_reconstruction", std::move(mode)}};
  co_return co_await reconstruct(std::move(preflightRequest));
}

Task<PersonalAuthorityReconstructionOutcome> PersonalAuthorityReconstructionCoordinator::reconstruct(
    Json preflightRequest) {
  lastCode_.reset();
  const Json checked = access::validatePersonalAuthorityReconstructionPreflightRequest(preflightRequest);
  std::optional<Journal> stored = co_await journal_->read();
  if (stored) {
    if (!sameReconstructionCanonical(stored->preflightRequest(), checked)) {
      throw crypto::StateError("Another authority reconstruction is pending.");
    }
    co_return co_await runSteps(std::move(*stored));
  }
  Journal fresh(journal_->profileId(), Phase::preflightPrepared, checked);
  co_await journal_->write(fresh);
  co_return co_await runSteps(std::move(fresh));
}

Task<PersonalAuthorityReconstructionOutcome> PersonalAuthorityReconstructionCoordinator::resume() {
  lastCode_.reset();
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored) co_return Outcome::committed;
  co_return co_await runSteps(std::move(*stored));
}

Task<std::optional<access::Json>> PersonalAuthorityReconstructionCoordinator::pendingPreflightRequest() {
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored) co_return std::nullopt;
  co_return stored->preflightRequest();
}

Task<bool> PersonalAuthorityReconstructionCoordinator::discardBlockedJournal() {
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored || stored->phase() != Phase::blocked) co_return false;
  co_await journal_->clear();
  co_return true;
}

Task<PersonalAuthorityReconstructionOutcome> PersonalAuthorityReconstructionCoordinator::runSteps(Journal journal) {
  const bool startedPrepared = journal.phase() == Phase::requestPrepared;
  for (;;) {
    switch (journal.phase()) {
      case Phase::preflightPrepared: {
        const std::optional<Outcome> ended = co_await sendPreflight(journal);
        if (ended) co_return *ended;
        break;
      }
      case Phase::preflightPersisted:
        co_await prepareRequest(journal);
        break;
      case Phase::requestPrepared: {
        const std::optional<Outcome> ended = co_await sendRequest(journal, startedPrepared);
        if (ended) co_return *ended;
        break;
      }
      case Phase::blocked:
        lastCode_ = kPreviousBlocked;
        co_return Outcome::blocked;
      case Phase::responsePersisted: {
        Journal next = journal.requireReadback();
        co_await journal_->write(next);
        journal = std::move(next);
        break;
      }
      case Phase::readbackRequired:
        co_return co_await settleReadback(journal);
    }
  }
}

Task<std::optional<PersonalAuthorityReconstructionOutcome>> PersonalAuthorityReconstructionCoordinator::sendPreflight(
    Journal& journal) {
  const Json request = journal.preflightRequest();
  std::variant<Json, Outcome> answer =
      co_await postStep(access::paths::kReconstructionPreflights, request, [&request](const Json& document) {
        return access::validatePersonalAuthorityReconstructionPreflight(document, request);
      });
  if (const Outcome* ended = std::get_if<Outcome>(&answer)) {
    if (*ended == Outcome::blocked) co_await journal_->clear();
    co_return *ended;
  }
  Journal next = journal.withPreflight(std::get<Json>(answer));
  co_await journal_->write(next);
  journal = std::move(next);
  co_return std::nullopt;
}

Task<std::variant<Json, PersonalAuthorityReconstructionOutcome>> PersonalAuthorityReconstructionCoordinator::postStep(
    std::string path, Json request, std::function<Json(const Json&)> validate) {
  HttpResponse response;
  try {
    response = co_await api_->authenticatedPortalPost(path, request);
  } catch (...) {
    co_return Outcome::pending;
  }
  if (isReconstructionServerError(response.status)) co_return Outcome::pending;
  try {
    if (isReconstructionSuccess(response.status)) {
      Json checked = readReconstructionDocument(response.body, validate);
      co_return checked;
    }
    lastCode_ = reconstructionErrorCode(response.body, reconstructionRequestId(request));
  } catch (const MalformedReconstructionAnswer&) {
    lastCode_ = kInvalidResponse;
  }
  co_return Outcome::blocked;
}

Task<void> PersonalAuthorityReconstructionCoordinator::prepareRequest(Journal& journal) {
  const Json& preflight = journal.preflight();
  Json request = {{"contract", access::kReconstructionRequestContract},
                  {"request_id", preflight["request_id"]},
                  {"canonical_principal_id", preflight["canonical_principal_id"]},
                  {"requested_reconstruction", preflight["requested_reconstruction"]},
                  {"preflight", preflight}};
  request["request_digest"] = access::personalAuthorityReconstructionDigest(request, "request_digest");
  const Json checked = access::validatePersonalAuthorityReconstructionRequest(request);
  if (!sameReconstructionCanonical(checked["preflight"], preflight)) throw crypto::FormatError("Reconstruction request proof changed.");
  Journal next = journal.withRequest(checked);
  co_await journal_->write(next);
  journal = std::move(next);
}

Task<std::optional<PersonalAuthorityReconstructionOutcome>> PersonalAuthorityReconstructionCoordinator::sendRequest(
    Journal& journal, bool readBackFirst) {
  const Json request = journal.request();
  if (readBackFirst) {
    const Readback seen = co_await readBack(request);
    switch (seen.state) {
      case ReadbackState::committed: {
        Journal persisted = journal.withResponse(seen.response);
        co_await journal_->write(persisted);
        const Journal settled = persisted.requireReadback();
        co_await journal_->write(settled);
        co_await journal_->clear();
        co_return Outcome::committed;
      }
      case ReadbackState::pending:
        co_return Outcome::pending;
      case ReadbackState::blocked: {
        const Journal contained = journal.blocked();
        co_await journal_->write(contained);
        co_return Outcome::blocked;
      }
      case ReadbackState::missing:
        break;
    }
  }
  std::variant<Json, Outcome> answer =
      co_await postStep(access::paths::kReconstructions, request, [&request](const Json& document) {
        return access::validatePersonalAuthorityReconstructionResponse(document, request);
      });
  if (const Outcome* ended = std::get_if<Outcome>(&answer)) {
    if (*ended == Outcome::blocked) {
      const Journal contained = journal.blocked();
      co_await journal_->write(contained);
    }
    co_return *ended;
  }
  Journal next = journal.withResponse(std::get<Json>(answer));
  co_await journal_->write(next);
  journal = std::move(next);
  co_return std::nullopt;
}

Task<PersonalAuthorityReconstructionOutcome> PersonalAuthorityReconstructionCoordinator::settleReadback(
    const Journal& journal) {
  const Readback seen = co_await readBack(journal.request());
  switch (seen.state) {
    case ReadbackState::committed:
      if (!sameReconstructionCanonical(seen.response, journal.response())) {
        lastCode_ = kReadbackMismatch;
        co_return Outcome::blocked;
      }
      co_await journal_->clear();
      co_return Outcome::committed;
    case ReadbackState::missing:
    case ReadbackState::pending:
      co_return Outcome::pending;
    case ReadbackState::blocked:
      break;
  }
  co_return Outcome::blocked;
}

Task<PersonalAuthorityReconstructionCoordinator::Readback> PersonalAuthorityReconstructionCoordinator::readBack(
    const Json& request) {
  const std::string requestId = reconstructionRequestId(request);
  HttpResponse response;
  try {
    response = co_await api_->authenticatedPortalGet(std::string(access::paths::kReconstructions) +
                                                     "?request_id=" + requestId);
  } catch (...) {
    co_return Readback{ReadbackState::pending, nullptr};
  }
  if (isReconstructionServerError(response.status)) co_return Readback{ReadbackState::pending, nullptr};
  try {
    if (isReconstructionSuccess(response.status)) {
      Json answer = readReconstructionDocument(response.body, [&](const Json& document) {
        return access::validatePersonalAuthorityReconstructionResponse(document, request);
      });
      co_return Readback{ReadbackState::committed, std::move(answer)};
    }
    const std::string code = reconstructionErrorCode(response.body, requestId);
    if (response.status == 409 && code == "reconstruction_request_conflict") {
      co_return Readback{ReadbackState::missing, nullptr};
    }
    lastCode_ = code;
  } catch (const MalformedReconstructionAnswer&) {
    lastCode_ = kInvalidResponse;
  }
  co_return Readback{ReadbackState::blocked, nullptr};
}

}  // namespace qv
