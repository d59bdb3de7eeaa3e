// The journals of the two possession-proof protocols: the source authority
// enrollment and the UMK authority checkpoint of the key lineage. Both send
// a prepare request naming a fresh request id, answer the server's challenge
// with a commit carrying the proof, and read the committed status back by
// request id; the journal records each step so that an interrupted run
// resends the same requests. One shape serves both; they differ in their
// names and in that the checkpoint journal checks its challenge and commit.
//
// Promises: a journal value never changes its profile or prepare request;
// the store refuses a journal of another profile at once, and a write that
// changes a stored document, goes back or skips a phase ("cannot be
// rebound"). A refused write changes nothing stored; a bad stored document
// is never deleted by a read or write. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/profile/journals/journal_store.h"

namespace qv::journals {

enum class PossessionProofPhase { prepareRequested, commitRequested, readbackRequired };
using PersonalSourceAuthorityEnrollmentPhase = PossessionProofPhase;
using PersonalUmkAuthorityCheckpointPhase = PossessionProofPhase;

// The names that tell the two journals apart.
struct PossessionProofNames {
  const char* storageKey;
  const char* contract;
  const char* prepareContract;
  const char* malformedMessage;
  const char* foreignProfileMessage;
  const char* reboundMessage;
  // The journal's own checks of a present challenge and commit request;
  // each throws crypto::FormatError with the journal's message.
  void (*checkDocuments)(const Json& journal);
};

struct SourceAuthorityEnrollmentNames {
  static const PossessionProofNames& names();
};
struct UmkAuthorityCheckpointNames {
  static const PossessionProofNames& names();
};

template <class Kind>
class PossessionProofJournal {
 public:
  static const JournalDescription& description();

  // The first journal of a run: phase prepareRequested with a prepare
  // request naming `requestId`. Validated only when stored.
  static PossessionProofJournal prepare(std::string profileId, std::string requestId);

  // Takes the documents as given (null where absent); the store validates.
  PossessionProofJournal(std::string profileId, PossessionProofPhase phase, Json prepareRequest, Json challenge,
                         Json commitRequest, Json commitResponse);

  const std::string& profileId() const { return profileId_; }
  PossessionProofPhase phase() const { return phase_; }
  const Json& prepareRequest() const { return prepareRequest_; }
  std::string requestId() const;
  const Json& challenge() const { return challenge_; }
  const Json& commitRequest() const { return commitRequest_; }
  const Json& commitResponse() const { return commitResponse_; }

  // Phase commitRequested with these documents; no commit response.
  PossessionProofJournal withCommit(Json challenge, Json commitRequest) const;
  // Phase readbackRequired with the committed status.
  PossessionProofJournal withResponse(Json commitResponse) const;

  Json toJson() const;
  // Fails with crypto::FormatError (the journal's messages).
  static PossessionProofJournal fromJson(const Json& document, const JournalBinding& binding);

 private:
  std::string profileId_;
  PossessionProofPhase phase_;
  Json prepareRequest_;
  Json challenge_;
  Json commitRequest_;
  Json commitResponse_;
};

template <class Kind>
class PossessionProofJournalStore {
 public:
  using Journal = PossessionProofJournal<Kind>;

  // Bound to the attached profile; `storage` is the session's
  // profile-scoped secure storage.
  PossessionProofJournalStore(std::string profileId, std::shared_ptr<SecureStorage> storage);

  const std::string& profileId() const { return store_.binding().profileId; }

  Task<std::optional<Journal>> read() { return store_.read(); }
  Task<void> write(Journal journal) { return store_.write(std::move(journal)); }
  Task<void> clear() { return store_.clear(); }

 private:
  JournalStore<Journal> store_;
};

using PersonalSourceAuthorityEnrollmentJournal = PossessionProofJournal<SourceAuthorityEnrollmentNames>;
using PersonalSourceAuthorityEnrollmentJournalStore = PossessionProofJournalStore<SourceAuthorityEnrollmentNames>;
using PersonalUmkAuthorityCheckpointJournal = PossessionProofJournal<UmkAuthorityCheckpointNames>;
using PersonalUmkAuthorityCheckpointJournalStore = PossessionProofJournalStore<UmkAuthorityCheckpointNames>;

// The checkpoint's checks of its challenge (bound to the prepare request's
// id) and of its commit (bound to the challenge).
bool validCheckpointChallenge(const Json& challenge, const std::string& requestId);
bool validCheckpointCommit(const Json& commit, const Json& challenge);

extern template class PossessionProofJournal<SourceAuthorityEnrollmentNames>;
extern template class PossessionProofJournal<UmkAuthorityCheckpointNames>;
extern template class PossessionProofJournalStore<SourceAuthorityEnrollmentNames>;
extern template class PossessionProofJournalStore<UmkAuthorityCheckpointNames>;

}  // namespace qv::journals
