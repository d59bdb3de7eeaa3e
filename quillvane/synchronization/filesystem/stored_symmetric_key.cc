#include "quillvane/synchronization/filesystem/stored_symmetric_key.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "quillvane/synchronization/filesystem/folder_cipher.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/random_source.h"
#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv::folder {
namespace {

constexpr std::size_t kKeyTextLength = 44;
constexpr std::size_t kSyncKeyBytes = 32;

}  // namespace

void requireSyncKeyText(std::string_view key) {
  if (key.size() != kKeyTextLength || key.back() != '=') {
    throw schema::SyncEncryptionException("Sync key must be 44 characters of padded base64url");
  }
  crypto::Bytes bytes;
  try {
    bytes = crypto::base64UrlDecode(key);
  } catch (const std::exception& error) {
    throw schema::SyncEncryptionException(std::string("Sync key is not base64url: ") + error.what());
  }
  bool ok = bytes.size() == kSyncKeyBytes;
  crypto::secureZero(bytes.data(), bytes.size());
  if (!ok) throw schema::SyncEncryptionException("Sync key must decode to 32 bytes");
}

std::int64_t parseKeyTimestamp(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) {
    throw schema::SyncEncryptionException("Key timestamp is not a decimal integer");
  }
  return value;
}

std::string StoredSymmetricKey::toJson() const {
  nlohmann::ordered_json json;
  json["timestamp"] = timestamp;
  json["key"] = key;
  return json.dump();
}

StoredSymmetricKey StoredSymmetricKey::fromJson(std::string_view text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("timestamp") || !json.contains("key") || !json["key"].is_string()) {
    throw schema::SyncEncryptionException("Stored sync key is malformed");
  }
  StoredSymmetricKey stored;
  const nlohmann::json& timestamp = json["timestamp"];
  if (timestamp.is_number_integer()) {
    stored.timestamp = timestamp.get<std::int64_t>();
  } else if (timestamp.is_string()) {
    stored.timestamp = parseKeyTimestamp(timestamp.get<std::string>());
  } else {
    throw schema::SyncEncryptionException("Stored sync key is malformed");
  }
  stored.key = json["key"].get<std::string>();
  requireSyncKeyText(stored.key);
  return stored;
}

StoredSymmetricKey generateSymmetricKey(std::int64_t nowMillis) {
  crypto::SecretKey bytes = crypto::SecureRandom::instance().nextKey(kSyncKeyBytes);
  return StoredSymmetricKey{nowMillis, base64UrlPadded(bytes.bytes())};
}

}  // namespace qv::folder
