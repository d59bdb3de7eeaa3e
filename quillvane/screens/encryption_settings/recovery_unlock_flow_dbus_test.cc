// The unlock behind the dialog over the session's real keyring, the loopback
// backend and a real shared folder: which source opens the key, what each
// failure says, and which follow-ups run after an unlock.
#include "quillvane/screens/encryption_settings/recovery_unlock_flow.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/encryption_settings/testing/unlock_world.h"
#include "testing/fakes/fake_backend.h"

namespace qv::encryption_settings {
namespace {

using qv::test::FakeBackend;

constexpr char kInvalidOnServer[] =
    "Failed to unlock access. Invalid access code or password, or no access methods found on server.";
constexpr char kSessionRefused[] = "Your session was not accepted. Sign in again, then retry unlocking.";
constexpr char kNoFolderMethods[] =
    "No access methods found in filesystem sync. Please ensure access was set up on another device.";

class RecoveryUnlockFlowTest : public ::testing::Test {
 protected:
  // Runs one unlock of `typed`; the flow stays for its state.
  bool unlock(const std::string& typed, RecoveryUnlockInputs inputs = {},
              std::optional<RecoveryUnlockServices> services = std::nullopt) {
    flow_ = std::make_unique<RecoveryUnlockFlow>(services ? *services : world_.services(), std::move(inputs));
    return runTask(flow_->unlock(typed, [] { return true; }));
  }
  std::string error() const { return flow_->errorMessage().value_or(""); }
  RecoveryUnlockInputs withFolder() {
    RecoveryUnlockInputs inputs;
    inputs.syncFolderPath = world_.folder().string();
    return inputs;
  }

