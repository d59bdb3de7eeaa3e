// The access set-up staging journal: the exact staging request of a Personal
// data access set-up, journaled before it is first sent, and the server's
// validated answer once received. A resumed staging resends the journaled
// request and uses a journaled answer without asking the server again.
//
// Promises: bound to one profile and one account. While a journal has no
// answer only its own answer may be added; once answered, the same request
// keeps its answer, and a first journal of another request replaces it (a
// finished staging does not block a later set-up). A refused write changes
// nothing stored. Failures: crypto::FormatError (malformed or foreign stored
// documents), crypto::StateError (refused writes). Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::journals {

class PersonalAccessSetupStagingJournal {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr const char* kContract = "personal_access_setup_staging_journal.v1";
  static constexpr const char* kMalformedMessage = "Malformed access setup staging journal.";

  // `response` null: the request only. Checks nothing; the store does.
  PersonalAccessSetupStagingJournal(std::string profileId, std::string canonicalPrincipalId, Json request,
                                    Json response = nullptr);

  const std::string& profileId() const { return profileId_; }
  const std::string& canonicalPrincipalId() const { return principalId_; }
  const Json& request() const { return request_; }
  // Null until the server answered.
  const Json& response() const { return response_; }

  PersonalAccessSetupStagingJournal withResponse(Json response) const;

  Json toJson() const;
  static PersonalAccessSetupStagingJournal fromJson(const Json& document, const std::string& expectedPrincipalId,
                                                    const std::string& expectedProfileId);

 private:
  std::string profileId_;
  std::string principalId_;
  Json request_;
  Json response_;
};

class PersonalAccessSetupStagingJournalStore {
 public:
  using Journal = PersonalAccessSetupStagingJournal;

  static constexpr const char* kStorageKey = "personal_access_setup_staging_journal_v1";

  PersonalAccessSetupStagingJournalStore(std::string profileId, std::string canonicalPrincipalId,
                                         std::shared_ptr<SecureStorage> storage);

  const std::string& profileId() const { return profileId_; }
  const std::string& canonicalPrincipalId() const { return principalId_; }

  // A first journal of this store's profile and account: the request alone.
  Journal first(Journal::Json request) const;

  Task<std::optional<Journal>> read();
  Task<void> write(Journal journal);
  Task<void> clear();

 private:
  Task<std::optional<Journal>> readUnlocked();

  std::string profileId_;
  std::string principalId_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
