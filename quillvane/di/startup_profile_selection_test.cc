#include "quillvane/di/startup_profile_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quillvane/di/di_session.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/di/startup_token_refresh.h"
#include "quillvane/platform/platform_exception.h"
#include "quillvane/services/profile/testing/forwarding_secure_storage.h"
#include "sql/sqlite/connection.h"

namespace qv {
namespace {

using test::DiTestWorld;
using test::FakeBackend;
using test::jsonResponse;
using test::kWorldNowSeconds;

// ---- Token expiry

std::string tokenWithClaims(const std::string& claims) {
  // The middle part carries the claims as given, so tests can write broken ones.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string middle;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : claims) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      middle += kAlphabet[(bits >> count) & 63];
    }
  }
  if (count > 0) middle += kAlphabet[(bits << (6 - count)) & 63];
  return "eyJhbGciOiJub25lIn0." + middle + ".sig";
}

std::string withoutSignature(const std::string& token) { return token.substr(0, token.rfind('.')); }

struct ExpiryCase {
  const char* name;
  std::string token;
  bool expired;
};

class TokenExpiryTest : public ::testing::TestWithParam<ExpiryCase> {};

TEST_P(TokenExpiryTest, DecidesFromTheExpClaimAlone) {
  EXPECT_EQ(isAccessTokenExpired(GetParam().token, Instant::fromSeconds(kWorldNowSeconds)), GetParam().expired);
}

const std::string kNow = std::to_string(kWorldNowSeconds);

INSTANTIATE_TEST_SUITE_P(
    Tokens, TokenExpiryTest,
    ::testing::Values(ExpiryCase{"FutureExp", tokenWithClaims(R"({"exp":)" + std::to_string(kWorldNowSeconds + 1) + "}"), false},
                      ExpiryCase{"ExpIsNowNotYetExpired", tokenWithClaims(R"({"exp":)" + kNow + "}"), false},
                      ExpiryCase{"OneSecondPast", tokenWithClaims(R"({"exp":)" + std::to_string(kWorldNowSeconds - 1) + "}"), true},
                      ExpiryCase{"MissingExp", tokenWithClaims(R"({"sub":"alice"})"), true},
                      ExpiryCase{"TextExp", tokenWithClaims(R"({"exp":")" + kNow + "0\"}"), true},
                      ExpiryCase{"ArrayClaims", tokenWithClaims("[1,2]"), true},
                      ExpiryCase{"NotJson", tokenWithClaims("exp"), true},
                      ExpiryCase{"TwoParts", withoutSignature(tokenWithClaims(R"({"exp":)" + kNow + "0}")), true},
                      ExpiryCase{"FourParts", tokenWithClaims(R"({"exp":)" + kNow + "0}") + ".extra", true},
                      ExpiryCase{"Empty", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenExpiry, PaddingIsRestoredWhereMissingAndAcceptedWhereGiven) {
  std::string note;
  std::string token;
  do {
    note += "x";
    token = tokenWithClaims(R"({"exp":)" + std::to_string(kWorldNowSeconds + 10) + R"(,"n":")" + note + "\"}");
  } while ((token.find('.', 20) - 20) % 4 == 0);
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  std::string middle = token.substr(first + 1, second - first - 1);
  ASSERT_NE(middle.size() % 4, 0u);
  const std::string padded = token.substr(0, first + 1) + middle + std::string(4 - middle.size() % 4, '=') + ".sig";
  EXPECT_FALSE(isAccessTokenExpired(token, Instant::fromSeconds(kWorldNowSeconds)));
  EXPECT_FALSE(isAccessTokenExpired(padded, Instant::fromSeconds(kWorldNowSeconds)));
}

// ---- Start-up selection

