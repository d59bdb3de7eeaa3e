#include "quillvane/platform/secure_storage_client.h"

#include <utility>

namespace qv::platform {
namespace {

// Built outside the coroutines: GCC 12 rejects braced JSON inside them.
engine::Value keyArguments(std::string key) { return {{"key", std::move(key)}}; }

engine::Value writeArguments(std::string key, std::string value) {
  return {{"key", std::move(key)}, {"value", std::move(value)}};
}

}  // namespace

SecureStorageClient::SecureStorageClient(engine::Messenger& messenger)
    : channel_(messenger, "quillvane/secure_storage") {}

Task<std::optional<std::string>> SecureStorageClient::read(std::string key) {
  engine::Value result = co_await channel_.invoke("read", keyArguments(std::move(key)));
  co_return readResult("read", [&]() -> std::optional<std::string> {
    if (result.is_null()) return std::nullopt;
    return result.get<std::string>();
  });
}

Task<void> SecureStorageClient::write(std::string key, std::string value) {
  co_await channel_.invoke("write", writeArguments(std::move(key), std::move(value)));
}

Task<void> SecureStorageClient::remove(std::string key) {
  co_await channel_.invoke("delete", keyArguments(std::move(key)));
}

Task<std::map<std::string, std::string>> SecureStorageClient::readAll() {
  engine::Value result = co_await channel_.invoke("readAll");
  co_return readResult("readAll", [&] { return result.get<std::map<std::string, std::string>>(); });
}

Task<bool> SecureStorageClient::containsKey(std::string key) {
  engine::Value result = co_await channel_.invoke("containsKey", keyArguments(std::move(key)));
  co_return readResult("containsKey", [&] { return result.get<bool>(); });
}

}  // namespace qv::platform
