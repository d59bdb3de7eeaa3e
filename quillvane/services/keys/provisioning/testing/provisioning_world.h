// A provisioning service over the loopback fake backend (its portal key
// store answering for one account) and a key manager of the same account.
#pragma once

#include <memory>
#include <string>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/signed_in_settings.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::keys::test {

// A UMK wrap and a personal data-key wrap as the portal lists them for `userId`.
inline nlohmann::ordered_json serverUmkWrap(const crypto::KeyWrapRecord& wrap, const std::string& userId) {
  return {{"wrap_id", wrap.wrapId},       {"wrap_type", wrap.wrapType}, {"key_id", wrap.keyId},
          {"ciphertext", wrap.ciphertext}, {"metadata", wrap.metadata},  {"scope", "umk"},
          {"user_id", userId}};
}
inline nlohmann::ordered_json serverDekWrap(const crypto::DekWrapRecord& wrap, const std::string& userId) {
  return {{"dek_id", wrap.dekId},
          {"umk_key_id", wrap.accessKeyId},
          {"ciphertext", wrap.ciphertext},
          {"metadata", wrap.metadata},
          {"user_id", userId}};
}

class ProvisioningWorld {
 public:
  static constexpr char kUser[] = "user-1";

  explicit ProvisioningWorld(KeyManagerWorld& keys) : keys_(keys) {
    backend.enablePortalKeys(kUser);
    runTask(apiStorage_->write("access_token",
                               qv::test::FakeBackend::mintAccessToken(kUser, SystemClock::instance().now().seconds() + 3600)));
    runTask(apiStorage_->write("refresh_token", "r1"));
    api_ = std::make_shared<QuillvaneApiService>(qv::test::signedInApiSettings(backend), apiStorage_, logger,
                                                 sendThrough(std::make_shared<HttpClient>()));
    remote = std::make_shared<KeyWrapRemoteService>(api_, logger);
    keys_.signIn(kUser);
    manager = keys_.newManager();
  }

  // The service over `manager`; `assertNoPendingRecovery` as the hold's check.
  std::shared_ptr<EpochKeyProvisioningService> service(PersonalKeyCheck assertNoPendingRecovery = {}) {
    return std::make_shared<EpochKeyProvisioningService>(remote, manager, logger, std::move(assertNoPendingRecovery));
  }

  qv::test::FakeBackend backend{kUser};
  std::shared_ptr<LinesSink> sink = std::make_shared<LinesSink>();
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::shared_ptr<KeyWrapRemoteService> remote;
  std::shared_ptr<EpochKeyManager> manager;

 private:
  KeyManagerWorld& keys_;
  std::shared_ptr<qv::test::InMemorySecureStorage> apiStorage_ = std::make_shared<qv::test::InMemorySecureStorage>();
  std::shared_ptr<QuillvaneApiService> api_;
};

}  // namespace qv::keys::test