class StartupSelectionTest : public ::testing::Test {
 protected:
  StartupSelectionTest()
      : configuration_(world_.deviceConfiguration()),
        bootstrap_(DiSession::profileBootstrap(configuration_)),
        migration_(ProfilePathResolver(configuration_.appLocalDir()), world_.deviceStore(),
                   SharedPreferencesProfilePreferenceStore(DiSession::preferences(configuration_)), configuration_) {}

  std::optional<RememberedProfileSelection> preflight() {
    StartupProfileSelection selection(world_.deviceStore(), configuration_, *bootstrap_, migration_,
                                      DiSession::httpSend(), DiSession::clock());
    return world_.run(selection.preflightRememberedProfile());
  }

  LocalProfileRegistry registry() { return world_.run(world_.profiles().load()); }

  // Alice's profile, remembered as the active one, with her tokens.
  std::string rememberedAlice(const std::optional<std::string>& access, const std::optional<std::string>& refresh) {
    const std::string alice = world_.mappedProfile("alice");
    world_.run(world_.profiles().markActiveProfile(alice));
    world_.storeTokens(alice, access, refresh);
    return alice;
  }

  DiTestWorld world_;
  AppConfig configuration_;
  std::unique_ptr<ProfileSessionBootstrap> bootstrap_;
  LegacyProfileMigrationService migration_;
};

TEST_F(StartupSelectionTest, ValidTokenAttachesTheRememberedProfileSignedInWithoutARefresh) {
  const std::string alice = rememberedAlice(world_.validToken("alice"), "r1");
  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, true}));
  EXPECT_TRUE(world_.requests().empty());
}

// Reads of one key fail, as a damaged keyring item does; the rest of the
// device store answers as it is.
class UnreadableKey final : public qv::test::ForwardingSecureStorage {
 public:
  UnreadableKey(std::shared_ptr<SecureStorage> inner, std::string key)
      : ForwardingSecureStorage(std::move(inner)), key_(std::move(key)) {}

  Task<std::optional<std::string>> read(std::string key) override {
    if (key == key_) throw platform::PlatformException("StorageError", "The item cannot be read.");
    co_return co_await inner().read(std::move(key));
  }

 private:
  std::string key_;
};

// The refresh token is read beside the access token; it matters only when
// the access token does not do.
TEST_F(StartupSelectionTest, AnUnreadableRefreshTokenCountsOnlyWhenTheAccessTokenDoesNotDo) {
  struct Row {
    const char* access;
    bool signedIn;
  };
  for (const Row& row : {Row{"valid", true}, Row{"expired", false}}) {
    const std::string access =
        std::string(row.access) == "valid" ? world_.validToken("alice") : world_.expiredToken("alice");
    const std::string alice = rememberedAlice(access, "r1");
    auto store = std::make_shared<UnreadableKey>(world_.deviceStore(), "profile/" + alice + "/refresh_token");
    StartupProfileSelection selection(store, configuration_, *bootstrap_, migration_, DiSession::httpSend(),
                                      DiSession::clock());

    EXPECT_EQ(world_.run(selection.preflightRememberedProfile()), (RememberedProfileSelection{alice, row.signedIn}))
        << row.access;
    EXPECT_TRUE(world_.requests().empty()) << row.access;
  }
}

TEST_F(StartupSelectionTest, ExpiredTokenRefusedWith401AttachesLoggedOutWithTokensUnchanged) {
  const std::string expired = world_.expiredToken("alice");
  const std::string alice = rememberedAlice(expired, "r1");
  world_.respondWith([](const HttpRequest&) { return jsonResponse(401, R"({"detail":"no"})"); });

  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, false}));

  ASSERT_EQ(world_.requests().size(), 1u);
  const HttpRequest& sent = world_.requests().front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://account.test/token/refresh/");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(sent.body), nlohmann::json({{"refresh", "r1"}}));
  EXPECT_EQ(world_.token(alice, "access_token"), expired);
  EXPECT_EQ(world_.token(alice, "refresh_token"), "r1");
}

