// Where the folder's key material is kept: the sync key and this node's RSA
// pair in the profile's secure storage ("symmetric_key-", "private_key-",
// "public_key-" followed by the node id), and in each node directory the
// node's public key "public_key_<id>" and the sync key encrypted to it
// "symmetric_key_<id>" (the timestamp in decimal, "\n", then the 256 RSA
// bytes, each written as the character of that code, in UTF-8). Files are
// replaced through a dot-named sibling, so a peer never reads half a key.
// What comes out of the folder is checked before anything uses it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"

namespace qv {
class AppLogger;
class SecureStorage;
}  // namespace qv

namespace qv::folder {

Task<std::optional<StoredSymmetricKey>> getSymmetricKeySecureStorage(SecureStorage& storage, std::string nodeId);
Task<void> setSymmetricKeySecureStorage(SecureStorage& storage, std::string nodeId, StoredSymmetricKey key);
Task<std::optional<std::string>> getPublicKeySecureStorage(SecureStorage& storage, std::string nodeId);
Task<void> setPublicKeySecureStorage(SecureStorage& storage, std::string nodeId, std::string pem);
Task<std::optional<std::string>> getPrivateKeySecureStorage(SecureStorage& storage, std::string nodeId);
Task<void> setPrivateKeySecureStorage(SecureStorage& storage, std::string nodeId, std::string pem);
// Sync key first, then the private key, then the public key.
Task<void> clearKeysSecureStorage(SecureStorage& storage, std::string nodeId);

// The longest key file or public key file read.
inline constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

std::filesystem::path publicKeyFilePath(const std::filesystem::path& dir, const std::string& nodeId);
std::filesystem::path symmetricKeyFilePath(const std::filesystem::path& dir, const std::string& nodeId);

// None when the file does not exist. Failures are logged ("Error reading
// public key: ", "Error writing public key: " and the error) and thrown.
std::optional<std::string> getPublicKeyFile(const std::filesystem::path& dir, const std::string& nodeId,
                                            AppLogger& log);
void setPublicKeyFile(const std::filesystem::path& dir, const std::string& nodeId, const std::string& pem,
                      AppLogger& log);

// A key file's content: its key member holds the 256 ciphertext bytes.
// Reading checks the timestamp (a decimal integer) and the ciphertext (256
// codes of 0-255 in UTF-8); anything else is a SyncEncryptionException.
// Failures are logged ("Error reading symmetric key: ", "Error writing
// symmetric key: " and the error) and thrown.
std::optional<StoredSymmetricKey> getSymmetricKeyFile(const std::filesystem::path& dir, const std::string& nodeId,
                                                      AppLogger& log);
void setSymmetricKeyFile(const std::filesystem::path& dir, const std::string& nodeId, const StoredSymmetricKey& key,
                         AppLogger& log);

// Bytes as characters of their codes, in UTF-8, and back; the reverse
// throws SyncEncryptionException for text that is not UTF-8 or holds a code
// above 255.
std::string codesToUtf8(std::string_view bytes);
std::string utf8ToCodes(std::string_view text);

}  // namespace qv::folder
