// Test-only: the account holders over a real entry database, an in-memory
// token store and the loopback fake backend reached over real HTTP, with a
// session that records what the holders ask of it and rebuilds them on a
// sign-in, and screen hooks that record navigation and notices.
#pragma once

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/screens/account/login_page_controller.h"
#include "quillvane/services/identity/system_user_identity_service.h"
#include "testing/fakes/fake_backend.h"

namespace qv::test {

class AccountScreenWorld {
 public:
  static constexpr char kEmail[] = "ann@example.test";
  static constexpr char kPassword[] = " pw Secret 42 ";

  AccountScreenWorld() {
    UserBlocMixin::resetUserEventsForTesting();
    backend.addAccount(kEmail, kPassword, {{"id", "alice"}, {"first_name", "Ann"}, {"username", "ann"}});
    session->rebuildSignedIn = [this](const std::string& access, const std::optional<std::string>& refresh) {
      runTask(store->write("access_token", access));
      if (refresh) runTask(store->write("refresh_token", *refresh));
      build(session->authenticated);
    };
    build(false);
  }
  ~AccountScreenWorld() {
    session->apiBloc.reset();
    session->userBloc.reset();
    session->rebuildSignedIn = nullptr;
    UserBlocMixin::resetUserEventsForTesting();
  }

  void build(bool authenticated) {
    QuillvaneApiServiceSettings settings;
    settings.authenticated = authenticated;
    settings.accountBaseUrl = backend.accountBaseUrl();
    settings.portalBaseUrl = backend.portalBaseUrl();
    settings.syncBaseUrl = backend.syncBaseUrl();
    api = std::make_shared<QuillvaneApiService>(settings, store, logger, sendThrough(http));
    const auto bound = authenticated ? std::optional<std::string>("alice") : std::nullopt;
    session->userBloc = std::make_shared<UserBloc>(database.get(), api, bound, session,
                                                   SystemUserIdentityServiceImpl::factory(nullptr), logger);
    session->apiBloc = std::make_shared<ApiBloc>(api, session->userBloc, session, logger);
  }

  // A signed-in session of the account with valid tokens stored.
  void signIn(nlohmann::json extraClaims = nlohmann::json::object()) {
    extraClaims["sub"] = "alice";
    extraClaims["exp"] = SystemClock::instance().now().seconds() + 3600;
    runTask(store->write("access_token", FakeBackend::mintToken(extraClaims)));
    runTask(store->write("refresh_token", "r1"));
    session->authenticated = true;
    session->profile = "p-alice";
    build(true);
  }

  std::shared_ptr<ApiBloc> apiBloc() const { return session->apiBloc; }
  std::shared_ptr<UserBloc> userBloc() const { return session->userBloc; }

  AccountScreenHooks hooks() {
    AccountScreenHooks hooks;
    hooks.closeScreen = [this] { navigation.push_back("close"); };
    hooks.push = [this](const std::string& route) { navigation.push_back("push " + route); };
    hooks.replace = [this](const std::string& route, const std::string& argument) {
      navigation.push_back("replace " + route + " " + argument);
    };
    hooks.closeThenReplace = [this](const std::string& route, const std::string& argument) {
      navigation.push_back("close, replace " + route + " " + argument);
    };
    hooks.showSnackBar = [this](const std::string& message, AppSnackBarSeverity severity) {
      notices.push_back(std::to_string(static_cast<int>(severity)) + " " + message);
    };
    return hooks;
  }

  // Turns the loop until `done` holds; fails the test after a guard limit
  // that only stops a hang.
  static void waitUntil(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "never happened: " << what;
        return;
      }
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void waitForIdleBloc() {
    waitUntil([this] { return !std::holds_alternative<AuthLoading>(session->apiBloc->state()); }, "the bloc settles");
  }

  FakeBackend backend{"alice"};
  TempEntryDatabase database;
  std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<AppLogger> logger = std::make_shared<AppLogger>(LogLevel::trace, sink);
  std::shared_ptr<HttpClient> http = std::make_shared<HttpClient>();
  std::shared_ptr<RecordingAccountSession> session = std::make_shared<RecordingAccountSession>();
  std::shared_ptr<QuillvaneApiService> api;
  std::vector<std::string> navigation;
  std::vector<std::string> notices;
};

}  // namespace qv::test
