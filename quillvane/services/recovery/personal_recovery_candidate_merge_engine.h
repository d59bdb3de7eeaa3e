// Merges the Personal histories of every competing recovery candidate and
// of the server into one history under the winning candidate's Personal
// DEK. `createDraft` opens every record of every source once and groups the
// versions of each record; a record whose versions do not all mean the same
// thing is a conflict for the user. `resolve` takes the user's choices,
// picks one version per record and seals it afresh. Apart from opening and
// sealing it reads and writes nothing; the work runs in background batches.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/epochs/personal_history_decryptability_verifier.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane_crypto/bytes.h"

namespace qv::recovery {

inline constexpr char kServerCandidateSourceId[] = "server";

struct PersonalRecoveryCandidateSource {
  // A competing operation id, or "server".
  std::string sourceId;
  std::vector<PersonalEncryptedHistoryRecord> records;
  // Personal DEK id to key.
  std::map<std::string, crypto::SecretKey> keys;
};

struct PersonalRecoveryCandidateVersion {
  std::string sourceId;
  PersonalEncryptedHistoryRecord record;
  epochs::PersonalHistoryRecordInspection inspection;
};

struct PersonalRecoveryCandidateConflict {
  std::string recordId;
  // In source order.
  std::vector<PersonalRecoveryCandidateVersion> versions;
};

struct PersonalRecoveryCandidateDraft {
  // Record id to its versions, record ids in the order first seen.
  std::vector<std::pair<std::string, std::vector<PersonalRecoveryCandidateVersion>>> versionsByRecordId;
  // Ascending by record id.
  std::vector<PersonalRecoveryCandidateConflict> conflicts;
};

// Record id to the chosen version's source id.
using PersonalRecoveryCandidateChoices = std::map<std::string, std::string, Utf16Less>;

// The recovery digest of what the version means: its clear fields and
// CRDT stamps with the decrypted title, note and category; not the
// payload, DEK or payload id.
std::string personalCandidateSemanticValue(const PersonalRecoveryCandidateVersion& version);

class PersonalRecoveryCandidateMergeEngine {
 public:
  // Every competing candidate in ascending operation id order, then the
  // server.
  Task<PersonalRecoveryCandidateDraft> createDraft(std::vector<PersonalRecoveryCandidateSource> sources) const;
  // Ascending by record id, every record sealed under `key` as `dekId` (in
  // lower case).
  Task<std::vector<PersonalEncryptedHistoryRecord>> resolve(PersonalRecoveryCandidateChoices choices,
                                                            const PersonalRecoveryCandidateDraft& draft,
                                                            crypto::SecretKey key, std::string dekId) const;
};

}  // namespace qv::recovery
