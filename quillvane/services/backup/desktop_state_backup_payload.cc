#include "quillvane/services/backup/desktop_state_backup_payload.h"

#include "base/time/iso8601.h"
#include "quillvane/services/backup/backup_errors.h"

namespace qv::backup {
namespace {

const OrderedJson& member(const OrderedJson& json, const char* name) {
  static const OrderedJson kNull;
  auto it = json.find(name);
  return it == json.end() ? kNull : *it;
}

std::string requireText(const OrderedJson& json, const char* name) {
  const OrderedJson& value = member(json, name);
  if (!value.is_string()) throw BackupTypeError(std::string("Backup member \"") + name + "\" must be text");
  return value.get<std::string>();
}

std::int64_t requireInteger(const OrderedJson& json, const char* name) {
  const OrderedJson& value = member(json, name);
  if (!value.is_number_integer()) throw BackupTypeError(std::string("Backup member \"") + name + "\" must be an integer");
  return value.get<std::int64_t>();
}

std::string requireDateTime(const OrderedJson& json, const char* name) {
  std::string text = requireText(json, name);
  try {
    parseIso8601(text, TimeZone::utc());
  } catch (const InvalidTimestampError&) {
    throw BackupFormatError(std::string("Backup member \"") + name + "\" must be a date and time: " + text);
  }
  return text;
}

std::string valueText(const OrderedJson& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::vector<BackupFileEntry> readEntries(const OrderedJson& list) {
  std::vector<BackupFileEntry> entries;
  for (const OrderedJson& element : list) {
    if (!element.is_object()) throw BackupTypeError("Backup file entry must be an object");
    entries.push_back(BackupFileEntry::fromJson(element));
  }
  return entries;
}

OrderedJson writeEntries(const std::vector<BackupFileEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const BackupFileEntry& entry : entries) list.push_back(entry.toJson());
  return list;
}

}  // namespace

bool isSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

OrderedJson BackupFileEntry::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["relative_path"] = relativePath;
  json["bytes_base64"] = bytesBase64;
  json["modified_at_utc"] = modifiedAtUtc;
  return json;
}

BackupFileEntry BackupFileEntry::fromJson(const OrderedJson& json) {
  BackupFileEntry entry;
  entry.relativePath = requireText(json, "relative_path");
  if (!isSafeRelativePath(entry.relativePath)) {
    throw BackupFormatError("Backup file entry leaves its directory: " + entry.relativePath);
  }
  entry.bytesBase64 = requireText(json, "bytes_base64");
  entry.modifiedAtUtc = requireDateTime(json, "modified_at_utc");
  return entry;
}

OrderedJson DesktopStateBackupPayload::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["version"] = version;
  json["created_at_utc"] = createdAtUtc;
  json["profile_id"] = profileId;
  json["app_local_dir"] = appLocalDir;
  json["files"] = writeEntries(files);
  OrderedJson secure = OrderedJson::object();
  for (const auto& [key, value] : secureStorage) secure[std::string(key)] = std::string(value);
  json["secure_storage"] = std::move(secure);
  // As it is: a preferences value that is no object fails the writer's check
  // instead of becoming {}.
  json["preferences"] = preferences;
  json["sync_root_path"] = syncRootPath ? OrderedJson(*syncRootPath) : OrderedJson(nullptr);
  json["sync_files"] = writeEntries(syncFiles);
  json["notes"] = notes;
  return json;
}

