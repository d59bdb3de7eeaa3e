// A Jira world for tests: the Atlassian stand-in on loopback, the profile's
// token entries in the real keyring (the secure-storage plugin on the
// private session bus), live preferences and a Jira folder in a temporary
// directory, a session log at trace level, and a scripted in-process browser
// that acts over real loopback HTTP as a browser would. It installs itself
// as the wrapper's host and attaches a Jira session; the end detaches it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/detach.h"
#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/http/http_client.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/integrations/atlassian/jira_integration_api_wrapper.h"
#include "quillvane/services/profile/plugin_secure_storage.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/testing/secure_storage_plugin_loader.h"
#include "testing/fakes/fake_atlassian.h"
#include "testing/fakes/temp_dir.h"

namespace qv::jira::test {

using qv::test::freeLoopbackPort;

// The message of what `act` throws, "" when it throws nothing.
template <class F>
std::string failureOf(F act) {
  try {
    act();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// What a person's browser does with the consent page.
class ScriptedBrowser {
 public:
  struct Visit {
    std::string url;
    int status = 0;
    std::string body;
  };
  // Runs after the launch, with the consent URL.
  using Script = std::function<Task<void>(ScriptedBrowser&, std::string consentUrl)>;

  BrowserLauncher launcher() {
    return [this](std::string url) { return launch(this, std::move(url)); };
  }

  void setScript(Script script) { script_ = std::move(script); }

  // GET of `url`, recorded.
  Task<Visit> get(std::string url) {
    HttpRequest request("GET", url);
    request.timeout = std::chrono::seconds(20);
    HttpResponse response = co_await http_.send(std::move(request));
    Visit visit{url, response.status, response.body};
    visits.push_back(visit);
    co_return visit;
  }

  // The consent page's redirect target: where the browser goes next.
  Task<std::string> consentRedirect(std::string consentUrl) {
    HttpRequest request("GET", consentUrl);
    request.timeout = std::chrono::seconds(20);
    HttpResponse response = co_await http_.send(std::move(request));
    co_return response.headers.get("Location").value_or("");
  }

  // Consent, then the redirect, as a browser follows it.
  static Task<void> follow(ScriptedBrowser& browser, std::string consentUrl) {
    std::string next = co_await browser.consentRedirect(consentUrl);
    co_await browser.get(next);
  }

  std::vector<std::string> opened;
  std::vector<Visit> visits;

 private:
  static Task<bool> launch(ScriptedBrowser* browser, std::string url) {
    browser->opened.push_back(url);
    if (browser->script_) {
      Task<void> acting = browser->script_(*browser, url);
      detach(std::move(acting), [](std::exception_ptr) {});
    }
    co_return true;
  }

  HttpClient http_;
  Script script_ = follow;
};

class JiraWorld {
 public:
  explicit JiraWorld(std::string account = "dev@example.test")
      : fake(std::move(account)),
        device(std::make_shared<PluginSecureStorage>(harness_.messenger())),
        storage(std::make_shared<ProfileScopedSecureStorage>(profileId, device)),
        preferences(std::make_shared<PreferenceStore>(dir.file("preferences.json"))),
        log(AppLogger::init(dir.file("session.log"), LogLevel::trace)) {
    JiraAuthConfig jira;
    jira.baseUrl = fake.baseUrl();
    jira.authBaseUrl = fake.baseUrl();
    jira.clientId = "quillvane-test";
    jira.redirectUri = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/callback";
    jira.scopes = {"read:jira-work", "offline_access"};
    jira.oauthProxyDomain = fake.proxyDomain();
    jira.oauthProxyTokenPath = qv::test::FakeAtlassian::kTokenPath;
    jira.oauthProxyRefreshPath = qv::test::FakeAtlassian::kRefreshPath;
    auth = jira;
    AppConfigValues values;
    values.appLocalDir = dir.path();
    values.integrations = std::make_shared<const IntegrationsConfig>(IntegrationsConfig{jira});
    config = std::make_shared<const AppConfig>(std::move(values));
    removeTokenEntries();
    host.appConfig = [config = config] { return config; };
    host.logger = [log = log] { return log; };
    host.secureStorage = [storage = storage] { return std::static_pointer_cast<SecureStorage>(storage); };
    host.preferences = [preferences = preferences] { return preferences; };
    host.browser = browser.launcher();
    host.clock = &clock;
    JiraIntegrationAPIWrapper::installHost(host);
    attach();
  }

  void attach() { runTask(JiraIntegrationAPIWrapper::attachSession(std::make_shared<JiraConfigStore>(nullptr, jiraDir()))); }

  // Sign-ins of the wrapper's clients open `launcher` from now on.
  void useBrowser(BrowserLauncher launcher) {
    host.browser = std::move(launcher);
    JiraIntegrationAPIWrapper::installHost(host);
  }

  ~JiraWorld() {
    try {
      runTask(JiraIntegrationAPIWrapper::detachSession());
    } catch (...) {
    }
    JiraIntegrationAPIWrapper::installHost({});
    removeTokenEntries();
  }

  std::filesystem::path jiraDir() const { return dir.file("jira"); }
  std::string tokenKey(const std::string& account) const { return std::string(kJiraTokenKeyPrefix) + account; }
  std::optional<std::string> tokenEntry(const std::string& account) { return runTask(storage->read(tokenKey(account))); }
  // The profile's token entries by account.
  std::vector<std::string> tokenAccounts() {
    std::vector<std::string> accounts;
    for (const auto& [key, value] : runTask(storage->readAll())) {
      if (key.starts_with(kJiraTokenKeyPrefix)) accounts.push_back(key.substr(sizeof(kJiraTokenKeyPrefix) - 1));
    }
    return accounts;
  }
  std::string logText() {
    log->flush();
    return readFile(dir.file("session.log"));
  }

  // A stand-alone client stack on `account`'s entry, as the wrapper makes one.
  std::shared_ptr<AuthenticatedClient> client(const std::string& account,
                                              Duration callbackTimeout = kOauthCallbackTimeout) {
    JiraClientEnvironment environment{log, browser.launcher(), &clock, callbackTimeout};
    return AuthenticatedClient::fromConfig(auth.baseUrl, auth, storage, account, environment);
  }

 private:
  void removeTokenEntries() {
    for (const auto& [key, value] : runTask(storage->readAll())) {
      if (key.starts_with(kJiraTokenKeyPrefix)) runTask(storage->remove(key));
    }
  }

  plugins::testing::PluginHarness harness_{"SecureStoragePlugin", qv::test::secureStoragePluginRegistration(),
                                           plugins::testing::PluginHarness::Surface::Headless};

 public:
  qv::test::TempDir dir;
  qv::test::FakeAtlassian fake;
  std::string profileId = "p_6b1f0c2e-7d4a-4c59-9e3b-2a8f1d0c5e7b";
  std::shared_ptr<PluginSecureStorage> device;
  std::shared_ptr<ProfileScopedSecureStorage> storage;
  std::shared_ptr<PreferenceStore> preferences;
  std::shared_ptr<AppLogger> log;
  JiraAuthConfig auth;
  std::shared_ptr<const AppConfig> config;
  FakeClock clock{SystemClock::instance().now()};
  ScriptedBrowser browser;
  JiraWrapperHost host;
};

}  // namespace qv::jira::test
