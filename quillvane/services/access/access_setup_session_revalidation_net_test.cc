// The access set-up revalidation against the loopback backend: the real API
// client's refresh, tokens minted by the fake.
#include "quillvane/services/access/access_setup_session_revalidation.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/http/http_client.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/api/testing/recording_log_sink.h"
#include "quillvane/services/profile/registry/local_profile_registry.h"
#include "quillvane/utils/app_logger.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv::access {
namespace {

using test::FakeBackend;
using Failure = AccessSetupSessionFailure;

constexpr char kProfile[] = "p_0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOtherProfile[] = "p_1b4e28ba-2fa1-41d2-883f-0016d3cca427";
constexpr char kBootstrap[] = "p_2c5f39cb-3ab2-42e3-994a-1127e4ddb538";

std::int64_t inAnHour() { return SystemClock::instance().now().seconds() + 3600; }
std::string tokenOf(const std::string& principal) { return FakeBackend::mintAccessToken(principal, inAnHour()); }

class AccessSetupRevalidation : public ::testing::Test {
 protected:
  std::shared_ptr<QuillvaneApiService> service() {
    QuillvaneApiServiceSettings settings;
    settings.authenticated = true;
    settings.accountBaseUrl = backend_.accountBaseUrl();
    settings.portalBaseUrl = backend_.portalBaseUrl();
    settings.syncBaseUrl = backend_.syncBaseUrl();
    return std::make_shared<QuillvaneApiService>(std::move(settings), store_, logger_,
                                                 sendThrough(std::make_shared<HttpClient>()));
  }

  // The failure's name, "continued" when the continuation ran, or the text
  // of another error.
  std::string outcome(std::optional<std::string> token, const std::string& profile,
                      const LocalProfileRegistry& registry) {
    runTask(store_->write("access_token", token.value_or("")));
    runTask(store_->write("refresh_token", "r1"));
    auto api = service();
    continuedWith_.clear();
    try {
      runTask(revalidateAccessSetupSession(
          std::move(token), profile,
          [this](const std::string& id) -> Task<void> {
            continuedWith_.push_back(id);
            co_return;
          },
          [api] { return api->refreshToken(); }, registry));
    } catch (const AccessSetupSessionRevalidationException& error) {
      EXPECT_TRUE(continuedWith_.empty());
      return std::string(accessSetupSessionFailureName(error.failure()));
    } catch (const std::exception& error) {
      return std::string("error: ") + error.what();
    }
    return "continued";
  }

  FakeBackend backend_{"alice"};
  std::shared_ptr<test::InMemorySecureStorage> store_ = std::make_shared<test::InMemorySecureStorage>();
  std::shared_ptr<test::RecordingSink> sink_ = std::make_shared<test::RecordingSink>();
  std::shared_ptr<AppLogger> logger_ = std::make_shared<AppLogger>(LogLevel::trace, sink_);
  std::vector<std::string> continuedWith_;
};

TEST_F(AccessSetupRevalidation, EachRefusalNamesItsReasonAndOnlyABoundRefreshContinues) {
  const LocalProfileRegistry aliceMapped =
      LocalProfileRegistry().withBootstrapProfile(kBootstrap).withProfile("alice", kProfile, false);
  const LocalProfileRegistry bobOwnsProfile =
      LocalProfileRegistry().withBootstrapProfile(kBootstrap).withProfile("bob", kProfile, false);
  const LocalProfileRegistry aliceElsewhere =
      LocalProfileRegistry().withBootstrapProfile(kBootstrap).withProfile("alice", kOtherProfile, false);
  const LocalProfileRegistry onlyBootstrap = LocalProfileRegistry().withBootstrapProfile(kBootstrap);
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::string profile;
    LocalProfileRegistry registry;
    FakeBackend::RefreshAnswer refresh = FakeBackend::RefreshAnswer::rotate;
    nlohmann::json refreshedClaims = nlohmann::json::object();
    std::string expected;
    std::size_t refreshes = 0;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt, kProfile, aliceMapped, {}, {}, "missingToken"},
      {"an empty token", "", kProfile, aliceMapped, {}, {}, "missingToken"},
      {"differing sub and user_id",
       FakeBackend::mintToken({{"sub", "alice"}, {"user_id", "mallory"}, {"exp", inAnHour()}}), kProfile,
       aliceMapped, {}, {}, "invalidToken"},
      {"a token that does not decode", "not-a-token", kProfile, aliceMapped, {}, {}, "invalidToken"},
      {"unmapped principal on the bootstrap profile", tokenOf("alice"), kBootstrap, onlyBootstrap, {}, {},
       "unboundLocalProfile"},
      {"unmapped principal on a profile of another account", tokenOf("alice"), kProfile, bobOwnsProfile, {}, {},
       "currentProfileOwnedByAnotherAccount"},
      {"unmapped principal on an unmapped profile", tokenOf("alice"), kProfile, onlyBootstrap, {}, {},
       "principalUnmapped"},
      {"principal mapped to another profile", tokenOf("alice"), kProfile, aliceElsewhere, {}, {},
       "mappedToOtherProfile"},
      {"refresh refused with 401", tokenOf("alice"), kProfile, aliceMapped, FakeBackend::RefreshAnswer::unauthorized,
       {}, "refreshUnavailable", 1},
      {"a refreshed token of another account", tokenOf("alice"), kProfile, aliceMapped,
       FakeBackend::RefreshAnswer::rotate, {{"sub", "bob"}}, "refreshedBindingMismatch", 1},
      {"a refreshed token with conflicting claims", tokenOf("alice"), kProfile, aliceMapped,
       FakeBackend::RefreshAnswer::rotate, {{"user_id", "mallory"}}, "refreshedBindingMismatch", 1},
      {"a refresh keeping the binding", tokenOf("alice"), kProfile, aliceMapped, FakeBackend::RefreshAnswer::rotate,
       {}, "continued", 1},
  };
  std::size_t refreshesBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.answerRefreshWith(c.refresh);
    backend_.setExtraAccessClaims(c.refreshedClaims);
    EXPECT_EQ(outcome(c.token, c.profile, c.registry), c.expected);
    const std::size_t refreshes = backend_.countOf("POST", "/token/refresh/");
    EXPECT_EQ(refreshes - refreshesBefore, c.refreshes) << "only a bound token is refreshed";
    refreshesBefore = refreshes;
    if (c.expected == "continued") {
      EXPECT_EQ(continuedWith_, std::vector<std::string>{c.profile});
    }
  }
}

TEST_F(AccessSetupRevalidation, TheContinuationsSessionChangedRefusalPassesThrough) {
  const LocalProfileRegistry registry = LocalProfileRegistry().withProfile("alice", kProfile, false);
  runTask(store_->write("refresh_token", "r1"));
  auto api = service();
  try {
    runTask(revalidateAccessSetupSession(
        tokenOf("alice"), kProfile,
        [](const std::string&) -> Task<void> {
          throw AccessSetupSessionRevalidationException(Failure::sessionChanged);
          co_return;
        },
        [api] { return api->refreshToken(); }, registry));
    FAIL() << "the continuation's refusal must reach the caller";
  } catch (const AccessSetupSessionRevalidationException& error) {
    EXPECT_EQ(error.failure(), Failure::sessionChanged);
    EXPECT_STREQ(error.what(), "sessionChanged");
  }
  EXPECT_EQ(backend_.countOf("POST", "/token/refresh/"), 1u);
}

}  // namespace
}  // namespace qv::access
