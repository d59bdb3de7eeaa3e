// The authentication and user state holders over a real entry database, a
// scripted backend and a session that records what they ask of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/http_errors.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/bloc/account_test_support.h"
#include "quillvane/services/api/api_exceptions.h"
#include "testing/fakes/fake_backend.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using test::FakeBackend;

constexpr std::int64_t kNow = 1'800'000'000;

std::string token(const nlohmann::json& claims) { return FakeBackend::mintToken(claims); }
std::string validToken(const std::string& principal = "alice") {
  return FakeBackend::mintAccessToken(principal, kNow + 3600);
}
std::string expiredToken(const std::string& principal = "alice") {
  return FakeBackend::mintAccessToken(principal, kNow - 60);
}

// Forgets to delete one key: a keyring that reports success but keeps it.
class StickyStorage final : public SecureStorage {
 public:
  explicit StickyStorage(std::shared_ptr<test::InMemorySecureStorage> inner) : inner_(std::move(inner)) {}
  Task<std::optional<std::string>> read(std::string key) override { return inner_->read(std::move(key)); }
  Task<void> write(std::string key, std::string value) override { return inner_->write(std::move(key), std::move(value)); }
  Task<void> remove(std::string key) override {
    if (key == "refresh_token") return [] () -> Task<void> { co_return; }();
    return inner_->remove(std::move(key));
  }
  Task<std::map<std::string, std::string>> readAll() override { return inner_->readAll(); }

 private:
  std::shared_ptr<test::InMemorySecureStorage> inner_;
};

class AccountHoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserBlocMixin::resetUserEventsForTesting();
    session_->rebuildSignedIn = [this](const std::string& access, const std::optional<std::string>& refresh) {
      // The container's hand-off writes the tokens before the rebuild.
      runTask(store_->write("access_token", access));
      if (refresh) runTask(store_->write("refresh_token", *refresh));
      build(session_->authenticated, session_->authenticated ? std::optional<std::string>("alice") : std::nullopt);
    };
  }
  void TearDown() override {
    // The holders and the recording session point at each other.
    session_->apiBloc.reset();
    session_->userBloc.reset();
    session_->rebuildSignedIn = nullptr;
    UserBlocMixin::resetUserEventsForTesting();
  }

  void build(bool authenticated, std::optional<std::string> bound) {
    QuillvaneApiServiceSettings settings;
    settings.authenticated = authenticated;
    settings.accountBaseUrl = "https://account.example";
    settings.portalBaseUrl = "https://portal.example";
    settings.syncBaseUrl = "https://sync.example";
    api_ = std::make_shared<QuillvaneApiService>(settings, storage_ ? storage_ : store_, logger_, backend_.send(), clock_);
    session_->userBloc = std::make_shared<UserBloc>(db_.get(), api_, bound, session_, test::tableIdentity(), logger_);
    session_->apiBloc = std::make_shared<ApiBloc>(api_, session_->userBloc, session_, logger_);
    auto* states = &authStates_;
    authSubscriptions_.push_back(
        session_->apiBloc->states().listen([states](const AuthState& state) { states->push_back(toString(state)); }));
  }
  void signedInSession(const std::string& access = validToken()) {
    runTask(store_->write("access_token", access));
    runTask(store_->write("refresh_token", "r1"));
    session_->authenticated = true;
    session_->profile = "p-alice";
    build(true, "alice");
  }
  UserBloc& users() { return *session_->userBloc; }
  ApiBloc& auth() { return *session_->apiBloc; }

  test::TempEntryDatabase db_;
  FakeClock clock_{Instant::fromSeconds(kNow)};
  test::ScriptedBackend backend_;
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::shared_ptr<test::RecordingAccountSession> session_ = std::make_shared<test::RecordingAccountSession>();
  std::shared_ptr<QuillvaneApiService> api_;
  std::vector<std::string> authStates_;
  std::vector<Subscription> authSubscriptions_;
};

// ---- User state holder

