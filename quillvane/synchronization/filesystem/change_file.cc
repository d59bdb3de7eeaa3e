#include "quillvane/synchronization/filesystem/change_file.h"

#include <nlohmann/json.hpp>

#include "base/fs/atomic_file.h"
#include "quillvane/synchronization/filesystem/folder_cipher.h"
#include "quillvane/synchronization/sync_update_required.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder {
namespace {

using Json = nlohmann::json;

bool isLegacyColumns(const Json& row) {
  for (const char* name : {"id", "hlc", "node_id", "modified"}) {
    auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return false;
  }
  auto deleted = row.find("is_deleted");
  return deleted != row.end() && deleted->is_number_integer() && (*deleted == 0 || *deleted == 1);
}

bool isStringOrNull(const Json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && (it->is_string() || it->is_null());
}

bool isLegacyEpoch(const Json& row) {
  if (!row.is_object() || row.size() != 10 || !isLegacyColumns(row)) return false;
  auto start = row.find("start");
  auto end = row.find("end");
  auto title = row.find("title");
  return start != row.end() && start->is_number_integer() && end != row.end() &&
         (end->is_number_integer() || end->is_null()) && title != row.end() && title->is_string() &&
         isStringOrNull(row, "body") && isStringOrNull(row, "category");
}

bool isLegacyCategory(const Json& row) {
  if (!row.is_object() || row.size() != 6 || !isLegacyColumns(row)) return false;
  auto description = row.find("description");
  return description != row.end() && description->is_string();
}

template <class Predicate>
bool allOf(const Json& array, Predicate predicate) {
  for (const Json& element : array) {
    if (!predicate(element)) return false;
  }
  return true;
}

std::optional<std::int64_t> versionOf(const Json& document) {
  if (!document.is_object()) return std::nullopt;
  auto meta = document.find("meta");
  if (meta != document.end() && meta->is_object()) {
    auto version = meta->find("version");
    if (version != meta->end() && version->is_number_integer()) return version->get<std::int64_t>();
  }
  auto epochs = document.find("epochs");
  auto categories = document.find("categories");
  if (document.size() == 2 && epochs != document.end() && categories != document.end() && epochs->is_array() &&
      categories->is_array() && allOf(*epochs, isLegacyEpoch) && allOf(*categories, isLegacyCategory)) {
    return 2;
  }
  return std::nullopt;
}

}  // namespace

void saveSyncDataToEncryptedFile(const std::filesystem::path& file, const schema::SyncDataStructure& container,
                                 const StoredSymmetricKey& key) {
  std::string text = encryptSymmetric(key.key, container.toSerializedString());
  // A dot-named sibling until complete, so a peer never lists a half-written
  // file; renamed only where nothing is, so a change file stays write-once.
  writeFileAtomicallyNoReplace(file, text);
}

schema::SyncDataStructure loadSyncDataFromEncryptedFile(const std::filesystem::path& file,
                                                        const StoredSymmetricKey& key) {
  std::string text = readRegularFile(file, kMaxChangeFileBytes);
  return decodeFilesystemSyncData(decryptSymmetric(key.key, text));
}

schema::SyncDataStructure decodeFilesystemSyncData(std::string_view text) {
  try {
    return schema::SyncDataStructure::fromSerializedString(text);
  } catch (const schema::SyncCompatibilityException&) {
    std::optional<SyncUpdateRequiredException> required =
        syncUpdateRequiredFor(peekSchemaVersion(text), SyncEventSource::filesystem);
    if (required) throw *required;
    throw;
  }
}

std::optional<std::int64_t> peekSchemaVersion(std::string_view text) {
  try {
    Json document = Json::parse(schema::decompressJsonString(text), nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return versionOf(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> storedFilesystemSyncSchemaVersion(std::string_view fileText, const StoredSymmetricKey* key) {
  std::optional<std::int64_t> plain = peekSchemaVersion(fileText);
  if (plain || key == nullptr) return plain;
  try {
    return peekSchemaVersion(decryptSymmetric(key->key, fileText));
  } catch (const schema::SyncDataFormatException&) {
    return std::nullopt;
  } catch (const schema::SyncEncryptionException&) {
    return std::nullopt;
  }
}

}  // namespace qv::folder
