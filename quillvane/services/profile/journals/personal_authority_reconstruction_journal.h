// The authority pointer reconstruction journal: each step of rebuilding the
// server's missing Personal authority pointers (the preflight request, the
// server's preflight, the reconstruction request, the committed response)
// journaled before and after its request, so that an interrupted
// reconstruction resumes with the same documents, and a refused one is
// recorded as blocked and never retried.
//
// Promises: every document is checked by its contract reader whenever a
// journal is read or written; the preflight request never changes; a stored
// document is never changed or dropped; the phase stays or moves one step,
// or goes to blocked from requestPrepared only; nothing follows blocked. A
// refused write changes nothing stored. Failures: crypto::FormatError
// (malformed or foreign documents), crypto::StateError (refused writes and
// transitions). Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane/services/profile/journals/phased_journal_store.h"

namespace qv::journals {

enum class PersonalAuthorityReconstructionPhase {
  preflightPrepared,
  preflightPersisted,
  requestPrepared,
  responsePersisted,
  readbackRequired,
  blocked,
};

class PersonalAuthorityReconstructionJournal {
 public:
  using Json = nlohmann::ordered_json;
  using Phase = PersonalAuthorityReconstructionPhase;

  static constexpr const char* kContract = "personal_authority_pointer_reconstruction_journal.v1";
  static constexpr const char* kStorageKey = "personal_authority_pointer_reconstruction_journal_v1";
  static constexpr const char* kStoredMalformedMessage = "Malformed reconstruction journal.";
  static constexpr const char* kReboundMessage = "Reconstruction journal cannot be rebound.";

  // Takes the documents as given (null: not yet); the store validates.
  PersonalAuthorityReconstructionJournal(std::string profileId, Phase phase, Json preflightRequest,
                                         Json preflight = nullptr, Json request = nullptr, Json response = nullptr);

  const std::string& profileId() const { return profileId_; }
  Phase phase() const { return phase_; }
  const Json& preflightRequest() const { return preflightRequest_; }
  const Json& preflight() const { return preflight_; }
  const Json& request() const { return request_; }
  const Json& response() const { return response_; }

  // Each checks its document with the contract and fails as it does.
  PersonalAuthorityReconstructionJournal withPreflight(const Json& preflight) const;
  PersonalAuthorityReconstructionJournal withRequest(const Json& request) const;
  PersonalAuthorityReconstructionJournal withResponse(const Json& response) const;
  PersonalAuthorityReconstructionJournal requireReadback() const;
  PersonalAuthorityReconstructionJournal blocked() const;

  Json toJson() const;
  static PersonalAuthorityReconstructionJournal fromJson(const Json& document, const std::string& expectedProfileId);
  // A journal of another profile fails with a state error of its own.
  static void checkOwner(const PersonalAuthorityReconstructionJournal& offered, const std::string& profileId);
  // The store's rule for writing `offered` over `stored`.
  static bool mayFollow(const PersonalAuthorityReconstructionJournal& stored, const PersonalAuthorityReconstructionJournal& offered);

 private:
  PersonalAuthorityReconstructionJournal at(Phase phase) const;

  std::string profileId_;
  Phase phase_;
  Json preflightRequest_;
  Json preflight_;
  Json request_;
  Json response_;
};

using PersonalAuthorityReconstructionJournalStore = PhasedJournalStore<PersonalAuthorityReconstructionJournal>;

}  // namespace qv::journals
