// ProjectKeyBackfillMemory: the sealed Epochs the project-key backfill opened
// and found nothing to fill in, each with a fingerprint of what decided it
// (data key, sealed payload, stored project keys). Kept in the profile's
// device-local meta database, so a later start opens only the sealed rows
// that are new or changed since: opening every sealed row on every start cost
// seconds per thousand rows and wrote nothing. Rows that could not be opened
// are never remembered, so they are tried again.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {
class MetaDatabase;
}

namespace qv::epochs {

class ProjectKeyBackfillMemory {
 public:
  // The table is made on first use: files made before it have none.
  explicit ProjectKeyBackfillMemory(std::shared_ptr<MetaDatabase> database);

  // SHA-256 (hex) over the fields of `epoch` the check reads; a change of
  // any of them gives another fingerprint.
  static std::string fingerprintOf(const schema::EpochEntity& epoch);

  // Epoch id to fingerprint.
  Task<std::map<std::string, std::string>> load();
  // Remembers `checked` (id, fingerprint) and forgets `forgotten`, in one
  // transaction; nothing when both are empty.
  Task<void> update(std::vector<std::pair<std::string, std::string>> checked, std::vector<std::string> forgotten);

 private:
  Task<void> ensureTable();

  std::shared_ptr<MetaDatabase> database_;
  bool tableReady_ = false;
};

}  // namespace qv::epochs
