// A whole sign-in and sign-out through the session container against the
// loopback fake backend: the holders are rebuilt with the session, and the
// log files written on the way hold neither the password nor a token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/async/run.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/di/di.h"
#include "quillvane/services/api/project_resolution_service.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stands in for the identity subsystem: registers its factory in every
// session once that session is set up.
void registerIdentityFactory() {
  if (Di::isSessionTransitioning() || !Di::find<UserBloc>()) return;
  if (Di::container().isRegistered<SystemUserIdentityFactory>()) return;
  Di::container().registerInstance(std::make_shared<SystemUserIdentityFactory>(test::tableIdentity()));
}

class AccountSessionNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserBlocMixin::resetUserEventsForTesting();
    Di::resetForTesting();
    installDeviceSecureStorage(device_);
    backend_.addAccount("ann@example.test", kPassword,
                        {{"id", "alice"}, {"email_verified", true}, {"first_name", "Ann"}, {"username", "ann"}});
    DiHost host;
    const auto root = root_.path();
    const std::string base = backend_.baseUrl();
    host.loadConfiguration = [root, base]() -> Task<AppConfig> {
      AppConfigValues values;
      values.appLocalDir = root;
      values.dbFilePath = root / "quillvane.sqlite";
      values.metaDbFilePath = root / "quillvane_meta.sqlite";
      values.logFilePath = root / "quillvane.log";
      values.backendAccountBaseUrl = base;
      values.backendPortalBaseUrl = base;
      values.backendSyncBaseUrl = base + "/sync";
      return [](AppConfigValues v) -> Task<AppConfig> { co_return AppConfig(std::move(v)); }(std::move(values));
    };
    Di::installHost(std::move(host));
    generations_ = Di::sessionGeneration().addListener(registerIdentityFactory);
  }
  void TearDown() override {
    generations_.cancel();
    Di::resetForTesting();
    Di::installHost({});
    UserBlocMixin::resetUserEventsForTesting();
  }

  std::vector<std::string> filesContaining(const std::string& secret) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.path())) {
      if (entry.is_regular_file() && contentsOf(entry.path()).find(secret) != std::string::npos) {
        found.push_back(entry.path().string());
      }
    }
    return found;
  }

  static constexpr char kPassword[] = "pw-Secret-42";
  test::TempDir root_;
  test::FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> device_ = std::make_shared<test::InMemorySecureStorage>();
  Subscription generations_;
};

TEST_F(AccountSessionNetTest, SignInAndSignOutRebuildTheSessionAndLogNoSecret) {
  DiSetupOptions options;
  options.logLevel = LogLevel::trace;
  runTask(Di::setup(std::move(options)));
  registerIdentityFactory();
  auto first = Di::find<ApiBloc>();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(Di::find<QuillvaneApiService>(), nullptr);
  ASSERT_NE(Di::find<ProjectResolutionService>(), nullptr);
  std::vector<std::string> firstStates;
  auto listening = first->states().listen([&firstStates](const AuthState& s) { firstStates.push_back(toString(s)); });

  runTask(first->login("ann@example.test", kPassword));
  const std::string access = backend_.lastIssuedAccessToken();
  const std::string refresh = backend_.lastIssuedRefreshToken();

  EXPECT_EQ(firstStates.at(1), "AuthLoading(message: Logging in...)");
  EXPECT_TRUE(first->isClosed());
  auto signedIn = Di::find<ApiBloc>();
  ASSERT_NE(signedIn, first);
  const auto* state = std::get_if<AuthAuthenticated>(&signedIn->state());
  ASSERT_NE(state, nullptr) << toString(signedIn->state());
  EXPECT_EQ(state->id, "alice");
  EXPECT_EQ(state->email, "ann@example.test");
  EXPECT_TRUE(Di::isAuthenticated());
  // The sign-in reads the user once; the signed-in session's first integration
  // pass may read the workspaces through the same call by now.
  EXPECT_GE(backend_.countOf("GET", "/me/"), 1u);
  EXPECT_LE(backend_.countOf("GET", "/me/"), 2u);

  auto user = Di::find<UserBloc>();
  runTask(user->logout());
  EXPECT_FALSE(Di::isAuthenticated());
  for (const auto& [key, value] : device_->entries()) {
    EXPECT_EQ(key.find("access_token"), std::string::npos) << key;
    EXPECT_EQ(key.find("refresh_token"), std::string::npos) << key;
  }
  runTask(Di::shutdownApplication());

  for (const std::string& secret : {std::string(kPassword), access, refresh}) {
    EXPECT_TRUE(filesContaining(secret).empty()) << secret;
  }
  // The log was written at all.
  EXPECT_FALSE(filesContaining("[DI] Session attached").empty());
}

}  // namespace
}  // namespace qv
