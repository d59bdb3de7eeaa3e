// The access reconciliation in the session: the gate and its coordinator for
// a signed-in account, the start-up inspection and what a failed one logs
// and holds back.
#include "quillvane/di/di_access_reconciliation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "quillvane/di/di.h"
#include "quillvane/di/di_test_world.h"
#include "quillvane/services/access/personal_access_reconciliation_coordinator.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/keys/epoch_key_manager.h"

namespace qv {
namespace {

using test::DiTestWorld;
using test::jsonResponse;

class DiAccessReconciliation : public ::testing::Test {
 protected:
  void signIn() {
    world_.run(Di::setup());
    world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
    ASSERT_TRUE(Di::isAuthenticated());
  }
  // Every log file of the data root, one after another.
  std::string logs() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(world_.dataRoot())) {
      if (entry.path().filename() != "quillvane.log") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }

  DiTestWorld world_;
};

TEST_F(DiAccessReconciliation, OnlyASignedInAccountHasTheGateAndItsInspectionRunsAtStartUp) {
  world_.run(Di::setup());
  EXPECT_EQ(Di::find<access::PersonalAccessReconciliationGate>(), nullptr) << "a local profile has no account";
  EXPECT_EQ(Di::find<access::PersonalAccessReconciliationCoordinator>(), nullptr);

  world_.run(Di::activateAfterAuthentication(world_.validToken("alice"), std::string("r1")));
  auto gate = Di::find<access::PersonalAccessReconciliationGate>();
  ASSERT_NE(gate, nullptr);
  EXPECT_NE(Di::find<access::PersonalAccessReconciliationCoordinator>(), nullptr);
  EXPECT_TRUE(gate->hasBoundInspection());
  EXPECT_TRUE(gate->inspectionComplete()) << "the account never set up data access: nothing to reconcile";
  EXPECT_NO_THROW(world_.run(gate->assertOrdinaryMutationAllowed()));
}

TEST_F(DiAccessReconciliation, AFailedInspectionIsLoggedAndHoldsBackPersonalWorkAndMaintenance) {
  world_.respondWith([](const HttpRequest& request) -> std::optional<HttpResponse> {
    if (request.url.find("/portal/personal-data-access-state/") != std::string::npos) {
      return jsonResponse(503, R"({"detail": "Service unavailable"})");
    }
    return jsonResponse(404, "{}");
  });
  ASSERT_NO_FATAL_FAILURE(signIn());
  auto gate = Di::find<access::PersonalAccessReconciliationGate>();
  ASSERT_NE(gate, nullptr);
  EXPECT_FALSE(gate->inspectionComplete());
  const std::string diagnostic = "GET /portal/personal-data-access-state/: HTTP 503; data_access_http_error";
  EXPECT_NE(logs().find("[PERSONAL ACCESS RECONCILIATION] Inspection remains blocked: " + diagnostic),
            std::string::npos)
      << logs();
  EXPECT_NE(logs().find("[PERSONAL ACCESS RECONCILIATION] Maintenance deferred: " + diagnostic), std::string::npos)
      << logs();
  // The key manager's Personal storage is behind the same gate.
  auto keys = Di::find<keys::EpochKeyManager>();
  EXPECT_THROW(world_.run(keys->ensureUmk()), PersonalDataAccessCheckFailure);
  EXPECT_THROW(world_.run(gate->assertOrdinaryMutationAllowed()), PersonalDataAccessCheckFailure);

  // Once the server answers, the next check inspects again and lets it through.
  world_.respondWith({});
  EXPECT_NO_THROW(world_.run(gate->assertOrdinaryMutationAllowed()));
  EXPECT_TRUE(gate->inspectionComplete());
}

}  // namespace
}  // namespace qv
