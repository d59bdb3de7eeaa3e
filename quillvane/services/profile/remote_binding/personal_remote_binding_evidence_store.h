// The profile's record of whether it was ever bound to anything outside the
// device, kept in the profile's secure-store namespace. A profile starts never
// bound, all four observations false; initialisation never overwrites an
// existing record. Malformed or foreign records fail with FormatError.
// Observations are only ever switched on: initialisation and the marks run
// one at a time, each starting from the record the previous one wrote, so
// overlapping marks never lose a flag.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv {

inline constexpr char kPersonalRemoteBindingEvidenceKey[] = "personal_remote_binding_evidence_v1";

struct PersonalRemoteBindingEvidence {
  std::string profileId;
  Instant createdAtUtc;
  bool httpTargetObserved = false;
  bool filesystemTargetObserved = false;
  bool nodeCursorOrRequestObserved = false;
  bool remotePublicationOrReadbackObserved = false;

  std::string toJsonString() const;
};

class PersonalRemoteBindingEvidenceStore {
 public:
  // `storage` is the profile's scoped view (keys unscoped here).
  PersonalRemoteBindingEvidenceStore(std::string profileId, std::shared_ptr<SecureStorage> storage,
                                     const Clock& clock = SystemClock::instance());

  // None when the profile has no record.
  Task<std::optional<PersonalRemoteBindingEvidence>> read();
  // Writes the never-bound record, created now, unless one exists.
  Task<void> initializeNeverBound();
  // Each mark does nothing without a record (marks never create one);
  // otherwise it stores the record with its observations switched on,
  // everything else as it was.
  // HTTP sync was switched on or restored: the HTTP target and the node's
  // cursor or requests.
  Task<void> markHttpTarget();
  // A shared sync folder was chosen.
  Task<void> markFilesystemTarget();
  // The profile published to or read back from the backend's key endpoints.
  Task<void> markRemotePublicationOrReadback();

 private:
  struct Marks {
    bool httpTarget = false;
    bool filesystemTarget = false;
    bool nodeCursorOrRequest = false;
    bool remotePublicationOrReadback = false;
  };
  Task<void> mark(Marks marks);
  Task<void> markUnlocked(Marks marks);
  Task<void> initializeUnlocked();

  std::string profile_id_;
  std::shared_ptr<SecureStorage> storage_;
  const Clock& clock_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv
