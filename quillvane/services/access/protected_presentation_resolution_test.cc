// The protected presentation of encrypted Epochs: a real key manager whose
// read-cache guard refuses as the access flows' holds do. Exactly five
// refusals read as a locked Epoch with their hold code; anything else fails.
#include "quillvane/services/access/protected_presentation_resolution.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/access/personal_access_reconciliation_gate.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/access/personal_data_access_state_client.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/testing/key_manager_world.h"
#include "quillvane/services/profile/journals/personal_recovery_rollback_journal_store.h"
#include "quillvane/services/profile/local_recovery_pending_exception.h"
#include "quillvane/services/profile/profile_scoped_secure_storage.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"
#include "testing/fakes/in_memory_secure_storage.h"
#include "testing/fakes/temp_dir.h"

namespace qv::access {
namespace {

constexpr char kProfile[] = "p_6d1f0a52-9c4e-4b8a-9f3e-2a7c5b8d1e40";

class ProtectedPresentation : public ::testing::Test {
 protected:
  void SetUp() override {
    // One session makes the keys; the next one resolves them through its guard.
    keys::EpochKeyManager maker(storage_, logger_, keys::EpochKeyManagerOptions{.database = database_});
    const std::optional<keys::ResolvedKey> dek = runTask(maker.createPersonalDek(true));
    ASSERT_TRUE(dek);
    dekId_ = dek->keyId;
    keys::EpochKeyManagerOptions options;
    options.database = database_;
    options.personalDekReadCacheGuard = [this]() -> Task<void> {
      if (refusal_) refusal_();
      co_return;
    };
    manager_ = std::make_unique<keys::EpochKeyManager>(storage_, logger_, std::move(options));
  }
  schema::EpochEntity sealedEpoch(const std::string& id) {
    schema::EpochEntity epoch;
    epoch.id = id;
    epoch.isEncrypted = true;
    epoch.visibility = "private";
    epoch.dekId = dekId_;
    epoch.encryptedPayload = "sealed";
    return epoch;
  }
  crypto::DekResolutionResult resolve(const std::string& id, ExpectedHoldReporter reporter) {
    return runTask(resolveDekForProtectedPresentation(sealedEpoch(id), *manager_, std::move(reporter)));
  }

  void TearDown() override { runTask(database_->close()); }

  qv::test::TempDir dir_;
  std::shared_ptr<schema::Database> database_ = schema::Database::withConfig(
      std::make_shared<schema::AutotrackingNativeSqliteConfig>(dir_.file("local.sqlite")));
  std::shared_ptr<SecureStorage> storage_ = std::make_shared<ProfileScopedSecureStorage>(
      kProfile, std::make_shared<qv::test::InMemorySecureStorage>());
  std::shared_ptr<AppLogger> logger_ =
      std::make_shared<AppLogger>(LogLevel::error, std::make_shared<keys::test::LinesSink>());
  std::string dekId_;
  std::function<void()> refusal_;
  std::unique_ptr<keys::EpochKeyManager> manager_;
};

TEST_F(ProtectedPresentation, WithoutAHoldTheKeyIsResolved) {
  std::vector<std::string> holds;
  const crypto::DekResolutionResult result = resolve("e1", [&holds](const std::string& code) { holds.push_back(code); });
  EXPECT_EQ(result.status, crypto::DekResolutionStatus::ok);
  EXPECT_TRUE(result.key);
  EXPECT_TRUE(holds.empty());
}

TEST_F(ProtectedPresentation, EachExpectedHoldReadsAsRemoteUnavailableWithItsCode) {
  struct Case {
    std::function<void()> refuse;
    std::string code;
  };
  const std::vector<Case> cases = {
      {[] { throw journals::PersonalRecoveryRollbackMutationBlocked(); }, "recovery_rollback"},
      {[] { throw LocalRecoveryPendingException("Local recovery is pending."); }, "local_recovery_pending"},
      {[] { throw PersonalDataAccessCheckFailure("recovery_in_progress", 409); },
       "GET /portal/personal-data-access-state/: HTTP 409; recovery_in_progress"},
      {[] { throw PersonalAuthorityReconstructionSyncException(PersonalAuthorityStatus{}); },
       "authority_reconstruction"},
      {[] { throw PersonalAccessReconciliationRequired(); }, "reconciliation_required"},
  };
  for (const Case& c : cases) {
    refusal_ = c.refuse;
    std::vector<std::string> holds;
    const crypto::DekResolutionResult result =
        resolve("e1", [&holds](const std::string& code) { holds.push_back(code); });
    EXPECT_EQ(result.status, crypto::DekResolutionStatus::remoteUnavailable) << c.code;
    EXPECT_FALSE(result.key) << c.code;
    EXPECT_EQ(holds, std::vector<std::string>{c.code});
  }
}

TEST_F(ProtectedPresentation, APendingRecoveryIsReportedOncePerEpoch) {
  refusal_ = [] { throw LocalRecoveryPendingException("Local recovery is pending."); };
  std::vector<std::string> holds;
  for (const char* id : {"e1", "e2", "e3"}) {
    EXPECT_EQ(resolve(id, [&holds](const std::string& code) { holds.push_back(code); }).status,
              crypto::DekResolutionStatus::remoteUnavailable);
  }
  EXPECT_EQ(holds, (std::vector<std::string>(3, "local_recovery_pending")));
}

TEST_F(ProtectedPresentation, WithoutACallbackTheHoldIsOnlyInTheResult) {
  refusal_ = [] { throw PersonalAccessReconciliationRequired(); };
  EXPECT_EQ(resolve("e1", {}).status, crypto::DekResolutionStatus::remoteUnavailable);
}

TEST_F(ProtectedPresentation, AnyOtherErrorReachesTheCallerUnchanged) {
  struct DiskFull : std::runtime_error {
    DiskFull() : std::runtime_error("database or disk is full") {}
  };
  refusal_ = [] { throw DiskFull(); };
  bool reported = false;
  try {
    resolve("e1", [&reported](const std::string&) { reported = true; });
    ADD_FAILURE() << "no error";
  } catch (const DiskFull& error) {
    EXPECT_STREQ(error.what(), "database or disk is full");
  }
  EXPECT_FALSE(reported);
}

}  // namespace
}  // namespace qv::access
