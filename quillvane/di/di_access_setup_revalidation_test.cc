// The session's access protocol services and the container's revalidation
// of the attached profile before a Personal access set-up resumes.
#include <gtest/gtest.h>

#include <string>

#include "base/async/detach.h"
#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/access/access_setup_session_revalidation.h"
#include "quillvane/services/access/personal_reconciliation_databases.h"
#include "quillvane/services/authority/personal_source_authority_enrollment_coordinator.h"
#include "quillvane/services/profile/journals/personal_possession_proof_journals.h"
#include "quillvane_schema/database/database.h"

namespace qv {
namespace {

using test::DiTestWorld;
using test::jsonResponse;

class AccessSetupRevalidationSession : public ::testing::Test {
 protected:
  void signIn(const std::string& principal) {
    world_.run(Di::setup());
    world_.run(Di::activateAfterAuthentication(world_.validToken(principal), std::string("r1")));
    ASSERT_TRUE(Di::isAuthenticated());
  }
  // The refresh answers a token of `principal`.
  void refreshAs(const std::string& principal) {
    const std::string fresh = world_.validToken(principal);
    world_.respondWith([fresh](const HttpRequest& request) -> std::optional<HttpResponse> {
      if (request.url.find("/token/refresh/") == std::string::npos) return jsonResponse(404, "{}");
      return jsonResponse(200, R"({"access":")" + fresh + "\"}");
    });
  }
  std::string failureOf(Task<void> task) {
    try {
      world_.run(std::move(task));
    } catch (const access::AccessSetupSessionRevalidationException& error) {
      return std::string(access::accessSetupSessionFailureName(error.failure()));
    }
    return "";
  }

  DiTestWorld world_;
};

TEST_F(AccessSetupRevalidationSession, EverySessionHasTheProtocolStoresAndTheReconciliationDatabases) {
  world_.run(Di::setup());
  ASSERT_NE(Di::find<journals::PersonalSourceAuthorityEnrollmentJournalStore>(), nullptr)
      << "a logged-out session has its storage and hold too";
  ASSERT_NE(Di::find<authority::PersonalSourceAuthorityEnrollmentCoordinator>(), nullptr);
  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  auto enrollment = Di::find<journals::PersonalSourceAuthorityEnrollmentJournalStore>();
  auto checkpoint = Di::find<journals::PersonalUmkAuthorityCheckpointJournalStore>();
  ASSERT_NE(enrollment, nullptr);
  ASSERT_NE(checkpoint, nullptr);
  EXPECT_NE(Di::find<authority::PersonalSourceAuthorityEnrollmentCoordinator>(), nullptr)
      << "the coordinator is registered beside its journal store";
  EXPECT_EQ(std::optional<std::string>(enrollment->profileId()), Di::activeProfileId());
  world_.run(enrollment->write(journals::PersonalSourceAuthorityEnrollmentJournal::prepare(
      *Di::activeProfileId(), "6f1c2a3e-9d4b-4c5a-8e7f-0a1b2c3d4e5f")));
  EXPECT_TRUE(world_.run(enrollment->read()).has_value());
  EXPECT_FALSE(world_.run(checkpoint->read()).has_value());

  // The session's database file is not named as a profile database here,
  // so the layout is refused before anything opens.
  auto databases = Di::find<access::PersonalReconciliationDatabases>();
  ASSERT_NE(databases, nullptr);
  try {
    world_.run(databases->use<void>([](const access::PersonalReconciliationDatabases::DatabaseList&) -> Task<void> {
      co_return;
    }));
    ADD_FAILURE() << "the test world's database file has no recognized name";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), access::kUnrecognizedProfileDatabaseLayoutMessage);
  }
}

TEST_F(AccessSetupRevalidationSession, ABoundRefreshRebuildsTheSessionForTheSameProfile) {
  signIn("alice");
  const auto profile = Di::activeProfileId();
  const int generation = Di::sessionGeneration().value();
  refreshAs("alice");
  EXPECT_EQ(failureOf(Di::revalidateActiveProfileForAccessSetup()), "");
  EXPECT_EQ(Di::activeProfileId(), profile);
  EXPECT_GT(Di::sessionGeneration().value(), generation);
  EXPECT_TRUE(Di::isAuthenticated());
}

TEST_F(AccessSetupRevalidationSession, ARefreshOfAnotherAccountIsRefusedWithoutARebuild) {
  signIn("alice");
  const int generation = Di::sessionGeneration().value();
  refreshAs("bob");
  EXPECT_EQ(failureOf(Di::revalidateActiveProfileForAccessSetup()), "refreshedBindingMismatch");
  EXPECT_EQ(Di::sessionGeneration().value(), generation);
}

TEST_F(AccessSetupRevalidationSession, ASignOutDuringTheRefreshRefusesTheRevalidationAndRebuildsNothing) {
  signIn("alice");
  const std::string fresh = world_.validToken("alice");
  // The user signs out while the refresh is under way.
  world_.respondWith([fresh](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (request.url.find("/token/refresh/") == std::string::npos) return jsonResponse(404, "{}");
    detach(Di::detachActiveProfile());
    return jsonResponse(200, R"({"access":")" + fresh + "\"}");
  });
  EXPECT_EQ(failureOf(Di::revalidateActiveProfileForAccessSetup()), "refreshUnavailable");
  EXPECT_FALSE(Di::isAuthenticated()) << "the refused revalidation rebuilt nothing";
}

}  // namespace
}  // namespace qv
