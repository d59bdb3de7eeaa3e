// A key manager over in-memory secure storage (seen through the profile's
// scoped view, so only declared keys are accepted), with its trace lines
// recorded and an access token naming the account.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_test_access.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/utils/app_logger.h"
#include "quillvane_crypto/base64url.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::keys::test {

class LinesSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  bool contains(std::string_view part) const {
    for (const std::string& line : lines) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// Every call waits one loop turn first, as a keyring round trip does, so
// concurrent operations really interleave between their reads and writes.
class RoundTripSecureStorage final : public SecureStorage {
 public:
  explicit RoundTripSecureStorage(std::shared_ptr<SecureStorage> inner) : inner_(std::move(inner)) {}

  Task<std::optional<std::string>> read(std::string key) override {
    co_await sleepFor(Duration(0));
    co_return co_await inner_->read(std::move(key));
  }
  Task<void> write(std::string key, std::string value) override {
    co_await sleepFor(Duration(0));
    co_await inner_->write(std::move(key), std::move(value));
  }
  Task<void> remove(std::string key) override {
    co_await sleepFor(Duration(0));
    co_await inner_->remove(std::move(key));
  }
  Task<std::map<std::string, std::string>> readAll() override {
    co_await sleepFor(Duration(0));
    co_return co_await inner_->readAll();
  }

 private:
  std::shared_ptr<SecureStorage> inner_;
};

// "header.payload.signature" with the given claims; the signature is never
// checked by the key manager.
inline std::string accessTokenWithClaims(const nlohmann::ordered_json& claims) {
  return "eyJhbGciOiJIUzI1NiJ9." + crypto::b64UrlNoPad(crypto::asBytes(claims.dump())) + ".c2ln";
}

class KeyManagerWorld {
 public:
  static constexpr char kProfileId[] = "p_6d1f0a52-9c4e-4b8a-9f3e-2a7c5b8d1e40";

  explicit KeyManagerWorld(EpochKeyManagerOptions options = {},
                           std::shared_ptr<SecureStorage> device = std::make_shared<RoundTripSecureStorage>(
                               std::make_shared<qv::test::InMemorySecureStorage>()),
                           const std::string& profileId = kProfileId)
      : device_(std::move(device)),
        storage_(std::make_shared<ProfileScopedSecureStorage>(profileId, device_)),
        options_(std::move(options)) {}

  // A manager as a new session would build it, over the same storage.
  std::unique_ptr<EpochKeyManager> newManager() {
    return std::make_unique<EpochKeyManager>(storage_, logger_, options_);
  }
  std::unique_ptr<EpochKeyManager> newManager(crypto::RandomSource& random, const Clock& clock) {
    return std::make_unique<EpochKeyManager>(storage_, logger_, options_, random, clock);
  }

  void signIn(const std::string& userId) {
    runTask(storage_->write("access_token", accessTokenWithClaims({{"sub", userId}})));
  }
  std::optional<std::string> stored(const std::string& key) { return runTask(storage_->read(key)); }
  void store(const std::string& key, const std::string& value) { runTask(storage_->write(key, value)); }
  nlohmann::ordered_json document(const std::string& key) {
    const std::optional<std::string> text = stored(key);
    return text ? nlohmann::ordered_json::parse(*text) : nlohmann::ordered_json();
  }

  SecureStorage& storage() { return *storage_; }
  const ProfileScopedSecureStorage& scoped() const { return *storage_; }
  const LinesSink& log() const { return *sink_; }

 private:
  std::shared_ptr<SecureStorage> device_;
  std::shared_ptr<ProfileScopedSecureStorage> storage_;
  EpochKeyManagerOptions options_;
  std::shared_ptr<LinesSink> sink_ = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
};

}  // namespace qv::keys::test
