// The documents of the desktop-state backup and their JSON forms: a file
// entry, the payload (a profile's files, secure-storage entries and
// preferences) and the encrypted envelope around it. Writers emit the members
// in their fixed order; readers fail on the first member that does not fit.
// A file entry's relative path is always a plain relative path inside its
// directory: no leading "/", no empty, "." or ".." segment.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane_crypto/bytes.h"

namespace qv::backup {

using OrderedJson = nlohmann::ordered_json;

// Text whose heap memory is overwritten when it is released: the backup's
// secure-storage entries and its plaintext.
using SecretText = std::basic_string<char, std::char_traits<char>, crypto::ZeroingAllocator<char>>;
// The map's nodes are zeroed too, which covers texts short enough to live
// inside them.
using SecretTextMap =
    std::map<SecretText, SecretText, std::less<>, crypto::ZeroingAllocator<std::pair<const SecretText, SecretText>>>;

inline constexpr char kBackupFormat[] = "quillvane-desktop-state-backup";
inline constexpr std::int64_t kBackupVersion = 2;
inline constexpr std::int64_t kBackupPayloadVersion = 2;
inline constexpr char kBackupCipher[] = "aes-256-gcm";
inline constexpr char kBackupKdf[] = "pbkdf2-hmac-sha256";
inline constexpr std::int64_t kBackupIterations = 310000;

// Whether `path` names a file inside its directory ("a/b.txt", "..hidden").
bool isSafeRelativePath(std::string_view path);

struct BackupFileEntry {
  std::string relativePath;  // "/"-separated
  std::string bytesBase64;   // standard base64 with padding
  std::string modifiedAtUtc;

  OrderedJson toJson() const;
  // Throws BackupFormatError (also for an unsafe relative path) or BackupTypeError.
  static BackupFileEntry fromJson(const OrderedJson& json);
};

struct DesktopStateBackupPayload {
  std::int64_t version = kBackupPayloadVersion;
  std::string createdAtUtc;
  std::string profileId;
  std::string appLocalDir;
  std::vector<BackupFileEntry> files;
  SecretTextMap secureStorage;
  OrderedJson preferences = OrderedJson::object();
  std::optional<std::string> syncRootPath;
  std::vector<BackupFileEntry> syncFiles;
  std::vector<std::string> notes;

  OrderedJson toJson() const;
  // Throws BackupFormatError or BackupTypeError for the first member that
  // does not fit; the writer applies the same checks before it seals.
  static DesktopStateBackupPayload fromJson(const OrderedJson& json);
};

struct EncryptedDesktopStateBackup {
  std::string format = kBackupFormat;
  std::int64_t version = kBackupVersion;
  std::string createdAtUtc;
  std::string cipher = kBackupCipher;
  std::string kdf = kBackupKdf;
  std::int64_t iterations = kBackupIterations;
  std::string saltBase64;
  std::string nonceBase64;
  std::string macBase64;
  std::string ciphertextBase64;

  OrderedJson toJson() const;
  static EncryptedDesktopStateBackup fromJson(const OrderedJson& json);
};

}  // namespace qv::backup
