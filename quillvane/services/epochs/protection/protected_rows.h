// What the background protection jobs share: the tests that tell whether a
// stored Epoch row is fully protected, the comparison of a row with the copy
// a job read before it writes, the key probe that resolves a data key for a
// scope, and the plain failure type of the jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane_crypto/bytes.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::keys {
class EpochKeyManager;
}

namespace qv::epochs {

using schema::EpochEntity;

// A job's failure, with its message as the jobs' callers show it.
class EpochProtectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Background rewrites of Epochs go in batches of this many rows, one entry
// database transaction each.
inline constexpr std::size_t kProtectionBatchSize = 50;
inline constexpr std::chrono::milliseconds kDefaultProtectionBatchPause{500};

// Not encrypted, or without payload or data key id, or still carrying title,
// note or category, or (soft-deleted) still carrying a project key.
bool requiresMigration(const EpochEntity& row, bool isDeleted);
// Not encrypted with both a payload and a data key id.
bool requiresEncryption(const EpochEntity& row);
// Properly sealed, but with plaintext residue that is only to be cleared.
bool canScrubWithoutReencryption(const EpochEntity& row, bool isDeleted);
// All sixteen stored fields equal.
bool hasSamePersistedContent(const EpochEntity& a, const EpochEntity& b);

// The plaintext Epoch to seal for a row: its identity, times, texts, owner
// and scope, marked encrypted under `dekId`, without payload or project keys.
EpochEntity sealingInput(const EpochEntity& row, const std::string& dekId);
// The row to write once sealed: the sealed result with the source's texts,
// scope and billing kept, because the entry database's update derives the
// project keys from the title and stores an encrypted row's texts as empty.
EpochEntity sealedRowToWrite(EpochEntity sealed, const EpochEntity& source);

// A data key and its id.
struct PreparedKey {
  crypto::SecretKey key;
  std::string dekId;
};

// The key manager's key for an empty encrypted Epoch of the scope starting
// now; none unless the resolution is ok with a key.
Task<std::optional<PreparedKey>> probeDataKey(keys::EpochKeyManager& keyManager, std::string dekId,
                                              std::string visibility, std::optional<std::string> workspaceId,
                                              const Clock& clock);

// The text a job records for a failure: the exception's message.
std::string protectionFailureText(const std::exception_ptr& error);

}  // namespace qv::epochs