struct RefreshCase {
  const char* name;
  int status;
  // "<access>" and "<expired>" are replaced by a valid and an expired token.
  std::string body;
  bool signedIn;
  bool accessReplaced;
  std::string refreshAfter;
};

class StartupRefreshTest : public StartupSelectionTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(StartupRefreshTest, StoresOnlyAUsableAnswer) {
  const RefreshCase& row = GetParam();
  const std::string expired = world_.expiredToken("alice");
  const std::string fresh = world_.validToken("alice");
  const std::string alice = rememberedAlice(expired, "r1");
  std::string body = row.body;
  if (const auto at = body.find("<access>"); at != std::string::npos) body.replace(at, 8, fresh);
  if (const auto at = body.find("<expired>"); at != std::string::npos) body.replace(at, 9, expired);
  world_.respondWith([status = row.status, body](const HttpRequest&) { return jsonResponse(status, body); });

  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, row.signedIn}));
  EXPECT_EQ(world_.token(alice, "access_token"), row.accessReplaced ? fresh : expired);
  EXPECT_EQ(world_.token(alice, "refresh_token"), row.refreshAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, StartupRefreshTest,
    ::testing::Values(RefreshCase{"Rotation", 200, R"({"access":"<access>","refresh":"r2"})", true, true, "r2"},
                      RefreshCase{"NoRefreshKeepsTheOldOne", 200, R"({"access":"<access>"})", true, true, "r1"},
                      RefreshCase{"EmptyRefreshKeepsTheOldOne", 200, R"({"access":"<access>","refresh":""})", true,
                                  true, "r1"},
                      RefreshCase{"ExpiredAccessStoresNothing", 200, R"({"access":"<expired>","refresh":"r2"})", false,
                                  false, "r1"},
                      RefreshCase{"EmptyAccess", 200, R"({"access":"","refresh":"r2"})", false, false, "r1"},
                      RefreshCase{"NotAnObject", 200, R"(["<access>"])", false, false, "r1"},
                      RefreshCase{"NotJson", 200, "<html>", false, false, "r1"},
                      RefreshCase{"ServerError", 500, R"({"access":"<access>"})", false, false, "r1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupSelectionTest, RefreshThatNeverAnswersGivesUpAfterFiveSeconds) {
  const std::string alice = rememberedAlice(world_.expiredToken("alice"), "r1");
  world_.respondWith([](const HttpRequest&) { return std::nullopt; });
  const Instant started = world_.now();
  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, false}));
  EXPECT_EQ(world_.now() - started, std::chrono::seconds(5));
}

TEST_F(StartupSelectionTest, MissingAccessTokenIsRefreshed) {
  const std::string alice = rememberedAlice(std::nullopt, "r1");
  const std::string fresh = world_.validToken("alice");
  world_.respondWith([fresh](const HttpRequest&) { return jsonResponse(200, R"({"access":")" + fresh + "\"}"); });
  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, true}));
  EXPECT_EQ(world_.token(alice, "access_token"), fresh);
}

TEST_F(StartupSelectionTest, NoRefreshTokenAttachesLoggedOutWithoutARequest) {
  const std::string alice = rememberedAlice(world_.expiredToken("alice"), std::nullopt);
  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, false}));
  EXPECT_TRUE(world_.requests().empty());
}

TEST_F(StartupSelectionTest, TokenWhosePrincipalMapsToAnotherProfileAttachesLoggedOut) {
  world_.mappedProfile("bob");
  const std::string alice = rememberedAlice(world_.validToken("bob"), "r1");
  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, false}));
}

TEST_F(StartupSelectionTest, RememberedProfileWithoutDirectoryIsForgotten) {
  const std::string alice = world_.mappedProfile("alice", false);
  world_.run(world_.profiles().markActiveProfile(alice));
  world_.storeTokens(alice, world_.validToken("alice"), "r1");

  EXPECT_EQ(preflight(), std::nullopt);
  EXPECT_EQ(registry().activeProfileId(), std::nullopt);
}