TEST_F(AccountHoldersTest, UserStatusNeedsTheBoundPrincipal) {
  struct Case {
    std::string name;
    std::optional<std::string> access;
    std::optional<std::string> refresh;
    std::optional<std::string> bound;
    UserStatus status;
  };
  const std::vector<Case> cases = {
      {"signed out session with valid tokens", validToken(), "r", std::nullopt, UserStatus::loggedOut},
      {"sub and user_id differ", token({{"sub", "alice"}, {"user_id", "bob"}, {"exp", kNow + 60}}), "r", "alice",
       UserStatus::loggedOut},
      {"valid", validToken(), std::nullopt, "alice", UserStatus::loggedIn},
      {"expired with refresh token", expiredToken(), "r", "alice", UserStatus::loggedIn},
      {"expired without refresh token", expiredToken(), std::nullopt, "alice", UserStatus::loggedOut},
      {"principal of another account", validToken("bob"), "r", "alice", UserStatus::loggedOut},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    store_ = std::make_shared<test::InMemorySecureStorage>();
    if (row.access) runTask(store_->write("access_token", *row.access));
    if (row.refresh) runTask(store_->write("refresh_token", *row.refresh));
    build(row.bound.has_value(), row.bound);
    EXPECT_EQ(runTask(users().computeUserStatus()), row.status);
  }
  // An unreadable registration history reports nothing: unregistered.
  store_ = std::make_shared<test::InMemorySecureStorage>();
  runTask(store_->write("access_token", expiredToken()));
  build(true, "alice");
  ASSERT_TRUE(runTask(api_->getAccessToken()));
  store_->failWith(std::make_exception_ptr(std::runtime_error("keyring locked")));
  EXPECT_EQ(runTask(users().computeUserStatus()), UserStatus::unregistered);
}

TEST_F(AccountHoldersTest, UpdateSystemUserRefusesWithoutAMatchingPrincipal) {
  runTask(store_->write("access_token", token({{"sub", "alice"}, {"user_id", "bob"}, {"exp", kNow + 60}})));
  build(true, "alice");
  try {
    runTask(users().updateSystemUser("a@b.example", "Ann", true, "Lee", "ann"));
    ADD_FAILURE() << "written";
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "Account profile binding is unavailable.");
  }
  EXPECT_TRUE(sink_->contains("[AUTH] canonical_id conflict: sub and user_id differ, skipping canonical_id update"));
  EXPECT_TRUE(runTask(db_.get()->usersDao().getSystemUsers()).empty());
}

TEST_F(AccountHoldersTest, UpdateSystemUserBindsTheUserAndPublishesTheFullPicture) {
  signedInSession();
  std::vector<std::size_t> kinds;
  auto subscription = users().states().listen([&kinds](const UserState& state) { kinds.push_back(state.index()); });
  runTask(users().updateSystemUser("ann@example.test", "Ann", true, "Lee", "ann"));

  const auto system = runTask(db_.get()->usersDao().getSystemUsers());
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].email, "ann@example.test");
  EXPECT_EQ(system[0].authoritativeCanonicalId, "alice");
  const auto* full = std::get_if<UserPersonalInfoWithStatus>(&users().state());
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->status, UserStatus::loggedIn);
  EXPECT_EQ(full->personalInformation.firstName, "Ann");
  EXPECT_TRUE(full->personalInformation.isEmailVerified);
  // Replayed loading, then loaded and the full picture from getUser.
  EXPECT_EQ(kinds.front(), UserState(UserLoading{}).index());
  EXPECT_EQ(kinds.back(), UserState(UserPersonalInfoWithStatus{}).index());
}

TEST_F(AccountHoldersTest, GetUserWithoutAnIdentityServicePublishesAnErrorAndABlankUser) {
  signedInSession();
  session_->userBloc = std::make_shared<UserBloc>(db_.get(), api_, "alice", session_, nullptr, logger_);
  const auto user = runTask(session_->userBloc->getUser());
  EXPECT_EQ(user, schema::UserEntity{});
  const auto* error = std::get_if<UserError>(&session_->userBloc->state());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, IdentityServiceUnavailableError().what());
}

