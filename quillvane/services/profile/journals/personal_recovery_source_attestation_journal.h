// The journal of the source-package attestation of a local Personal
// recovery: the prepare request (bound to the recovery operation and the
// retained source package), the server's challenge response, the commit
// request built from it, the commit response and, once the read-back
// matched, the verified receipt. An interrupted attestation resumes where it
// stopped and never sends another request under the same request id.
//
// Promises: the prepare request never changes while the journal lives; the
// phase moves one step at a time, except that a fresh challenge of a larger
// generation may replace the one in commitRequested and a verified receipt
// may follow prepareRequested or (matching the journaled response)
// readbackRequired. A finished journal (receiptVerified) is replaced by the
// first journal of another attestation. A refused write changes nothing
// stored. Failures: crypto::FormatError (malformed), crypto::StateError
// (another profile, refused transitions). Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/recovery_journal_store.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::journals {

enum class PersonalRecoverySourceAttestationPhase { prepareRequested, commitRequested, readbackRequired, receiptVerified };

class PersonalRecoverySourceAttestationJournal {
 public:
  using Json = nlohmann::ordered_json;
  using Phase = PersonalRecoverySourceAttestationPhase;

  static constexpr const char* kContract = "personal_recovery_source_package_attestation_journal.v1";
  static constexpr const char* kMalformedMessage = "Malformed source attestation journal.";

  // The coordinator's first journal: phase prepareRequested.
  PersonalRecoverySourceAttestationJournal(std::string profileId, Json prepareRequest);
  // Any phase; documents null where absent. Validated when stored.
  PersonalRecoverySourceAttestationJournal(std::string profileId, Phase phase, Json prepareRequest,
                                           Json challengeResponse, Json commitRequest, Json commitResponse);

  const std::string& profileId() const { return profileId_; }
  Phase phase() const { return phase_; }
  const Json& prepareRequest() const { return prepareRequest_; }
  const Json& challengeResponse() const { return challengeResponse_; }
  const Json& commitRequest() const { return commitRequest_; }
  // In receiptVerified: the verified receipt.
  const Json& commitResponse() const { return commitResponse_; }

  PersonalRecoverySourceAttestationJournal withCommit(Json challengeResponse, Json commitRequest) const;
  PersonalRecoverySourceAttestationJournal withResponse(Json commitResponse) const;
  PersonalRecoverySourceAttestationJournal withVerifiedReceipt(Json receipt) const;

  Json toJson() const;
  static PersonalRecoverySourceAttestationJournal fromJson(const Json& document, const std::string& expectedProfileId);

 private:
  std::string profileId_;
  Phase phase_;
  Json prepareRequest_;
  Json challengeResponse_;
  Json commitRequest_;
  Json commitResponse_;
};

class PersonalRecoverySourceAttestationJournalStore : public RecoveryJournalStore<PersonalRecoverySourceAttestationJournal> {
 public:
  using Journal = PersonalRecoverySourceAttestationJournal;

  static constexpr const char* kJournalKey = "personal_recovery_source_attestation_journal_v1";

  // Bound to the attached profile; `sessionStorage` is the session's
  // profile-scoped secure storage. `clear` removes the journal, finished or
  // not.
  PersonalRecoverySourceAttestationJournalStore(std::string activeProfileId, std::shared_ptr<SecureStorage> sessionStorage);
};

}  // namespace qv::journals