TEST_F(StartupSelectionTest, NothingRememberedIsNoSelection) { EXPECT_EQ(preflight(), std::nullopt); }

class RememberedBootstrapTest : public StartupSelectionTest {
 protected:
  void SetUp() override {
    bootstrapId_ = world_.run(world_.profiles().ensureBootstrapProfileId());
    world_.makeDirectory(bootstrapId_);
    world_.run(world_.profiles().markActiveProfile(bootstrapId_));
  }
  std::string bootstrapId_;
};

TEST_F(RememberedBootstrapTest, TheOneOtherMappedProfileWithAValidSessionIsAttachedSignedIn) {
  const std::string alice = world_.mappedProfile("alice");
  world_.storeTokens(alice, world_.validToken("alice"), "r1");
  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, true}));
}

TEST_F(RememberedBootstrapTest, TwoOtherMappedProfilesLeaveTheBootstrapProfileLoggedOut) {
  const std::string alice = world_.mappedProfile("alice");
  const std::string bob = world_.mappedProfile("bob");
  world_.storeTokens(alice, world_.validToken("alice"), "r1");
  world_.storeTokens(bob, world_.validToken("bob"), "r2");
  EXPECT_EQ(preflight(), (RememberedProfileSelection{bootstrapId_, false}));
}

TEST_F(RememberedBootstrapTest, TheOneOtherMappedProfileLoggedOutLeavesTheBootstrapProfile) {
  world_.mappedProfile("alice");
  EXPECT_EQ(preflight(), (RememberedProfileSelection{bootstrapId_, false}));
}

// An entry database holding `epochs` Epochs and nothing else.
void trackerDatabase(const std::filesystem::path& file, int epochs) {
  sqlite::Connection db = sqlite::Connection::open(file);
  db.executeScript("CREATE TABLE epochs(id TEXT); CREATE TABLE categories(id TEXT);"
                   "CREATE TABLE epoch_worklog_syncs(id TEXT);");
  for (int i = 0; i < epochs; ++i) db.execute("INSERT INTO epochs VALUES ('e')");
}

// The remembered bootstrap profile without tracker data gives way to the one
// mapped profile that has some; its data decides, not its session.
TEST_F(RememberedBootstrapTest, TheOnlyMappedProfileWithTrackerDataBecomesTheActiveOne) {
  const std::string alice = world_.mappedProfile("alice");
  trackerDatabase(configuration_.forProfile(bootstrapId_).dbFilePath(), 0);
  trackerDatabase(configuration_.forProfile(alice).dbFilePath(), 1);

  EXPECT_EQ(preflight(), (RememberedProfileSelection{alice, false}));
  EXPECT_EQ(registry().activeProfileId(), alice);
}

TEST(SelectDurableProfileRecovery, NamesTheOnlyMappedProfileWithDataWhileTheBootstrapHasNone) {
  const std::string boot = "p_00000000-0000-4000-8000-000000000001";
  const std::string a = "p_00000000-0000-4000-8000-00000000000a";
  const std::string b = "p_00000000-0000-4000-8000-00000000000b";
  const auto registry = LocalProfileRegistry()
                            .withBootstrapProfile(boot)
                            .withProfile("alice", a, false)
                            .withProfile("bob", b, false)
                            .withActiveProfile(boot);
  EXPECT_EQ(selectDurableProfileRecovery({a}, registry), a);
  EXPECT_EQ(selectDurableProfileRecovery({a, b}, registry), std::nullopt);
  EXPECT_EQ(selectDurableProfileRecovery({boot, a}, registry), std::nullopt);
  EXPECT_EQ(selectDurableProfileRecovery({}, registry), std::nullopt);
  EXPECT_EQ(selectDurableProfileRecovery({a}, registry.withActiveProfile(b)), std::nullopt);
}

}  // namespace
}  // namespace qv
