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

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"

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

 private:
  PersonalDekActivationJournal at(Phase phase) const;

  std::string profileId_;
  Phase phase_;
  Json selectionRequest_;
  Json selectionResponse_;
  Json request_;
  Json response_;
};

class PersonalDekActivationJournalStore {
 public:
  using Journal = PersonalDekActivationJournal;

  static constexpr const char* kStorageKey = "personal_dek_activation_journal_v1";

  PersonalDekActivationJournalStore(std::string profileId, std::shared_ptr<SecureStorage> storage);

  const std::string& profileId() const { return profileId_; }

  Task<std::optional<Journal>> read();
  Task<void> write(Journal journal);
  Task<void> clear();

 private:
  Task<std::optional<Journal>> readUnlocked();

  std::string profileId_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
