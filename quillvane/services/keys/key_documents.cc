#include "quillvane/services/keys/key_documents.h"

#include <cstdint>

#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"

namespace qv::keys {

std::shared_ptr<KeyDocuments::Gates> KeyDocuments::gatesFor(const SecureStorage& storage) {
  static std::map<std::string, std::weak_ptr<Gates>> byProfile;
  const auto* scoped = dynamic_cast<const ProfileScopedSecureStorage*>(&storage);
  // A store that is no profile's view is its own profile.
  const std::string profile = scoped ? "profile:" + scoped->profileId()
                                     : "store:" + std::to_string(reinterpret_cast<std::uintptr_t>(&storage));
  std::erase_if(byProfile, [](const auto& entry) { return entry.second.expired(); });
  std::shared_ptr<Gates> gates = byProfile[profile].lock();
  if (!gates) {
    gates = std::make_shared<Gates>();
    byProfile[profile] = gates;
  }
  return gates;
}

KeyDocuments::KeyDocuments(std::shared_ptr<SecureStorage> storage)
    : storage_(std::move(storage)), gates_(gatesFor(*storage_)) {}

Task<SerialGate::Guard> KeyDocuments::lock(const std::string& key) {
  std::unique_ptr<SerialGate>& gate = (*gates_)[key];
  if (!gate) gate = std::make_unique<SerialGate>();
  return gate->acquire();
}

Task<std::optional<std::string>> KeyDocuments::readText(const std::string& key) {
  std::optional<std::string> text = co_await storage_->read(key);
  if (!text || text->empty()) co_return std::nullopt;
  co_return text;
}

Task<std::optional<crypto::SecretText>> KeyDocuments::readSecretText(const std::string& key) {
  std::optional<std::string> text = co_await storage_->read(key);
  if (!text || text->empty()) co_return std::nullopt;
  co_return crypto::SecretText(std::move(*text));
}

nlohmann::ordered_json KeyDocuments::decode(const std::string& key, const std::string& text) {
  nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) throw UnreadableKeyDocumentError(key);
  return document;
}

Task<std::optional<nlohmann::ordered_json>> KeyDocuments::read(const std::string& key) {
  const std::optional<std::string> text = co_await readText(key);
  if (!text) co_return std::nullopt;
  co_return decode(key, *text);
}

Task<nlohmann::ordered_json> KeyDocuments::readOrEmpty(const std::string& key) {
  std::optional<nlohmann::ordered_json> document = co_await read(key);
  co_return document ? std::move(*document) : nlohmann::ordered_json::object();
}

Task<void> KeyDocuments::write(const std::string& key, const nlohmann::ordered_json& document) {
  return storage_->write(key, document.dump());
}

Task<void> KeyDocuments::writeText(const std::string& key, std::string text) {
  return storage_->write(key, std::move(text));
}

Task<void> KeyDocuments::writeSecretText(const std::string& key, const crypto::SecretText& text) {
  std::string copy(text.view());
  std::exception_ptr failure;
  try {
    co_await storage_->write(key, copy);
  } catch (...) {
    failure = std::current_exception();
  }
  crypto::secureZero(copy.data(), copy.size());
  if (failure) std::rethrow_exception(failure);
}

Task<void> KeyDocuments::remove(const std::string& key) { return storage_->remove(key); }

}  // namespace qv::keys
