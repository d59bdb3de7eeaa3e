// Test-only: the session's real autotracking coordinator over a profile's
// real preference file in a temp directory, attached to one profile, with the
// privacy rules page's view of it, the stored policy read back from the file,
// and the optional web-address calls pointed at the fake host-integration
// service of a GNOME Wayland session.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/env/environment.h"
#include "quillvane/screens/integrations/coordinator_autotracking_privacy_rules.h"
#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "testing/fakes/host_integration/fake_host_integration_service.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_linux_host_integration/linux_host_integration_loopback_client.h"

namespace qv::autotracking::test {

class RecordingLogSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view message) override { lines.emplace_back(message); }
  std::vector<std::string> lines;
};

class PrivacyScreenWorld {
 public:
  using Store = SharedPreferencesAutotrackingEnablementStore;

  PrivacyScreenWorld() {
    std::filesystem::create_directories(dir.file("prefs"));
    preferences = std::make_shared<PreferenceStore>(preferencesFile());
    auto store = std::make_shared<Store>([this] { return preferences; });
    auto log = logger;
    // No desktop in the factory's environment: capture never starts here.
    coordinator = std::make_shared<AutotrackingProfileRuntimeCoordinator>(
        store, store, [] { return QuillvaneAutotrackingPresetConfiguration::defaults(); },
        std::make_shared<DefaultAutotrackingRuntimeFactory>(std::make_shared<FakeEnvironment>()),
        SystemClock::instance(), [log] { return log; });
    useDesktop("x11", "GNOME");
    runTask(coordinator->switchProfile("p1", dir.file("profiles") / "p1"));
  }

  std::shared_ptr<AutotrackingPrivacyRulesCoordinator> rules() {
    return std::make_shared<CoordinatorAutotrackingPrivacyRules>(coordinator);
  }

  std::filesystem::path preferencesFile() const { return dir.file("prefs") / "shared_preferences.json"; }

  // The policy as the profile's preference file holds it now.
  nlohmann::json storedPolicy() const {
    PreferenceStore stored(preferencesFile());
    auto text = stored.getString(Store::kPrivacyPolicyKey);
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
  }

  void savePolicy(std::vector<AutotrackingPrivacyRule> rules) {
    runTask(coordinator->updatePrivacyPolicy(coordinator->privacyPolicy().value()->copyWith(std::move(rules))));
  }

  // The web-address calls of a session of this type and desktop, through the
  // real loopback client to the fake service (started by startService).
  void useDesktop(std::string type, std::string desktop) {
    session = std::make_shared<FakeEnvironment>(
        std::map<std::string, std::string, std::less<>>{{"XDG_SESSION_TYPE", std::move(type)},
                                           {"XDG_CURRENT_DESKTOP", std::move(desktop)}});
    auto environment = session;
    auto connector = [this] {
      tracking::LinuxHostIntegrationLoopbackClientOptions options;
      options.port = service ? service->port() : 1;
      options.environment = &clientEnvironment;
      return loopbackHostIntegrationConnector(options);
    };
    AutotrackingOptionalUrlOperations operations;
    operations.readStatus = [environment, connector] {
      return QuillvaneAutotracking::readOptionalUrlStatus(*environment, connector());
    };
    operations.enable = [environment, connector] {
      return QuillvaneAutotracking::enableOptionalUrlTracking(*environment, connector());
    };
    operations.disable = [environment, connector] {
      return QuillvaneAutotracking::disableOptionalUrlTracking(*environment, connector());
    };
    coordinator->setOptionalUrlOperations(std::move(operations));
  }

  void startService(qv::testing::FakeHostIntegrationScript script) {
    service = std::make_unique<qv::testing::FakeHostIntegrationService>(token, std::move(script));
  }

  qv::test::TempDir dir;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<RecordingLogSink> sink = std::make_shared<RecordingLogSink>();
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator;
  std::shared_ptr<FakeEnvironment> session;
  std::filesystem::path token = dir.file("auth-token");
  FakeEnvironment clientEnvironment{{{"QUILLVANE_HOST_INTEGRATION_TOKEN_FILE", token.string()}}};
  std::unique_ptr<qv::testing::FakeHostIntegrationService> service;
};

}  // namespace qv::autotracking::test
