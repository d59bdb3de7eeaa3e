#include "quillvane/services/profile/journals/personal_dek_activation_journal.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

using Json = PersonalDekActivationJournal::Json;
using Phase = PersonalDekActivationPhase;

constexpr std::array<std::string_view, 5> kPhaseNames = {"selectionPrepared", "selectionPersisted", "requestPrepared",
                                                         "responsePersisted", "readbackRequired"};

constexpr const char* kMalformed = "Malformed Personal DEK activation journal.";

void require(bool condition, const char* message) {
  if (!condition) throw crypto::FormatError(message);
}

bool isNullOrObject(const Json& value) { return value.is_null() || value.is_object(); }

}  // namespace

PersonalDekActivationJournal::PersonalDekActivationJournal(std::string profileId, Phase phase, Json selectionRequest,
                                                           Json selectionResponse, Json request, Json response)
    : profileId_(std::move(profileId)),
      phase_(phase),
      selectionRequest_(std::move(selectionRequest)),
      selectionResponse_(std::move(selectionResponse)),
      request_(std::move(request)),
      response_(std::move(response)) {}

PersonalDekActivationJournal PersonalDekActivationJournal::at(Phase phase) const {
  PersonalDekActivationJournal next = *this;
  next.phase_ = phase;
  return next;
}

PersonalDekActivationJournal PersonalDekActivationJournal::withSelection(Json selectionResponse) const {
  PersonalDekActivationJournal next = at(Phase::selectionPersisted);
  next.selectionResponse_ = std::move(selectionResponse);
  return next;
}

PersonalDekActivationJournal PersonalDekActivationJournal::withRequest(Json request) const {
  PersonalDekActivationJournal next = at(Phase::requestPrepared);
  next.request_ = std::move(request);
  return next;
}

PersonalDekActivationJournal PersonalDekActivationJournal::withResponse(Json response) const {
  PersonalDekActivationJournal next = at(Phase::responsePersisted);
  next.response_ = std::move(response);
  return next;
}

PersonalDekActivationJournal PersonalDekActivationJournal::requireReadback() const {
  return at(Phase::readbackRequired);
}

Json PersonalDekActivationJournal::toJson() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = profileId_;
  document["phase"] = std::string(kPhaseNames[static_cast<std::size_t>(phase_)]);
  document["selection_request"] = selectionRequest_;
  document["selection_response"] = selectionResponse_;
  document["request"] = request_;
  document["response"] = response_;
  return document;
}

PersonalDekActivationJournal PersonalDekActivationJournal::fromJson(const Json& document,
                                                                    const std::string& expectedProfileId) {
  require(access::exactKeys(document, {"contract", "profile_id", "phase", "selection_request", "selection_response",
                                       "request", "response"}),
          kMalformed);
  const Json& selectionRequest = document["selection_request"];
  const Json& selectionResponse = document["selection_response"];
  const Json& request = document["request"];
  const Json& response = document["response"];
  require(document["contract"] == kContract && document["profile_id"] == expectedProfileId &&
              document["phase"].is_string() && selectionRequest.is_object() && isNullOrObject(selectionResponse) &&
              isNullOrObject(request) && isNullOrObject(response),
          kMalformed);
  const auto named = std::find(kPhaseNames.begin(), kPhaseNames.end(), document["phase"].get<std::string>());
  require(named != kPhaseNames.end(), "Malformed activation phase.");
  const Phase phase = static_cast<Phase>(named - kPhaseNames.begin());

  access::validatePersonalDekActivationSelectionRequest(selectionRequest);
  if (phase >= Phase::selectionPersisted) {
    require(!selectionResponse.is_null(), "Missing activation selection response.");
    access::validatePersonalDekActivationSelectionResponse(selectionResponse, selectionRequest);
  } else {
    require(selectionResponse.is_null(), "Premature activation selection response.");
  }
  if (phase >= Phase::requestPrepared) {
    require(!request.is_null(), "Missing activation request.");
    access::validatePersonalDekActivationRequest(request);
    require(request["request_id"] == selectionRequest["request_id"], "Activation request identity rebound.");
  } else {
    require(request.is_null(), "Premature activation request.");
  }
  if (phase >= Phase::responsePersisted) {
    require(!response.is_null() && !request.is_null(), "Missing activation response.");
    access::validatePersonalDekActivationResponse(response, request);
  } else {
    require(response.is_null(), "Premature activation response.");
  }
  return PersonalDekActivationJournal(expectedProfileId, phase, selectionRequest, selectionResponse, request,
                                      response);
}

void PersonalDekActivationJournal::checkOwner(const PersonalDekActivationJournal&, const std::string&) {}

bool PersonalDekActivationJournal::mayFollow(const PersonalDekActivationJournal& stored,
                                             const PersonalDekActivationJournal& offered) {
  return deepEqual(stored.selectionRequest(), offered.selectionRequest()) &&
         unchangedOrInitiallyNull(stored.selectionResponse(), offered.selectionResponse()) &&
         unchangedOrInitiallyNull(stored.request(), offered.request()) &&
         unchangedOrInitiallyNull(stored.response(), offered.response()) &&
         sameOrNextStep(static_cast<std::size_t>(stored.phase()),
                        static_cast<std::size_t>(offered.phase()));
}

}  // namespace qv::journals
