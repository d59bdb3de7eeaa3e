// A fresh process for the session container's tests: an empty data root in a
// temporary directory, an in-memory device keyring, a virtual clock and a
// scripted account service. Runs tasks on virtual time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/di/di.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"
#include "quillvane_crypto/base64url.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::test {

inline constexpr std::int64_t kWorldNowSeconds = 1'800'000'000;
// https: the start-up sends a refresh token only where the backend client would.
inline constexpr char kAccountBaseUrl[] = "https://account.test";
inline constexpr char kPortalBaseUrl[] = "https://portal.test";

class DiTestWorld {
 public:
  // What the scripted account service answers; none leaves the request
  // hanging (until the caller's time limit).
  using Responder = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

  DiTestWorld() {
    Di::resetForTesting();
    installDeviceSecureStorage(device_);
    auto& clock = scheduler_.clock();
    clock.setOffset(clock.offset() + (Instant::fromSeconds(kWorldNowSeconds) - clock.now()));
    DiHost host;
    host.loadConfiguration = [this]() { return loadConfiguration(this); };
    host.httpSend = [this](HttpRequest request) { return answer(this, std::move(request)); };
    host.clock = &scheduler_.clock();
    // The start-up authority gate has tests of its own; here a signed-in
    // session's authority is in order.
    host.authorityLifecycle = [] {
      auto lifecycle = std::make_shared<testing::FakeAuthorityLifecycle>(PersonalAuthorityState::notRequired);
      lifecycle->finishedRun = true;
      return lifecycle;
    };
    Di::installHost(std::move(host));
  }
  ~DiTestWorld() {
    Di::resetForTesting();
    Di::installHost({});
  }

  template <class T>
  T run(Task<T> task) {
    return runTaskVirtual(scheduler_, std::move(task));
  }

  const std::filesystem::path& dataRoot() const { return root_.path(); }
  test::InMemorySecureStorage& device() { return *device_; }
  std::shared_ptr<test::InMemorySecureStorage> deviceStore() { return device_; }
  VirtualScheduler& scheduler() { return scheduler_; }
  Instant now() { return scheduler_.clock().now(); }

  AppConfig deviceConfiguration() const {
    AppConfigValues values;
    values.appLocalDir = root_.path();
    values.dbFilePath = root_.path() / "quillvane.sqlite";
    values.metaDbFilePath = root_.path() / "quillvane_meta.sqlite";
    values.logFilePath = root_.path() / "quillvane.log";
    values.backendAccountBaseUrl = kAccountBaseUrl;
    values.backendPortalBaseUrl = kPortalBaseUrl;
    return AppConfig(std::move(values));
  }

  // Fails every later configuration read with `error` until cleared.
  void failConfigurationWith(std::exception_ptr error) { configuration_failure_ = std::move(error); }
  // Every configuration read first waits this long.
  void delayConfiguration(Duration delay) { configuration_delay_ = delay; }

  void respondWith(Responder responder) { responder_ = std::move(responder); }
  const std::vector<HttpRequest>& requests() const { return requests_; }

  // Registry and profile helpers over the device keyring.
  ProfileManager profiles() { return ProfileManager(device_); }
  std::string mappedProfile(const std::string& principal, bool withDirectory = true) {
    const std::string id = run(profiles().resolveOrCreateProfileId(principal));
    if (withDirectory) makeDirectory(id);
    return id;
  }
  void makeDirectory(const std::string& profileId) {
    std::filesystem::create_directories(ProfilePathResolver(root_.path()).profileDirectory(profileId));
  }
  std::shared_ptr<ProfileScopedSecureStorage> storageOf(const std::string& profileId) {
    return std::make_shared<ProfileScopedSecureStorage>(profileId, device_);
  }
  void storeTokens(const std::string& profileId, const std::optional<std::string>& access,
                   const std::optional<std::string>& refresh) {
    auto storage = storageOf(profileId);
    if (access) run(storage->write("access_token", *access));
    if (refresh) run(storage->write("refresh_token", *refresh));
  }
  std::optional<std::string> token(const std::string& profileId, const std::string& key) {
    return run(storageOf(profileId)->read(key));
  }
  // A signed-in session of `principal` whose personal access set-up is done
  // (a UMK held here and the completion marker), then signed out again: the
  // next sign-in's runtime passes the start-up admission.
  void completePersonalAccessSetup(const std::string& principal) {
    run(Di::activateAfterAuthentication(validToken(principal), std::string("r1")));
    auto keys = Di::find<keys::EpochKeyManager>();
    run(keys->ensureUmk());
    run(keys->markPersonalAccessSetupCompleted());
    run(Di::detachActiveProfile());
  }
  std::string validToken(const std::string& principal) const {
    return FakeBackend::mintAccessToken(principal, kWorldNowSeconds + 3600);
  }
  std::string expiredToken(const std::string& principal) const {
    return FakeBackend::mintAccessToken(principal, kWorldNowSeconds - 60);
  }

 private:
  static Task<AppConfig> loadConfiguration(DiTestWorld* world) {
    if (world->configuration_delay_.count() > 0) co_await sleepFor(world->configuration_delay_);
    if (world->configuration_failure_) std::rethrow_exception(world->configuration_failure_);
    co_return world->deviceConfiguration();
  }
  // The account never set up Personal data access (unless a responder says
  // otherwise), so a signed-in session's access reconciliation has nothing
  // to reconcile.
  static std::optional<HttpResponse> dataAccessState(const HttpRequest& request) {
    if (request.url != std::string(kPortalBaseUrl) + "/portal/personal-data-access-state/") return std::nullopt;
    const std::string bearer = request.headers.get("Authorization").value_or("");
    const std::size_t first = bearer.find('.');
    const std::size_t second = bearer.find('.', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    const crypto::Bytes claims = crypto::base64UrlNoPadDecode(bearer.substr(first + 1, second - first - 1));
    const auto subject = nlohmann::json::parse(std::string(claims.begin(), claims.end())).value("sub", "");
    const nlohmann::ordered_json body = {{"contract", "personal_data_access_state.v1"},
                                         {"canonical_principal_id", subject},
                                         {"state", "not_set_up"}};
    return HttpResponse{200, {}, body.dump(), ""};
  }
  static Task<HttpResponse> answer(DiTestWorld* world, HttpRequest request) {
    world->requests_.push_back(request);
    std::optional<HttpResponse> response =
        world->responder_ ? world->responder_(request) : std::optional<HttpResponse>(HttpResponse{404, {}, "", ""});
    if (response && response->status == 404) {
      if (std::optional<HttpResponse> state = dataAccessState(request)) response = state;
    }
    if (!response) {
      co_await sleepFor(std::chrono::hours(1));
      throw std::runtime_error("The scripted request was never answered.");
    }
    co_return *response;
  }

  TempDir root_;
  std::shared_ptr<test::InMemorySecureStorage> device_ = std::make_shared<test::InMemorySecureStorage>();
  VirtualScheduler scheduler_;
  std::exception_ptr configuration_failure_;
  Duration configuration_delay_{0};
  Responder responder_;
  std::vector<HttpRequest> requests_;
};

inline HttpResponse jsonResponse(int status, const std::string& body) { return HttpResponse{status, {}, body, ""}; }

}  // namespace qv::test
