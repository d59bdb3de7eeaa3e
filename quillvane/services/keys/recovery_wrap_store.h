// The recovery wrap store document ("epoch_recovery_wraps_v2"): the device's
// own copy of every Access Code and Access Password wrap, by wrap id, with
// unclassifiable legacy entries kept aside. Every read validates strictly and
// fails with a StateError rather than repair; a read never writes. A store
// with only the older key reads as its migration, recomputed until written.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "quillvane/services/keys/key_documents.h"
#include "quillvane_crypto/records/key_wrap_record.h"

namespace qv::keys {

// The wrap id a stored ciphertext binds inside its envelope's kek block.
std::optional<std::string> envelopeCryptographicWrapId(std::string_view ciphertext);

Task<nlohmann::ordered_json> readRecoveryWrapStore(KeyDocuments& documents, const Clock& clock);
Task<void> writeRecoveryWrapStore(KeyDocuments& documents, const nlohmann::ordered_json& store);

// Puts the record into one collection (wrap id -> record). An id already
// bound to other material is refused; the same material merges its target
// statuses, the new record winning per target.
void putRecoveryWrap(nlohmann::ordered_json& collection, const crypto::KeyWrapRecord& record);

void validateRecoveryWrapStore(const nlohmann::ordered_json& store);

// The version-2 document made from a version-1 text (none: the empty store).
nlohmann::ordered_json migrateLegacyRecoveryWrapStore(const std::optional<std::string>& legacyText, const Clock& clock);

}  // namespace qv::keys
