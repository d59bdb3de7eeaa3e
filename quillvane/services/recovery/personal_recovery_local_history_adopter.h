// Makes the entry database hold exactly the verified resolved history: in
// one raw transaction of the CRDT layer it removes the user's private,
// workspace-free Epochs, inserts the artifact's encrypted records as they
// are, reads them back and proves that what is stored equals the artifact
// and yields the checkpoint the server verified. Any failure rolls the
// transaction back, so the entry database is left as it was.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv::schema {
class Database;
}

namespace qv::recovery {

class PersonalRecoveryLocalAdoptionException : public std::runtime_error {
 public:
  PersonalRecoveryLocalAdoptionException(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

struct PersonalRecoveryLocalAdoptionResult {
  // A copy of the proof the adoption was checked against.
  Json localAdoption;
  // The greatest `modified` among the records; none without records.
  std::optional<std::string> uploadRebaseline;
};

struct PersonalRecoveryLocalAdoptionOptions {
  // When given, the current private history must still have this digest.
  std::optional<std::string> expectedCurrentCheckpoint;
  // Runs inside the transaction once every check passed; its failure undoes
  // the adoption.
  std::function<Task<void>()> adoptAuthority;
};

class PersonalRecoveryLocalHistoryAdopter {
 public:
  explicit PersonalRecoveryLocalHistoryAdopter(std::shared_ptr<schema::Database> database);

  Task<PersonalRecoveryLocalAdoptionResult> adopt(PersonalResolvedHistoryArtifact artifact, Json proof,
                                                  PersonalRecoveryLocalAdoptionOptions options = {});

 private:
  std::shared_ptr<schema::Database> database_;
};

}  // namespace qv::recovery