TEST_F(AccountHoldersTest, SignOutClearsTokensThenSuspendsSyncThenWipesJiraThenDetaches) {
  signedInSession();
  session_->jiraWipeFails = true;
  runTask(users().logout());
  EXPECT_THAT(session_->steps, ElementsAre("suspend sync", "wipe jira", "wipe jira state", "detach"));
  EXPECT_EQ(store_->entries().count("access_token"), 0u);
  EXPECT_EQ(store_->entries().count("refresh_token"), 0u);
  EXPECT_FALSE(api_->authenticationAvailable());
  EXPECT_TRUE(sink_->contains("[USER] Jira integration wipe failed"));
  EXPECT_TRUE(std::holds_alternative<UserLoading>(users().state()));
}

TEST_F(AccountHoldersTest, SignOutWithATokenLeftBehindFailsBeforeTheOtherSteps) {
  storage_ = std::make_shared<StickyStorage>(store_);
  signedInSession();
  runTask(users().logout());
  EXPECT_TRUE(session_->steps.empty());
  const auto* error = std::get_if<UserError>(&users().state());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Logout failed: tokens not cleared properly");
}

TEST_F(AccountHoldersTest, SignOutOfASignedOutSessionKeepsTheShownUser) {
  build(false, std::nullopt);
  runTask(users().getUser());
  const auto shown = std::get<UserPersonalInfoWithStatus>(users().state());
  std::vector<std::size_t> kinds;
  auto subscription = users().states().listen([&kinds](const UserState& state) { kinds.push_back(state.index()); });
  runTask(users().logout());
  const auto* last = std::get_if<UserPersonalInfoWithStatus>(&users().state());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->status, UserStatus::loggedOut);
  EXPECT_EQ(last->user, shown.user);
  EXPECT_THAT(kinds, ElementsAre(3u, 1u, 0u, 3u));
  EXPECT_THAT(session_->steps, ElementsAre("suspend sync", "wipe jira"));
}

TEST_F(AccountHoldersTest, UserEventsReplayTheLastUserAndIntegrationUsersComeAndGo) {
  build(false, std::nullopt);
  schema::UserEntity published;
  published.id = "u-1";
  UserBlocMixin::addUserEvent(published);
  std::vector<schema::UserEntity> heard;
  auto subscription = UserBlocMixin::userEvents().listen([&heard](const schema::UserEntity& u) { heard.push_back(u); });
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].id, "u-1");

  const auto added = runTask(users().addIntegrationUser("jira@example.test"));
  const auto listed = runTask(users().getIntegrationUsers());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, added.id);
  EXPECT_EQ(runTask(users().deleteUser("no-such-id")), 0);
}

// ---- Authentication state holder

TEST_F(AccountHoldersTest, LoginPublishesLoadingThenAuthenticatedOnTheRebuiltHolder) {
  build(false, std::nullopt);
  const std::string access = validToken();
  backend_.queue(200, {{"access", access}, {"refresh", "r-new"}, {"user", {{"id", "alice"}, {"email", "ann@example.test"}}}});
  backend_.queue(200, {{"id", "alice"}, {"email", " ann@example.test "}, {"email_verified", true},
                       {"username", "ann"}, {"roles", {"admin", 3, "member"}}});
  auto first = session_->apiBloc;

  runTask(first->login("ann@example.test", "pw-secret-1"));

  EXPECT_TRUE(first->isClosed());
  EXPECT_NE(session_->apiBloc, first);
  const auto* signedIn = std::get_if<AuthAuthenticated>(&session_->apiBloc->state());
  ASSERT_NE(signedIn, nullptr);
  EXPECT_EQ(signedIn->id, "alice");
  EXPECT_EQ(signedIn->email, "ann@example.test");
  EXPECT_EQ(signedIn->roles, (std::vector<std::string>{"admin", "member"}));
  EXPECT_EQ(signedIn->accessToken, access);
  EXPECT_THAT(session_->steps, ElementsAre("activate", "resume sync"));
  EXPECT_EQ(store_->entries().at("has_attempted_registration"), "true");
  ASSERT_GE(authStates_.size(), 4u);
  EXPECT_EQ(authStates_[1], "AuthLoading(message: Logging in...)");
  EXPECT_EQ(authStates_[3], "AuthLoading(message: Opening your account...)");
  for (const auto& text : authStates_) {
    EXPECT_EQ(text.find(access), std::string::npos);
    EXPECT_EQ(text.find("pw-secret-1"), std::string::npos);
  }
}

