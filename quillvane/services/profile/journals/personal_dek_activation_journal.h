// The Personal DEK activation journal: each step of activating a Personal
// DEK on the server (the selection request, the server's selection, the
// transition request built from it, the committed response) journaled
// before and after its request, so that an interrupted activation resumes
// with the same selection and the same request.
//
// Promises: every document is checked by its contract validator whenever a
// journal is read or written; the selection request never changes and the
// transition request keeps its request id; a stored document is never
// changed or dropped; the phase stays or moves one step. A refused write
// changes nothing stored. Failures: crypto::FormatError (malformed or
// foreign documents, including a journal of another profile offered to
// write), crypto::StateError (refused writes). Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane/services/profile/journals/phased_journal_store.h"

namespace qv::journals {

enum class PersonalDekActivationPhase {
  selectionPrepared,
  selectionPersisted,
  requestPrepared,
  responsePersisted,
  readbackRequired,
};

class PersonalDekActivationJournal {
 public:
  using Json = nlohmann::ordered_json;
  using Phase = PersonalDekActivationPhase;

  static constexpr const char* kContract = "personal_dek_activation_journal.v1";
  static constexpr const char* kStorageKey = "personal_dek_activation_journal_v1";
  static constexpr const char* kStoredMalformedMessage = "Malformed activation journal.";
  static constexpr const char* kReboundMessage = "Personal DEK activation journal cannot be rebound.";

  // Takes the documents as given (null: not yet); the store validates.
  PersonalDekActivationJournal(std::string profileId, Phase phase, Json selectionRequest,
                               Json selectionResponse = nullptr, Json request = nullptr, Json response = nullptr);

  const std::string& profileId() const { return profileId_; }
  Phase phase() const { return phase_; }
  const Json& selectionRequest() const { return selectionRequest_; }
  const Json& selectionResponse() const { return selectionResponse_; }
  const Json& request() const { return request_; }
  const Json& response() const { return response_; }

  // None of these validates; the store's write does.
  PersonalDekActivationJournal withSelection(Json selectionResponse) const;
  PersonalDekActivationJournal withRequest(Json request) const;
  PersonalDekActivationJournal withResponse(Json response) const;
  PersonalDekActivationJournal requireReadback() const;

  Json toJson() const;
  static PersonalDekActivationJournal fromJson(const Json& document, const std::string& expectedProfileId);
  // No check of its own: a journal of another profile fails fromJson.
  static void checkOwner(const PersonalDekActivationJournal& offered, const std::string& profileId);
  // The store's rule for writing `offered` over `stored`.
  static bool mayFollow(const PersonalDekActivationJournal& stored, const PersonalDekActivationJournal& offered);

 private:
  PersonalDekActivationJournal at(Phase phase) const;

  std::string profileId_;
  Phase phase_;
  Json selectionRequest_;
  Json selectionResponse_;
  Json request_;
  Json response_;
};

using PersonalDekActivationJournalStore = PhasedJournalStore<PersonalDekActivationJournal>;

}  // namespace qv::journals
