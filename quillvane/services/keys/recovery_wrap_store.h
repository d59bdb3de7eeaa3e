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

// "recovery" (an Access Code wrap) or "recovery_password" (an Access
// Password wrap).
bool isRecoveryWrapType(std::string_view wrapType);

// The wrap id a stored ciphertext binds inside its envelope's kek block.
std::optional<std::string> envelopeCryptographicWrapId(std::string_view ciphertext);

Task<nlohmann::ordered_json> readRecoveryWrapStore(KeyDocuments& documents, const Clock& clock);
Task<void> writeRecoveryWrapStore(KeyDocuments& documents, const nlohmann::ordered_json& store);

// Puts the record into one collection (wrap id -> record). An id already
// bound to other material is refused; the same material merges its target
// statuses, the new record winning per target.
void putRecoveryWrap(nlohmann::ordered_json& collection, const crypto::KeyWrapRecord& record);

// Sets one target's status in a stored record, and its backend row id when
// one is given.
void setRecoveryWrapTargetStatus(nlohmann::ordered_json& record, const std::string& target,
                                 const crypto::AccessMethodTargetStatus& status,
                                 const std::optional<std::string>& apiRowId);

void validateRecoveryWrapStore(const nlohmann::ordered_json& store);

// The version-2 document made from a version-1 text (none: the empty store).
nlohmann::ordered_json migrateLegacyRecoveryWrapStore(const std::optional<std::string>& legacyText, const Clock& clock);

}  // namespace qv::keys
