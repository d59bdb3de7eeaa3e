// A change file: a sync container, serialized, encrypted under the folder's
// sync key and written as the file's whole text. Reading it back tells a
// newer container (SyncUpdateRequiredException) from a broken or foreign one,
// and the container version can be peeked without decoding the rows, also in
// the plain and legacy shapes that earlier versions left in folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"
#include "quillvane_schema/sync/sync_data_structure.h"

namespace qv::folder {

// The longest change file read; a longer one is refused unread.
inline constexpr std::size_t kMaxChangeFileBytes = std::size_t{512} << 20;

// Creates the file whole; FileError EEXIST when it exists already, which is
// left as it was.
void saveSyncDataToEncryptedFile(const std::filesystem::path& file, const schema::SyncDataStructure& container,
                                 const StoredSymmetricKey& key);
schema::SyncDataStructure loadSyncDataFromEncryptedFile(const std::filesystem::path& file,
                                                        const StoredSymmetricKey& key);

// The container of a serialized text. A container of another version raises
// SyncUpdateRequiredException when that version is newer than this build's,
// SyncCompatibilityException otherwise.
schema::SyncDataStructure decodeFilesystemSyncData(std::string_view text);

// The version a serialized container carries: its "meta" version, or 2 for
// the legacy {"epochs":[...],"categories":[...]} document. None for anything
// else; never throws.
std::optional<std::int64_t> peekSchemaVersion(std::string_view text);

// The version of a change file's text: first read as a plain container, then,
// with a key, as an encrypted one. Files that do not decrypt give none.
std::optional<std::int64_t> storedFilesystemSyncSchemaVersion(std::string_view fileText,
                                                              const StoredSymmetricKey* key = nullptr);

}  // namespace qv::folder