  test::UnlockWorld world_;
  std::unique_ptr<RecoveryUnlockFlow> flow_;
};

// An Access Code typed in lower case, in groups and with blanks around it.
std::string sloppily(const std::string& code) {
  std::string typed = "  ";
  for (char c : code) typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return typed + " \n";
}

TEST_F(RecoveryUnlockFlowTest, ASloppyCodeOpensTheAccountKeyAndMarksSetUpWithoutReadingTheFolder) {
  world_.onAccount(world_.codeWrap());
  world_.inFolder(world_.codeWrap());

  EXPECT_TRUE(unlock(sloppily(world_.displayCode()), withFolder()));

  EXPECT_TRUE(world_.unlocked());
  EXPECT_EQ(world_.setupState(), "complete:" + world_.kid());
  EXPECT_EQ(world_.folderReads, 0) << "the server unlocked: the folder is not read";
  EXPECT_FALSE(flow_->errorMessage());
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=inputKind kind=code"));
  EXPECT_TRUE(world_.log().contains("[Recovery Unlock] Successfully decoded recovery code (32 bytes)"));
  EXPECT_TRUE(world_.log().contains("[Recovery Unlock] Successfully unlocked via server"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=reconciliationSkipped"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=teamAccessThrew"));
  EXPECT_TRUE(world_.log().contains("[Recovery Unlock] Team access sync skipped"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=dialogSucceeded"));
}

TEST_F(RecoveryUnlockFlowTest, AWrongPasswordFailsWithTheServerSentenceAndLeavesSetUpUnmarked) {
  world_.onAccount(world_.passwordWrap("correct horse battery staple"));

  EXPECT_FALSE(unlock("wrong horse battery staple"));

  EXPECT_EQ(error(), kInvalidOnServer);
  EXPECT_FALSE(flow_->unlocking());
  EXPECT_FALSE(world_.setupState());
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=keyUnlockFailed category=unlockNotConfirmed"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=dialogFailed"));
}

TEST_F(RecoveryUnlockFlowTest, AFolderOpensTheKeyWhenTheServerHasNone) {
  world_.inFolder(world_.passwordWrap("correct horse battery staple"));

  EXPECT_TRUE(unlock("correct horse battery staple", withFolder()));

  EXPECT_EQ(world_.folderReads, 1);
  EXPECT_EQ(world_.setupState(), "complete:" + world_.kid());
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=wrapFetch phase=available source=filesystem"));
  EXPECT_TRUE(world_.log().contains("[Recovery Unlock] Successfully unlocked via filesystem"));
}

TEST_F(RecoveryUnlockFlowTest, ARefusedServerAndAnEmptyFolderGiveTheCombinedSentence) {
  world_.provisioning().backend.always("GET", "/portal/umk-wraps/", FakeBackend::apiError(403, "forbidden"));
  world_.provisioning().backend.always("GET", "/portal/umk-wraps/latest-key-id/",
                                       FakeBackend::apiError(403, "forbidden"));

  EXPECT_FALSE(unlock(world_.displayCode(), withFolder()));

  EXPECT_EQ(error(), std::string("Access unlock failed from both server and filesystem. Server: ") + kSessionRefused +
                         ". Filesystem: " + kNoFolderMethods);
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=keyUnlockFailed category=multipleSourcesFailed"));
  EXPECT_TRUE(world_.log().contains("[Recovery Unlock] Server unlock error"));
}

TEST_F(RecoveryUnlockFlowTest, WithoutAnySourceNothingIsTried) {
  EXPECT_FALSE(unlock(world_.displayCode(), {}, world_.services(false)));

  EXPECT_EQ(error(), "No access source available. Please check your internet connection or configure filesystem sync.");
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=keyUnlockFailed category=noSourceConfigured"));
  EXPECT_TRUE(world_.log().contains(
      "[RECOVERY_STAGE] event=wrapFetch phase=unavailable source=server wrap_count=0 usable_method_count=0"));
  EXPECT_TRUE(world_.provisioning().backend.requestsTo("GET", "/portal/umk-wraps/").empty());
}

TEST_F(RecoveryUnlockFlowTest, EmptyInputAsksForACodeOrPassword) {
  EXPECT_FALSE(unlock(" \t "));
  EXPECT_EQ(error(), "Please enter your access code or password.");
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=submissionEmpty"));
  EXPECT_TRUE(world_.provisioning().backend.requests().empty());
}

TEST_F(RecoveryUnlockFlowTest, PasswordsWithAnOuterBlankOpenWhetherWrappedAsTypedOrTrimmed) {
  struct Case {
    std::string name;
    std::string wrapped;
  };
  // The set-up wizard wraps a password as typed; adding a method trims it.
  for (const Case& c : {Case{"wizard-made", "tree lamp wolf moon river "}, Case{"add-made", "tree lamp wolf moon river"}}) {
    test::UnlockWorld world;
    world.onAccount(world.passwordWrap(c.wrapped));
    RecoveryUnlockFlow flow(world.services(), {});
    EXPECT_TRUE(runTask(flow.unlock("tree lamp wolf moon river ", [] { return true; }))) << c.name;
    EXPECT_EQ(world.setupState(), "complete:" + world.kid()) << c.name;
  }
}

TEST_F(RecoveryUnlockFlowTest, CodeShapedTextThatIsNoCodeIsTriedAsPassword) {
  // 51 characters of the alphabet: it looks like a code but decodes short.
  std::string typed = world_.displayCode();
  std::erase(typed, '-');
  typed.pop_back();
  world_.onAccount(world_.passwordWrap(typed));

  EXPECT_TRUE(unlock(typed));
  EXPECT_TRUE(world_.log().contains("Recovery code decoded to 31 bytes, expected 32"));
  EXPECT_TRUE(world_.log().contains("[Recovery Unlock] Failed to decode as recovery code, treating as password"));
}

TEST_F(RecoveryUnlockFlowTest, CurrentAccountModePassesTheCodeAndTheTextAndLeavesSetUpUnmarked) {
  RecoveryUnlockServices services = world_.services();
  std::vector<std::pair<std::string, bool>> calls;
  services.unlockCurrentAccount = [&calls](RecoveryUnlockServices::Password password,
                                           RecoveryUnlockServices::Secret secret) -> Task<crypto::CurrentAccountUnlock> {
    calls.emplace_back(password ? std::string(password->view()) : "", secret.has_value());
    co_return crypto::CurrentAccountUnlock::unlocked;
  };
  RecoveryUnlockInputs inputs;
  inputs.currentAccountVerification = true;
  const std::string typed = " " + world_.displayCode() + " ";

  EXPECT_TRUE(unlock(typed, inputs, services));

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, typed) << "the text as typed, beside the decoded code";
  EXPECT_TRUE(calls[0].second);
  EXPECT_FALSE(world_.setupState()) << "verification does not mark the set-up";
}

TEST_F(RecoveryUnlockFlowTest, CurrentAccountOutcomesHaveTheirSentences) {
  struct Case {
    crypto::CurrentAccountUnlock outcome;
    std::string message;
    std::string category;
  };
  const std::vector<Case> cases = {
      {crypto::CurrentAccountUnlock::noSupportedMethod,
       "No supported access code or password is available for the current account key. Check Data access for your "
       "saved access methods.",
       "serverSourceFailed"},
      {crypto::CurrentAccountUnlock::credentialsRejected,
       "That code or password could not verify the current account key. Use your existing access method.",
       "unlockNotConfirmed"},
      {crypto::CurrentAccountUnlock::accountKeyUnverified,
       "The access method could not be matched to the current account keys. Check Data access and try again.",
       "unlockNotConfirmed"},
  };
  for (const Case& c : cases) {
    RecoveryUnlockServices services = world_.services();
    services.unlockCurrentAccount = [outcome = c.outcome](RecoveryUnlockServices::Password,
                                                          RecoveryUnlockServices::Secret) -> Task<crypto::CurrentAccountUnlock> {
      co_return outcome;
    };
    RecoveryUnlockInputs inputs;
    inputs.currentAccountVerification = true;
    EXPECT_FALSE(unlock("some password here", inputs, services));
    EXPECT_EQ(error(), c.message);
    EXPECT_TRUE(world_.log().contains("event=keyUnlockFailed category=" + c.category)) << c.category;
  }
}

TEST_F(RecoveryUnlockFlowTest, FollowUpsRunWithTheCredentialThatOpenedTheKey) {
  world_.onAccount(world_.passwordWrap("tree lamp wolf moon river"));
  RecoveryUnlockServices services = world_.services();
  std::vector<std::string> steps;
  services.resumeReconciliation = [&steps]() -> Task<void> {
    steps.push_back("reconcile");
    co_return;
  };
  services.synchronizeTeamAccess = [&steps](RecoveryUnlockServices::Secret secret,
                                            RecoveryUnlockServices::Password password) -> Task<TeamAccessCounts> {
    steps.push_back("team:" + std::string(password ? password->view() : "-") + (secret ? "+code" : ""));
    co_return TeamAccessCounts{3, 1, 1, 1};
  };
  services.startProjectKeyBackfill = [&steps] { steps.push_back("backfill"); };

  EXPECT_TRUE(unlock("tree lamp wolf moon river  ", {}, services));

  EXPECT_EQ(steps, (std::vector<std::string>{"reconcile", "team:tree lamp wolf moon river", "backfill"}));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=reconciliationReturned"));
  EXPECT_TRUE(world_.log().contains(
      "[RECOVERY_STAGE] event=teamAccessReturned workspace_count=3 ready_count=1 pending_count=1 failed_count=1"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=projectBackfillStarted"));
}

TEST_F(RecoveryUnlockFlowTest, AFailedReconciliationFailsTheUnlockButAFailedTeamSyncDoesNot) {
  world_.onAccount(world_.codeWrap());
  RecoveryUnlockServices failing = world_.services();
  failing.resumeReconciliation = []() -> Task<void> {
    throw std::runtime_error("reprotection failed");
    co_return;
  };
  EXPECT_FALSE(unlock(world_.displayCode(), {}, failing));
  EXPECT_EQ(error(),
            "Access could not be unlocked. Your access code or password was not changed. Check the available access "
            "source and try again.");
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=reconciliationFailed"));
  EXPECT_FALSE(world_.setupState());

  RecoveryUnlockServices teamFails = world_.services();
  teamFails.synchronizeTeamAccess = [](RecoveryUnlockServices::Secret,
                                       RecoveryUnlockServices::Password) -> Task<TeamAccessCounts> {
    throw std::runtime_error("team sync down");
    co_return TeamAccessCounts{};
  };
  EXPECT_TRUE(unlock(world_.displayCode(), {}, teamFails));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=teamAccessThrew"));
  EXPECT_EQ(world_.setupState(), "complete:" + world_.kid());
}

TEST_F(RecoveryUnlockFlowTest, AStagedSetUpIsOpenedInsteadOfTheAccountWrapsAndSkipsTheFollowUps) {
  RecoveryUnlockServices services = world_.services();
  bool reconciled = false;
  services.resumeReconciliation = [&reconciled]() -> Task<void> {
    reconciled = true;
    co_return;
  };
  std::vector<std::string> opened;
  crypto::KeyWrapRecord wrap = world_.codeWrap();
  keys::EpochKeyManager* keys = &world_.keys();
  services.unlockStagedSetup = [&opened, wrap, keys](access::PersonalAccessSetupStagingReceipt receipt,
                                                     RecoveryUnlockServices::Password,
                                                     RecoveryUnlockServices::Secret secret) -> Task<void> {
    opened.push_back(receipt.requestId);
    std::vector<crypto::KeyWrapRecord> wraps{wrap};
    Task<void> importing = keys->importUmkWraps(std::move(wraps), std::nullopt, std::move(secret));
    co_await std::move(importing);
  };
  RecoveryUnlockInputs inputs;
  inputs.setupStagingReceipt = access::PersonalAccessSetupStagingReceipt{};
  inputs.setupStagingReceipt->requestId = "request-1";

  EXPECT_TRUE(unlock(world_.displayCode(), inputs, services));

  EXPECT_EQ(opened, std::vector<std::string>{"request-1"});
  EXPECT_FALSE(reconciled);
  EXPECT_TRUE(world_.provisioning().backend.requestsTo("GET", "/portal/umk-wraps/").empty());
  EXPECT_TRUE(world_.log().contains(
      "[RECOVERY_STAGE] event=wrapFetch phase=available source=stagedSetup wrap_count=1 usable_method_count=1"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=reconciliationSkippedBySetupReceipt"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=teamAccessSkippedBySetupReceipt"));
}

TEST_F(RecoveryUnlockFlowTest, AnUnreadableFolderIsReported) {
  RecoveryUnlockServices services = world_.services(false);
  services.loadFolderWraps = [](const std::string&) -> std::vector<crypto::KeyWrapRecord> {
    throw std::runtime_error("permission denied");
  };
  EXPECT_FALSE(unlock(world_.displayCode(), withFolder(), services));
  EXPECT_EQ(error(), "Filesystem access check failed.");
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=wrapFetch phase=failed source=filesystem"));
  EXPECT_TRUE(world_.log().contains("[RECOVERY_STAGE] event=keyUnlockFailed category=filesystemSourceFailed"));
}

}  // namespace
}  // namespace qv::encryption_settings
