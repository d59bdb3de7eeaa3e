#include "quillvane/synchronization/filesystem/folder_key_files.h"

#include <system_error>

#include "base/fs/atomic_file.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/synchronization/filesystem/folder_layout.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_schema/sync/payload_codec.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kCiphertextCodes = 256;

std::string symmetricKey(const std::string& nodeId) { return "symmetric_key-" + nodeId; }
std::string publicKey(const std::string& nodeId) { return "public_key-" + nodeId; }
std::string privateKey(const std::string& nodeId) { return "private_key-" + nodeId; }

bool fileExists(const fs::path& file) {
  std::error_code error;
  return fs::exists(fs::symlink_status(file, error)) || fs::exists(file, error);
}

template <class Operation>
decltype(auto) logged(AppLogger& log, const char* prefix, Operation&& operation) {
  try {
    return operation();
  } catch (const std::exception& error) {
    log.error(std::string(prefix) + error.what());
    throw;
  }
}

void writeKeyFile(const fs::path& dir, const fs::path& file, const std::string& text) {
  fs::create_directories(dir);
  writeFileAtomically(file, text, 0644);
}

}  // namespace

Task<std::optional<StoredSymmetricKey>> getSymmetricKeySecureStorage(SecureStorage& storage, std::string nodeId) {
  std::optional<std::string> json = co_await storage.read(symmetricKey(nodeId));
  if (!json) co_return std::nullopt;
  co_return StoredSymmetricKey::fromJson(*json);
}

Task<void> setSymmetricKeySecureStorage(SecureStorage& storage, std::string nodeId, StoredSymmetricKey key) {
  requireSyncKeyText(key.key);
  co_await storage.write(symmetricKey(nodeId), key.toJson());
}

Task<std::optional<std::string>> getPublicKeySecureStorage(SecureStorage& storage, std::string nodeId) {
  co_return co_await storage.read(publicKey(nodeId));
}

Task<void> setPublicKeySecureStorage(SecureStorage& storage, std::string nodeId, std::string pem) {
  co_await storage.write(publicKey(nodeId), std::move(pem));
}

Task<std::optional<std::string>> getPrivateKeySecureStorage(SecureStorage& storage, std::string nodeId) {
  co_return co_await storage.read(privateKey(nodeId));
}

Task<void> setPrivateKeySecureStorage(SecureStorage& storage, std::string nodeId, std::string pem) {
  co_await storage.write(privateKey(nodeId), std::move(pem));
}

Task<void> clearKeysSecureStorage(SecureStorage& storage, std::string nodeId) {
  co_await storage.remove(symmetricKey(nodeId));
  co_await storage.remove(privateKey(nodeId));
  co_await storage.remove(publicKey(nodeId));
}

fs::path publicKeyFilePath(const fs::path& dir, const std::string& nodeId) { return dir / ("public_key_" + nodeId); }

fs::path symmetricKeyFilePath(const fs::path& dir, const std::string& nodeId) {
  return dir / ("symmetric_key_" + nodeId);
}

std::optional<std::string> getPublicKeyFile(const fs::path& dir, const std::string& nodeId, AppLogger& log) {
  return executeWithSecureBookmark(dir, [&](const fs::path&) -> std::optional<std::string> {
    fs::path file = publicKeyFilePath(dir, nodeId);
    if (!fileExists(file)) return std::nullopt;
    return logged(log, "Error reading public key: ", [&] { return readRegularFile(file, kMaxKeyFileBytes); });
  });
}

void setPublicKeyFile(const fs::path& dir, const std::string& nodeId, const std::string& pem, AppLogger& log) {
  executeWithSecureBookmark(dir, [&](const fs::path&) {
    logged(log, "Error writing public key: ", [&] { writeKeyFile(dir, publicKeyFilePath(dir, nodeId), pem); });
  });
}

std::optional<StoredSymmetricKey> getSymmetricKeyFile(const fs::path& dir, const std::string& nodeId,
                                                      AppLogger& log) {
  return executeWithSecureBookmark(dir, [&](const fs::path&) -> std::optional<StoredSymmetricKey> {
    fs::path file = symmetricKeyFilePath(dir, nodeId);
    if (!fileExists(file)) return std::nullopt;
    return logged(log, "Error reading symmetric key: ", [&] {
      std::string text = readRegularFile(file, kMaxKeyFileBytes);
      std::size_t newline = text.find('\n');
      if (newline == std::string::npos) throw schema::SyncEncryptionException("Key file has no ciphertext");
      StoredSymmetricKey key;
      key.timestamp = parseKeyTimestamp(std::string_view(text).substr(0, newline));
      key.key = utf8ToCodes(std::string_view(text).substr(newline + 1));
      if (key.key.size() != kCiphertextCodes) {
        throw schema::SyncEncryptionException("Key file ciphertext must be 256 codes, not " +
                                              std::to_string(key.key.size()));
      }
      return key;
    });
  });
}

void setSymmetricKeyFile(const fs::path& dir, const std::string& nodeId, const StoredSymmetricKey& key,
                         AppLogger& log) {
  executeWithSecureBookmark(dir, [&](const fs::path&) {
    logged(log, "Error writing symmetric key: ", [&] {
      writeKeyFile(dir, symmetricKeyFilePath(dir, nodeId), std::to_string(key.timestamp) + "\n" + codesToUtf8(key.key));
    });
  });
}

std::string codesToUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto code = static_cast<unsigned char>(c);
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return text;
}

std::string utf8ToCodes(std::string_view text) {
  try {
    schema::requireUtf8(text);
  } catch (const std::exception& error) {
    throw schema::SyncEncryptionException(std::string("Key file ciphertext is not UTF-8: ") + error.what());
  }
  std::string codes;
  codes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      codes.push_back(static_cast<char>(lead));
    } else if (lead == 0xC2 || lead == 0xC3) {
      codes.push_back(static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F)));
    } else {
      throw schema::SyncEncryptionException("Key file ciphertext holds a code above 255");
    }
  }
  return codes;
}

}  // namespace qv::folder