DesktopStateBackupPayload DesktopStateBackupPayload::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw BackupFormatError("Backup payload must be a JSON object");
  const OrderedJson& versionValue = member(json, "version");
  if (!versionValue.is_number_integer() || versionValue.get<std::int64_t>() != kBackupPayloadVersion) {
    throw BackupFormatError("Unsupported backup payload version: " + valueText(versionValue));
  }
  const OrderedJson& profile = member(json, "profile_id");
  const bool blank = !profile.is_string() ||
                     profile.get<std::string>().find_first_not_of(" \t\r\n\f\v") == std::string::npos;
  if (blank) throw BackupFormatError("Backup payload is missing profile id");
  if (!member(json, "files").is_array()) throw BackupFormatError("Backup payload is missing files");
  if (!member(json, "secure_storage").is_object()) throw BackupFormatError("Backup payload is missing secure storage");
  if (!member(json, "preferences").is_object()) throw BackupFormatError("Backup payload is missing preferences");
  if (!member(json, "sync_files").is_array()) throw BackupFormatError("Backup payload is missing sync files");

  DesktopStateBackupPayload payload;
  payload.version = kBackupPayloadVersion;
  payload.profileId = profile.get<std::string>();
  payload.createdAtUtc = requireDateTime(json, "created_at_utc");
  payload.appLocalDir = requireText(json, "app_local_dir");
  payload.files = readEntries(member(json, "files"));
  for (const auto& [key, value] : member(json, "secure_storage").items()) {
    if (!value.is_string()) throw BackupFormatError("Backup secure storage must contain string keys and string values");
    const std::string& text = value.get_ref<const std::string&>();
    payload.secureStorage.insert_or_assign(SecretText(key.begin(), key.end()), SecretText(text.begin(), text.end()));
  }
  payload.preferences = member(json, "preferences");
  const OrderedJson& syncRoot = member(json, "sync_root_path");
  if (syncRoot.is_string()) {
    payload.syncRootPath = syncRoot.get<std::string>();
  } else if (!syncRoot.is_null()) {
    throw BackupTypeError("Backup member \"sync_root_path\" must be text or null");
  }
  payload.syncFiles = readEntries(member(json, "sync_files"));
  const OrderedJson& notes = member(json, "notes");
  if (notes.is_array()) {
    for (const OrderedJson& note : notes) payload.notes.push_back(valueText(note));
  } else if (!notes.is_null()) {
    throw BackupTypeError("Backup member \"notes\" must be a list");
  }
  return payload;
}

OrderedJson EncryptedDesktopStateBackup::toJson() const {
  OrderedJson json = OrderedJson::object();
  json["format"] = format;
  json["version"] = version;
  json["created_at_utc"] = createdAtUtc;
  json["cipher"] = cipher;
  json["kdf"] = kdf;
  json["iterations"] = iterations;
  json["salt_base64"] = saltBase64;
  json["nonce_base64"] = nonceBase64;
  json["mac_base64"] = macBase64;
  json["ciphertext_base64"] = ciphertextBase64;
  return json;
}

EncryptedDesktopStateBackup EncryptedDesktopStateBackup::fromJson(const OrderedJson& json) {
  if (!json.is_object()) throw BackupFormatError("Not a Quillvane desktop-state backup");
  const OrderedJson& formatValue = member(json, "format");
  if (!formatValue.is_string() || formatValue.get<std::string>() != kBackupFormat) {
    throw BackupFormatError("Not a Quillvane desktop-state backup");
  }
  const OrderedJson& versionValue = member(json, "version");
  if (!versionValue.is_number_integer() || versionValue.get<std::int64_t>() != kBackupVersion) {
    throw BackupFormatError("Unsupported backup version: " + valueText(versionValue));
  }
  EncryptedDesktopStateBackup envelope;
  envelope.createdAtUtc = requireDateTime(json, "created_at_utc");
  envelope.kdf = requireText(json, "kdf");
  envelope.iterations = requireInteger(json, "iterations");
  envelope.saltBase64 = requireText(json, "salt_base64");
  envelope.nonceBase64 = requireText(json, "nonce_base64");
  envelope.macBase64 = requireText(json, "mac_base64");
  envelope.ciphertextBase64 = requireText(json, "ciphertext_base64");
  if (const OrderedJson& cipher = member(json, "cipher"); cipher.is_string()) envelope.cipher = cipher.get<std::string>();
  return envelope;
}

}  // namespace qv::backup
