// The journal of an identity repair: binding one unassigned local alias to
// the signed-in principal in a four-request exchange (challenge, proof,
// commit, verification). It records the eight documents of the exchange and
// the phase reached, so that an interrupted repair resumes without sending
// another request under the same request id. Every document is checked
// against its contract and against the documents before it.
//
// Promises: the prepare request never changes while the journal lives; the
// phase moves one step at a time and no recorded document changes, except
// that a reissued challenge of exactly the next generation may replace the
// challenge response and proof request in proofRequested. A finished journal
// (verified) is replaced by the first journal of another repair. A refused
// write changes nothing stored. Failures: crypto::FormatError (malformed,
// another profile's journal included), crypto::StateError (refused
// transitions). Loop thread only.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/recovery_journal_store.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::journals {

enum class PersonalIdentityOwnershipMutationPhase {
  prepareRequested,
  proofRequested,
  commitRequested,
  mutationCommitted,
  verificationRequested,
  verified,
};

class PersonalIdentityOwnershipMutationJournal {
 public:
  using Json = nlohmann::ordered_json;
  using Phase = PersonalIdentityOwnershipMutationPhase;

  static constexpr const char* kContract = "personal_identity_ownership_mutation_journal.v1";
  static constexpr const char* kMalformedMessage = "Malformed identity mutation journal.";

  // The documents that copyWith may set; none keeps the old one.
  struct Documents {
    std::optional<Json> challengeResponse = std::nullopt;
    std::optional<Json> proofRequest = std::nullopt;
    std::optional<Json> proofResponse = std::nullopt;
    std::optional<Json> commitRequest = std::nullopt;
    std::optional<Json> mutationReceipt = std::nullopt;
    std::optional<Json> verificationRequest = std::nullopt;
    std::optional<Json> verificationReceipt = std::nullopt;
  };

  // The first journal: phase prepareRequested.
  PersonalIdentityOwnershipMutationJournal(std::string profileId, Json prepareRequest);

  const std::string& profileId() const { return profileId_; }
  Phase phase() const { return phase_; }
  const Json& prepareRequest() const { return prepareRequest_; }
  const Json& challengeResponse() const { return later_[0]; }
  const Json& proofRequest() const { return later_[1]; }
  const Json& proofResponse() const { return later_[2]; }
  const Json& commitRequest() const { return later_[3]; }
  const Json& mutationReceipt() const { return later_[4]; }
  const Json& verificationRequest() const { return later_[5]; }
  const Json& verificationReceipt() const { return later_[6]; }
  // The seven later documents in document order, null where absent.
  const std::array<Json, 7>& laterDocuments() const { return later_; }

  // The given phase with the given documents in place; it cannot empty one.
  PersonalIdentityOwnershipMutationJournal copyWith(Phase phase, Documents documents) const;
  PersonalIdentityOwnershipMutationJournal copyWith(Phase phase) const;

  Json toJson() const;
  static PersonalIdentityOwnershipMutationJournal fromJson(const Json& document, const std::string& expectedProfileId);

 private:
  PersonalIdentityOwnershipMutationJournal(std::string profileId, Phase phase, Json prepareRequest,
                                           std::array<Json, 7> later);

  std::string profileId_;
  Phase phase_;
  Json prepareRequest_;
  std::array<Json, 7> later_;
};

class PersonalIdentityOwnershipMutationJournalStore : public RecoveryJournalStore<PersonalIdentityOwnershipMutationJournal> {
 public:
  using Journal = PersonalIdentityOwnershipMutationJournal;

  static constexpr const char* kJournalKey = "personal_identity_ownership_mutation_journal_v1";

  // Bound to the attached profile; `sessionStorage` is the session's
  // profile-scoped secure storage. `clear` removes the journal, finished or
  // not.
  PersonalIdentityOwnershipMutationJournalStore(std::string activeProfileId, std::shared_ptr<SecureStorage> sessionStorage);
};

}  // namespace qv::journals
