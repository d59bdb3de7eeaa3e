// The profile's record of whether it was ever bound to anything outside the
// device, kept in the profile's secure-store namespace. A profile starts never
// bound, all four observations false; initialisation never overwrites an
// existing record. Malformed or foreign records fail with FormatError.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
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
  // Records that the profile published to or read back from the backend:
  // nothing without a record; otherwise the record with that observation
  // set, everything else as it was.
  Task<void> markRemotePublicationOrReadback();

 private:
  std::string profile_id_;
  std::shared_ptr<SecureStorage> storage_;
  const Clock& clock_;
};

}  // namespace qv
