// The record side of turning protection off on this device: every protected
// Epoch, soft-deleted ones too, is opened first; only when all of them open
// are they written back in plaintext, in one transaction of the entry
// database. A soft-deleted Epoch is written through the maintenance write, so
// it keeps is_deleted and stays deleted (and without project keys).
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv {
class AppLogger;
namespace schema {
class Database;
}
namespace epochs {
class EpochPrivacyService;
}
}  // namespace qv

namespace qv::encryption_settings {

struct OpenedProtectedRecords {
  std::int64_t protectedCount = 0;  // every protected record read
  std::int64_t failedCount = 0;     // those that did not open
  // The plaintext form of each record that opened, in the order read.
  std::vector<schema::EpochEntity> plaintext;
  // The ids of the soft-deleted ones among them.
  std::vector<std::string> deletedIds;
};

// Reads every Epoch including soft-deleted ones and opens the protected
// ones; a record that does not open is counted and traced as "Failed to
// decrypt epoch <id>: <error>". Writes nothing.
Task<OpenedProtectedRecords> openProtectedRecords(schema::Database& database,
                                                  const epochs::EpochPrivacyService& privacy, AppLogger& log);

// Writes the opened records in one transaction; a failure undoes all of
// them. The number of records written.
Task<std::int64_t> writeUnprotectedRecords(schema::Database& database, const OpenedProtectedRecords& records);

// The text a person is shown for a failure: the failure's own sentence,
// or, for an internal failure of the file system or the entry database
// (whose text may carry paths), only its kind.
std::string displayableFailure(const std::exception& error);
std::string displayableFailure(std::exception_ptr error);

}  // namespace qv::encryption_settings