TEST_F(AccountHoldersTest, LoginWithAnUnverifiedAddressOpensTheVerificationScreen) {
  build(false, std::nullopt);
  backend_.queue(200, {{"access", validToken()}, {"refresh", "r-new"}, {"user", {{"email", "ann@example.test"}}}});
  backend_.queue(200, {{"id", "alice"}, {"email", "ann@example.test"}, {"email_verified", false}});
  runTask(auth().login("ann@example.test", "pw"));
  EXPECT_EQ(toString(session_->apiBloc->state()),
            "AuthEmailVerificationPending(email: ann@example.test, message: Please verify your email address before "
            "logging in.)");
  EXPECT_THAT(session_->steps, ElementsAre("activate", "navigate /verify-email ann@example.test"));
}

TEST_F(AccountHoldersTest, LoginFailuresMapToTheirWords) {
  struct Case {
    std::function<void(test::ScriptedBackend&)> answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](auto& b) { b.queue(401, {{"detail", "No active account"}}); }, "Invalid email or password."},
      {[](auto& b) { b.queue(503, {{"detail", "maintenance"}}); }, "Login failed due to network error. Please try again."},
      {[](auto& b) { b.queue(400, {{"detail", "bad"}}); }, "Login failed"},
      {[](auto& b) { b.fail(std::make_exception_ptr(HttpNetworkError("The request failed: refused"))); },
       "Login failed due to network error. Please try again."},
      {[](auto& b) { b.queue(200, {{"access", "a"}}); }, "Login failed"},
      // The status is the answer's; digits in the texts are not.
      {[](auto& b) { b.answers.push_back({HttpResponse{502, {}, "<html><body>Bad Gateway</body></html>", ""}, {}}); },
       "Login failed due to network error. Please try again."},
      {[](auto& b) { b.fail(std::make_exception_ptr(HttpNetworkError("refused by http://127.0.0.1:40137/token/"))); },
       "Login failed due to network error. Please try again."},
      {[](auto& b) { b.queue(400, {{"detail", "Request 401 of 500 was refused"}}); }, "Login failed"},
  };
  for (const auto& row : cases) {
    build(false, std::nullopt);
    row.answer(backend_);
    runTask(auth().login("ann@example.test", "pw"));
    const auto* error = std::get_if<AuthError>(&auth().state());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, row.message);
  }
  EXPECT_TRUE(session_->steps.empty());
}

TEST_F(AccountHoldersTest, RegistrationFailuresMapToTheirWords) {
  struct Case {
    int status;
    nlohmann::json body;
    std::string message;
    std::size_t fieldErrors;
  };
  const std::vector<Case> cases = {
      {429, {{"detail", "slow down"}}, "Too many registration attempts. Wait a moment and try again.", 0},
      {400, {{"email", {"taken"}}}, "Please correct the highlighted fields and try again.", 1},
      {500, {{"detail", "down"}}, "The registration service is unavailable right now. Try again later.", 0},
      {200, {{"message", "check mail"}}, kRegistrationMessageOnlyText, 0},
  };
  for (const auto& row : cases) {
    build(false, std::nullopt);
    backend_.queue(row.status, row.body);
    runTask(auth().registerAccount("ann@example.test", "Ann", "Lee", "pw", "ann"));
    const auto* error = std::get_if<AuthError>(&auth().state());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, row.message);
    EXPECT_EQ(error->fieldErrors.size(), row.fieldErrors);
  }
}

