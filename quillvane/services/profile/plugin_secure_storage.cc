#include "quillvane/services/profile/plugin_secure_storage.h"

#include <utility>

namespace qv {

Task<std::optional<std::string>> PluginSecureStorage::read(std::string key) { return client_.read(std::move(key)); }

Task<void> PluginSecureStorage::write(std::string key, std::string value) {
  return client_.write(std::move(key), std::move(value));
}

Task<void> PluginSecureStorage::remove(std::string key) { return client_.remove(std::move(key)); }

Task<std::map<std::string, std::string>> PluginSecureStorage::readAll() { return client_.readAll(); }

}  // namespace qv
