#include "quillvane/di/startup_token_refresh.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "quillvane/di/di.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"
#include "quillvane/services/api/backend_base.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/hostile_http_server.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

using test::FakeBackend;

class StartupRefreshNetTest : public ::testing::Test {
 protected:
  std::int64_t now() const { return SystemClock::instance().now().seconds(); }

  std::optional<std::string> refresh(std::optional<std::string> refreshToken) {
    return runTask(refreshScopedAccessToken(defaultHttpSend(), SystemClock::instance(), server_.baseUrl(),
                                            std::move(refreshToken), storage_));
  }

  FakeBackend server_{"alice", now()};
  std::shared_ptr<test::InMemorySecureStorage> storage_ = std::make_shared<test::InMemorySecureStorage>();
};

TEST_F(StartupRefreshNetTest, RotationOverLoopbackStoresBothTokens) {
  server_.answerRefreshWith(FakeBackend::RefreshAnswer::rotate);
  const auto access = refresh("r1");
  ASSERT_TRUE(access.has_value());
  EXPECT_EQ(*access, server_.lastIssuedAccessToken());
  EXPECT_EQ(storage_->entries().at("access_token"), *access);
  EXPECT_EQ(storage_->entries().at("refresh_token"), server_.lastIssuedRefreshToken());
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests().front().header("Content-Type"), "application/json");
  EXPECT_EQ(server_.refreshTokensReceived(), std::vector<std::string>{"r1"});
}

TEST_F(StartupRefreshNetTest, RefusedOrExpiredAnswersStoreNothing) {
  for (auto answer : {FakeBackend::RefreshAnswer::unauthorized, FakeBackend::RefreshAnswer::expiredAccess}) {
    server_.answerRefreshWith(answer);
    EXPECT_EQ(refresh("r1"), std::nullopt);
    EXPECT_TRUE(storage_->entries().empty());
  }
}

// An answer built to exhaust memory is cut off at the account limit; the
// stored tokens stay as they were.
TEST(StartupRefreshHostileNetTest, HostileAnswerIsRefusedWithBoundedMemory) {
  test::HostileHttpServer server;
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  for (auto body : {test::HostileHttpServer::Body::gzipBomb, test::HostileHttpServer::Body::hugeContentLength,
                    test::HostileHttpServer::Body::endlessChunked}) {
    SCOPED_TRACE(static_cast<int>(body));
    test::HostileHttpServer::Answer answer;
    answer.body = body;
    answer.bytes = std::uint64_t{64} << 20;
    server.answer("/token/refresh/", answer);
    test::resetPeakResidentBytes();
    const std::uint64_t before = test::peakResidentBytes();
    EXPECT_EQ(runTask(refreshScopedAccessToken(defaultHttpSend(), SystemClock::instance(), server.baseUrl(), "r1",
                                               storage)),
              std::nullopt);
    EXPECT_LT(test::peakGrowthSince(before), kAccountAnswerLimit + (std::uint64_t{48} << 20));
    EXPECT_TRUE(storage->entries().empty());
  }
  EXPECT_EQ(server.requestCount(), 3u);
}

TEST_F(StartupRefreshNetTest, NoRefreshTokenSendsNothing) {
  EXPECT_EQ(refresh(std::nullopt), std::nullopt);
  EXPECT_EQ(refresh(""), std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(StartupSetUpNetTest, RememberedExpiredSessionIsRefreshedOverLoopbackAndAttachedSignedIn) {
  test::TempDir root;
  const std::int64_t now = SystemClock::instance().now().seconds();
  FakeBackend server("alice", now);
  server.answerRefreshWith(FakeBackend::RefreshAnswer::noRotation);
  auto device = std::make_shared<test::InMemorySecureStorage>();
  Di::resetForTesting();
  installDeviceSecureStorage(device);
  DiHost host;
  const std::string baseUrl = server.baseUrl();
  host.loadConfiguration = [path = root.path(), baseUrl]() -> Task<AppConfig> {
    AppConfigValues values;
    values.appLocalDir = path;
    values.dbFilePath = path / "quillvane.sqlite";
    values.metaDbFilePath = path / "quillvane_meta.sqlite";
    values.logFilePath = path / "quillvane.log";
    values.backendAccountBaseUrl = baseUrl;
    return [](AppConfigValues v) -> Task<AppConfig> { co_return AppConfig(std::move(v)); }(std::move(values));
  };
  Di::installHost(std::move(host));

  ProfileManager profiles(device);
  const std::string alice = runTask(profiles.resolveOrCreateProfileId("alice"));
  std::filesystem::create_directories(ProfilePathResolver(root.path()).profileDirectory(alice));
  runTask(profiles.markActiveProfile(alice));
  auto storage = std::make_shared<ProfileScopedSecureStorage>(alice, device);
  runTask(storage->write("access_token", FakeBackend::mintAccessToken("alice", now - 60)));
  runTask(storage->write("refresh_token", "r1"));

  runTask(Di::setup());

  EXPECT_EQ(Di::activeProfileId(), alice);
  EXPECT_TRUE(Di::isAuthenticated());
  EXPECT_EQ(runTask(storage->read("access_token")), server.lastIssuedAccessToken());
  EXPECT_EQ(runTask(storage->read("refresh_token")), "r1");
  runTask(Di::shutdownApplication());
  Di::resetForTesting();
  Di::installHost({});
}

}  // namespace
}  // namespace qv