TEST_F(AccountHoldersTest, StartUpCheckRefreshesAtMostOnce) {
  signedInSession(expiredToken());
  // The refreshed token is as expired as the old one (a wrong device clock).
  backend_.queue(200, {{"access", expiredToken()}});
  backend_.queue(200, {{"access", expiredToken()}});
  runTask(auth().checkCurrentAuthState());
  EXPECT_EQ(backend_.countOf("/token/refresh/"), 1u);
  const auto* error = std::get_if<AuthError>(&auth().state());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Error checking authentication status");
  EXPECT_EQ(std::count(authStates_.begin(), authStates_.end(),
                       "AuthLoading(message: Checking authentication status...)"),
            2);
}

TEST_F(AccountHoldersTest, StartUpCheckOutcomes) {
  // Not signed in at all.
  build(true, "alice");
  runTask(auth().checkCurrentAuthState());
  EXPECT_TRUE(std::holds_alternative<AuthUnauthenticated>(auth().state()));

  // A refused refresh signs out.
  signedInSession(expiredToken());
  backend_.queue(401, {{"detail", "Token is invalid or expired"}});
  runTask(auth().checkCurrentAuthState());
  EXPECT_TRUE(std::holds_alternative<AuthUnauthenticated>(auth().state()));
  EXPECT_EQ(store_->entries().count("refresh_token"), 0u);

  // A valid session shows the local user and resumes sync.
  session_->steps.clear();
  signedInSession();
  runTask(users().updateSystemUser("ann@example.test", "Ann", true, "Lee", "ann"));
  runTask(auth().checkCurrentAuthState());
  const auto* signedIn = std::get_if<AuthAuthenticated>(&auth().state());
  ASSERT_NE(signedIn, nullptr);
  EXPECT_EQ(signedIn->id, "alice");
  EXPECT_EQ(signedIn->email, "ann@example.test");
  EXPECT_EQ(signedIn->roles, std::nullopt);
  EXPECT_THAT(session_->steps, ElementsAre("resume sync"));
}

TEST_F(AccountHoldersTest, CompletionStaysSilentOnceTheGenerationMovedOn) {
  signedInSession();
  SignInCompletion completion;
  completion.authoritativeServerUser = nlohmann::json{{"id", "alice"}, {"email", "ann@example.test"}, {"email_verified", true}};
  completion.expectedScreenIsCurrent = [this] {
    ++session_->generation;
    return true;
  };
  const auto before = authStates_.size();
  runTask(auth().completeAuthenticatedSignIn(std::move(completion)));
  // Current at the first look only: loading, and nothing after it.
  EXPECT_EQ(authStates_.size(), before + 1);
  EXPECT_EQ(authStates_.back(), "AuthLoading(message: Opening your account...)");
  EXPECT_TRUE(runTask(db_.get()->usersDao().getSystemUsers()).empty());
}

TEST_F(AccountHoldersTest, CompletionWithoutAnyAccountDetailsSaysSo) {
  signedInSession();
  backend_.fail(std::make_exception_ptr(HttpNetworkError("refused")));
  runTask(auth().completeAuthenticatedSignIn());
  const auto* error = std::get_if<AuthError>(&auth().state());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "Could not load account details. Check your connection and try signing in again.");
  EXPECT_TRUE(sink_->contains("[AUTH] Current account details unavailable: "));
}

TEST_F(AccountHoldersTest, AuthStateTextsNeverCarryTheToken) {
  AuthAuthenticated signedIn;
  signedIn.id = "alice";
  signedIn.email = "ann@example.test";
  signedIn.accessToken = validToken();
  EXPECT_EQ(toString(signedIn).find(signedIn.accessToken), std::string::npos);
  EXPECT_NE(toString(signedIn).find("accessToken: [redacted]"), std::string::npos);
  const AuthError error{"Login failed", std::make_exception_ptr(std::runtime_error("refresh=" + validToken())), {}};
  EXPECT_EQ(toString(error).find(validToken()), std::string::npos);
}

}  // namespace
}  // namespace qv
