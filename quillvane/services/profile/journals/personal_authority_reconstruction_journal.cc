#include "quillvane/services/profile/journals/personal_authority_reconstruction_journal.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/access/personal_authority_reconstruction_contract.h"
#include "quillvane/services/access/personal_canonical_json.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

using Json = PersonalAuthorityReconstructionJournal::Json;
using Phase = PersonalAuthorityReconstructionPhase;

constexpr std::array<std::string_view, 6> kPhaseNames = {
    "preflightPrepared", "preflightPersisted", "requestPrepared", "responsePersisted", "readbackRequired", "blocked"};

constexpr const char* kUnexpectedKeys = "Reconstruction journal has unexpected keys.";
constexpr const char* kMalformed = "Malformed Personal authority reconstruction journal.";
constexpr const char* kMalformedPhase = "Malformed Personal authority reconstruction journal phase.";
constexpr const char* kProofChanged = "Reconstruction request proof changed.";
constexpr const char* kForeignProfile = "Reconstruction journal belongs to another profile.";

void require(bool condition, const char* message) {
  if (!condition) throw crypto::FormatError(message);
}

bool isNullOrObject(const Json& value) { return value.is_null() || value.is_object(); }

void requireSameProof(const Json& request, const Json& preflight) {
  require(access::canonicalPersonalAuthorityReconstructionJson(request["preflight"]) ==
              access::canonicalPersonalAuthorityReconstructionJson(preflight),
          kProofChanged);
}

// Phases by step; blocked stands beside requestPrepared, not after the
// read-back.
bool holdsPreflight(Phase phase) { return phase != Phase::preflightPrepared; }
bool holdsRequest(Phase phase) { return phase >= Phase::requestPrepared; }
bool holdsResponse(Phase phase) { return phase == Phase::responsePersisted || phase == Phase::readbackRequired; }

bool stepAllowed(Phase stored, Phase offered) {
  if (offered == stored) return true;
  if (offered == Phase::blocked) return stored == Phase::requestPrepared;
  return stored != Phase::blocked && static_cast<int>(offered) == static_cast<int>(stored) + 1;
}

}  // namespace

PersonalAuthorityReconstructionJournal::PersonalAuthorityReconstructionJournal(std::string profileId, Phase phase,
                                                                               Json preflightRequest, Json preflight,
                                                                               Json request, Json response)
    : profileId_(std::move(profileId)),
      phase_(phase),
      preflightRequest_(std::move(preflightRequest)),
      preflight_(std::move(preflight)),
      request_(std::move(request)),
      response_(std::move(response)) {}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::at(Phase phase) const {
  PersonalAuthorityReconstructionJournal next = *this;
  next.phase_ = phase;
  return next;
}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::withPreflight(
    const Json& preflight) const {
  PersonalAuthorityReconstructionJournal next = at(Phase::preflightPersisted);
  next.preflight_ = access::validatePersonalAuthorityReconstructionPreflight(preflight, preflightRequest_);
  return next;
}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::withRequest(const Json& request) const {
  const Json checked = access::validatePersonalAuthorityReconstructionRequest(request);
  requireSameProof(checked, preflight_);
  PersonalAuthorityReconstructionJournal next = at(Phase::requestPrepared);
  next.request_ = checked;
  return next;
}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::withResponse(
    const Json& response) const {
  if (request_.is_null()) throw crypto::StateError("A reconstruction response requires a request.");
  PersonalAuthorityReconstructionJournal next = at(Phase::responsePersisted);
  next.response_ = access::validatePersonalAuthorityReconstructionResponse(response, request_);
  return next;
}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::requireReadback() const {
  return at(Phase::readbackRequired);
}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::blocked() const {
  if (request_.is_null() || !response_.is_null()) {
    throw crypto::StateError("Only an uncommitted reconstruction request can be contained.");
  }
  return at(Phase::blocked);
}

Json PersonalAuthorityReconstructionJournal::toJson() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = profileId_;
  document["phase"] = std::string(kPhaseNames[static_cast<std::size_t>(phase_)]);
  document["preflight_request"] = preflightRequest_;
  document["preflight"] = preflight_;
  document["request"] = request_;
  document["response"] = response_;
  return document;
}

PersonalAuthorityReconstructionJournal PersonalAuthorityReconstructionJournal::fromJson(
    const Json& document, const std::string& expectedProfileId) {
  require(access::exactKeys(document,
                            {"contract", "profile_id", "phase", "preflight_request", "preflight", "request", "response"}),
          kUnexpectedKeys);
  const Json& preflightRequest = document["preflight_request"];
  const Json& preflight = document["preflight"];
  const Json& request = document["request"];
  const Json& response = document["response"];
  require(document["contract"] == kContract && document["profile_id"] == expectedProfileId &&
              document["phase"].is_string() && preflightRequest.is_object() && isNullOrObject(preflight) &&
              isNullOrObject(request) && isNullOrObject(response),
          kMalformed);
  const auto named = std::find(kPhaseNames.begin(), kPhaseNames.end(), document["phase"].get<std::string>());
  require(named != kPhaseNames.end(), kMalformedPhase);
  const Phase phase = static_cast<Phase>(named - kPhaseNames.begin());

  access::validatePersonalAuthorityReconstructionPreflightRequest(preflightRequest);
  if (holdsPreflight(phase)) {
    require(!preflight.is_null(), "Missing reconstruction preflight.");
    access::validatePersonalAuthorityReconstructionPreflight(preflight, preflightRequest);
  } else {
    require(preflight.is_null(), "Premature reconstruction preflight.");
  }
  if (holdsRequest(phase)) {
    require(!request.is_null() && !preflight.is_null(), "Missing reconstruction request.");
    access::validatePersonalAuthorityReconstructionRequest(request);
    requireSameProof(request, preflight);
  } else {
    require(request.is_null(), "Premature reconstruction request.");
  }
  if (holdsResponse(phase)) {
    require(!response.is_null() && !request.is_null(), "Missing reconstruction response.");
    access::validatePersonalAuthorityReconstructionResponse(response, request);
  } else {
    require(response.is_null(), "Premature reconstruction response.");
  }
  return PersonalAuthorityReconstructionJournal(expectedProfileId, phase, preflightRequest, preflight, request,
                                                response);
}

void PersonalAuthorityReconstructionJournal::checkOwner(const PersonalAuthorityReconstructionJournal& offered,
                                                        const std::string& profileId) {
  if (offered.profileId() != profileId) throw crypto::StateError(kForeignProfile);
}

bool PersonalAuthorityReconstructionJournal::mayFollow(const PersonalAuthorityReconstructionJournal& stored,
                                                       const PersonalAuthorityReconstructionJournal& offered) {
  return deepEqual(stored.preflightRequest(), offered.preflightRequest()) &&
         unchangedOrInitiallyNull(stored.preflight(), offered.preflight()) &&
         unchangedOrInitiallyNull(stored.request(), offered.request()) &&
         unchangedOrInitiallyNull(stored.response(), offered.response()) &&
         stepAllowed(stored.phase(), offered.phase());
}

}  // namespace qv::journals
