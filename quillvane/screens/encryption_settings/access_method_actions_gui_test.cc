// The access-method operations of the Data access page over the real access
// method manager: the session's keyring, a real shared folder and the
// loopback fake backend. The dialogs answer from a script, as the page's
// dialogs give their answers; the page's state and its snack bar are real.
#include <gtest/gtest.h>

#include <algorithm>

#include "quillvane/screens/encryption_settings/encryption_settings_access_method_add_actions.h"
#include "quillvane/screens/encryption_settings/encryption_settings_access_method_lifecycle_actions.h"
#include "quillvane/screens/encryption_settings/testing/access_method_world.h"

namespace qv::encryption_settings {
namespace {

using access::PersonalAccessMethodType;
using crypto::AccessMethodTargetState;
using qv::test::FakeHttpRequest;
using test::AccessMethodPage;
using test::AccessMethodWorld;
using test::ScriptedAccessMethodPrompts;
using Targets = std::vector<std::string>;
namespace fs = std::filesystem;

constexpr char kNotOnEveryTarget[] =
    "This method is not available on every affected target. The old method remains available.";

class AccessMethodActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  std::shared_ptr<EncryptionSettingsState> state() {
    if (!state_) state_ = world_.pageState(page_.page());
    return state_;
  }
  // The folder takes no write from the add dialog's opening until the new
  // code is shown.
  void breakFolderWhileAdding() {
    prompts_->onAskNewMethod = [this]() -> Task<void> {
      world_.breakFolder();
      co_return;
    };
    prompts_->onCodeShown = [this]() -> Task<void> {
      world_.mendFolder();
      co_return;
    };
  }
  bool has(const std::vector<std::string>& all, const std::string& one) {
    return std::find(all.begin(), all.end(), one) != all.end();
  }
  std::string errorsShown() {
    std::string all;
    for (const SnackBarMessage& message : page_.messages) {
      if (message.severity == AppSnackBarSeverity::error) all += message.message + "\n";
    }
    return all;
  }

  AccessMethodWorld world_;
  AccessMethodPage page_;
  std::shared_ptr<ScriptedAccessMethodPrompts> prompts_ = std::make_shared<ScriptedAccessMethodPrompts>();
  std::shared_ptr<EncryptionSettingsState> state_;
};

TEST_F(AccessMethodActions, AnAddedAccessCodeIsShownOnceSavedEverywhereAndOfferedForVerification) {
  prompts_->addDraft(PersonalAccessMethodType::accessCode, " Password manager ");
  prompts_->addVerificationOfShownCode("http");
  runTask(addAccessMethod(state(), prompts_));

  ASSERT_EQ(prompts_->codes.size(), 1u);
  EXPECT_TRUE(test::isAccessCodeText(prompts_->codes[0])) << prompts_->codes[0];
  ASSERT_EQ(state()->inventory().currentMethods.size(), 1u);
  const access::PersonalAccessMethod& added = state()->inventory().currentMethods[0];
  EXPECT_EQ(added.label(), "Password manager");
  EXPECT_EQ(world_.targetsOf(added.record.wrapId), (Targets{"filesystem", "http", "local"}));
  EXPECT_TRUE(has(world_.accountWrapIds(), added.record.wrapId));
  EXPECT_TRUE(fs::exists(world_.folderFile(added.record)));
  // The verification asked about the method the reloaded inventory holds.
  ASSERT_EQ(prompts_->verifications.size(), 1u);
  EXPECT_EQ(prompts_->verifications[0].method.record.wrapId, added.record.wrapId);
  EXPECT_FALSE(prompts_->verifications[0].requiredTargets);
  EXPECT_EQ(added.targetStatuses.at("http").state, AccessMethodTargetState::unlockPortabilityVerified);
  EXPECT_EQ(added.targetStatuses.at("filesystem").state, AccessMethodTargetState::publishedReadBackVerified);
  EXPECT_EQ(page_.texts(), (Targets{"This exact access method is unlock verified."}));
  // The logger's redaction takes what follows "accessCode" for a code.
  EXPECT_TRUE(world_.log().contains("[Access methods] creation stored type=accessCode"));
  EXPECT_FALSE(state()->isLoading());
}

TEST_F(AccessMethodActions, AFolderThatRefusesTheWriteIsReportedAndTheMethodStaysOnTheOtherTargets) {
  state();
  world_.breakFolder();
  prompts_->addDraft(PersonalAccessMethodType::accessPassword, "", "correct horse battery staple");
  prompts_->addVerificationCancel();
  runTask(addAccessMethod(state(), prompts_));

  EXPECT_EQ(page_.messages.at(0),
            (SnackBarMessage{"The method remains available on this device, but Saving to the filesystem failed.",
                             AppSnackBarSeverity::error, std::nullopt}));
  EXPECT_TRUE(world_.log().contains("[Access methods] creation stored type=accessPassword failed_targets=filesystem"));
  EXPECT_TRUE(prompts_->codes.empty());
  ASSERT_EQ(state()->inventory().currentMethods.size(), 1u);
  const std::string id = state()->inventory().currentMethods[0].record.wrapId;
  EXPECT_EQ(world_.targetsOf(id), (Targets{"http", "local"}));
  EXPECT_EQ(state()->inventory().refreshErrors.count("filesystem"), 1u);
  EXPECT_EQ(prompts_->verifications.size(), 1u) << "still offered for verification";
}

TEST_F(AccessMethodActions, AFailedAddSaysWhyAndLeavesNothingBehind) {
  state();
  // The key went away since the page loaded.
  runTask(world_.keys().clearAllKeys());
  prompts_->addDraft(PersonalAccessMethodType::accessCode);
  EXPECT_FALSE(runTask(createAccessMethod(state(), prompts_)));
  EXPECT_EQ(page_.texts(), (Targets{"Could not add access method: Current Personal Access is not unlocked."}));
  EXPECT_TRUE(world_.log().contains("[Access methods] creation failed type=StateError"));
  EXPECT_TRUE(prompts_->codes.empty());
  EXPECT_FALSE(state()->isLoading());
}

TEST_F(AccessMethodActions, ACancelledAddDoesNothing) {
  state();
  const int loads = state()->loadsFinished();
  prompts_->addCancel();
  runTask(addAccessMethod(state(), prompts_));
  EXPECT_TRUE(world_.inventory().currentMethods.empty());
  EXPECT_TRUE(page_.messages.empty());
  EXPECT_EQ(state()->loadsFinished(), loads);
}

TEST_F(AccessMethodActions, AnotherMethodsCodeFailsVerificationAndChangesNothing) {
  const std::string id = world_.addCode().record.wrapId;
  const std::string otherCode = world_.addCode().recoveryCode.value();
  prompts_->addVerification(otherCode, "filesystem");
  // The second method's code does not open the first one.
  runTask(verifyAccessMethod(state(), prompts_, *world_.method(id)));
  EXPECT_EQ(page_.messages.back().severity, AppSnackBarSeverity::error);
  EXPECT_EQ(page_.messages.back().message,
            "Verification failed. Current access and other methods were not changed: Check the code or password and "
            "retry. If the problem continues, check your connection.");
  EXPECT_EQ(world_.stateOn(id, "filesystem"), AccessMethodTargetState::publishedReadBackVerified);
}

TEST_F(AccessMethodActions, AMethodOnTheAccountAndTheFolderVerifiesThroughTheOneChosen) {
  const access::PersonalAccessMethodAddResult added = world_.addCode();
  const std::string id = added.record.wrapId;
  const std::string readBack = "/portal/umk-wraps/by-wrap-id/" + id + "/";
  const std::size_t reads = world_.backend().countOf("GET", readBack);
  prompts_->addVerification(*added.recoveryCode, "filesystem");
  runTask(verifyAccessMethod(state(), prompts_, *world_.method(id)));
  EXPECT_EQ(page_.texts(), (Targets{"This exact access method is unlock verified."}));
  EXPECT_EQ(world_.stateOn(id, "filesystem"), AccessMethodTargetState::unlockPortabilityVerified);
  EXPECT_EQ(world_.stateOn(id, "http"), AccessMethodTargetState::publishedReadBackVerified);
  EXPECT_EQ(world_.backend().countOf("GET", readBack), reads);
}

// Blanks around an Access Password: the page trims what it stores, the set-up
// wizard keeps what was typed. Either verifies with what the person types.
TEST_F(AccessMethodActions, AnAccessPasswordVerifiesAsTypedAndTrimmed) {
  struct Case {
    const char* name;
    bool wizardMade;
    std::string stored;
    std::string typed;
  } cases[] = {
      {"made by the wizard with a trailing blank", true, "correct horse battery staple ", "correct horse battery staple "},
      {"made here, typed with blanks around it", false, "correct horse battery staple", "  correct horse battery staple "},
  };
  world_.http = false;
  world_.folderOn = false;
  for (const Case& c : cases) {
    const std::string id =
        c.wizardMade ? world_.storeWizardPassword(c.stored).wrapId : world_.addPassword(c.stored).record.wrapId;
    page_.messages.clear();
    prompts_->addVerification(c.typed, "local");
    EXPECT_TRUE(runTask(promptAndVerifyAccessMethod(state(), prompts_, *world_.method(id)))) << c.name;
    EXPECT_EQ(page_.texts(), (Targets{"This exact access method is unlock verified."})) << c.name;
    EXPECT_EQ(world_.stateOn(id, "local"), AccessMethodTargetState::unlockPortabilityVerified) << c.name;
  }
}

TEST_F(AccessMethodActions, AnInvalidCodeOrABlankFieldNeverReachesTheManager) {
  struct Case {
    const char* name;
    std::string typed;
    Targets messages;
  } cases[] = {
      {"one character short", "ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRS", {"Access Code format is invalid."}},
      {"a 1 in it", "1BCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567-ABCD-EFGH-IJKL-MNOP-QRST", {"Access Code format is invalid."}},
      {"blanks only", "   \t ", {}},
      {"empty", "", {}},
  };
  const std::string id = world_.addCode().record.wrapId;
  state();
  const int loads = state()->loadsFinished();
  const std::optional<std::string> stored = world_.storedMethods();
  const std::string readBack = "/portal/umk-wraps/by-wrap-id/" + id + "/";
  const std::size_t reads = world_.backend().countOf("GET", readBack);
  for (const Case& c : cases) {
    page_.messages.clear();
    prompts_->addVerification(c.typed, "http");
    EXPECT_FALSE(runTask(promptAndVerifyAccessMethod(state(), prompts_, *world_.method(id)))) << c.name;
    EXPECT_EQ(page_.texts(), c.messages) << c.name;
  }
  prompts_->addVerificationCancel();
  EXPECT_FALSE(runTask(promptAndVerifyAccessMethod(state(), prompts_, *world_.method(id))));
  EXPECT_EQ(world_.backend().countOf("GET", readBack), reads);
  EXPECT_EQ(state()->loadsFinished(), loads);
  EXPECT_EQ(world_.storedMethods(), stored);
  EXPECT_FALSE(state()->isLoading());
}

TEST_F(AccessMethodActions, AReplacementVerifiesOnTheAccountAndTheFolderBeforeItRevokes) {
  const std::string old = world_.addCode("old").record.wrapId;
  prompts_->addDraft(PersonalAccessMethodType::accessCode, "new");
  prompts_->addVerificationOfShownCode();
  runTask(replaceAccessMethod(state(), prompts_, *world_.method(old)));

  ASSERT_EQ(prompts_->confirmations.size(), 1u);
  EXPECT_EQ(prompts_->confirmations[0].title, "Replace access method?");
  EXPECT_EQ(prompts_->confirmations[0].confirmLabel, "Create replacement");
  ASSERT_EQ(prompts_->verifications.size(), 1u);
  EXPECT_EQ(prompts_->verifications[0].requiredTargets, (Targets{"http", "filesystem"}));
  const std::string made = prompts_->verifications[0].method.record.wrapId;
  EXPECT_EQ(page_.texts(), (Targets{"This exact access method is unlock verified.", "Access method replacement complete."}));
  EXPECT_FALSE(world_.method(old));
  EXPECT_FALSE(has(world_.accountWrapIds(), old));
  EXPECT_FALSE(world_.localWrap(old));
  EXPECT_EQ(world_.stateOn(made, "http"), AccessMethodTargetState::unlockPortabilityVerified);
  EXPECT_EQ(world_.stateOn(made, "filesystem"), AccessMethodTargetState::unlockPortabilityVerified);
  // The account's copy of the new method was read before the old one went.
  const std::vector<FakeHttpRequest> requests = world_.backend().requests();
  const auto at = [&](const std::string& method, const std::string& path) {
    return std::find_if(requests.begin(), requests.end(),
                        [&](const FakeHttpRequest& r) { return r.method == method && r.path == path; }) -
           requests.begin();
  };
  EXPECT_LT(at("GET", "/portal/umk-wraps/by-wrap-id/" + made + "/"),
            at("DELETE", "/portal/umk-wraps/by-wrap-id/" + old + "/"));
  ASSERT_EQ(state()->inventory().currentMethods.size(), 1u);
  EXPECT_EQ(state()->inventory().currentMethods[0].record.wrapId, made);
}

TEST_F(AccessMethodActions, AReplacementOfAMethodHeldOnlyHereVerifiesHere) {
  world_.http = false;
  world_.folderOn = false;
  const std::string old = world_.addPassword("an older access password").record.wrapId;
  prompts_->addDraft(PersonalAccessMethodType::accessCode);
  prompts_->addVerificationOfShownCode();
  runTask(replaceAccessMethod(state(), prompts_, *world_.method(old)));
  ASSERT_EQ(prompts_->verifications.size(), 1u);
  EXPECT_EQ(prompts_->verifications[0].requiredTargets, (Targets{"local"}));
  EXPECT_EQ(page_.texts().back(), "Access method replacement complete.");
  EXPECT_FALSE(world_.localWrap(old));
}

TEST_F(AccessMethodActions, AReplacementMissingFromOneOfTheOldTargetsStopsAndKeepsBoth) {
  const std::string old = world_.addCode("old").record.wrapId;
  state();
  breakFolderWhileAdding();
  prompts_->addDraft(PersonalAccessMethodType::accessCode, "new");
  runTask(replaceAccessMethod(state(), prompts_, *world_.method(old)));
  EXPECT_EQ(page_.texts(), (Targets{"The method remains available on this device, but Saving to the filesystem failed.",
                                    kNotOnEveryTarget}));
  EXPECT_TRUE(prompts_->verifications.empty()) << "nothing to verify on";
  EXPECT_EQ(world_.targetsOf(old), (Targets{"filesystem", "http", "local"}));
  EXPECT_EQ(world_.inventory().currentMethods.size(), 2u);
}

TEST_F(AccessMethodActions, AReplacementWhoseNewMethodVanishedSaysSoAndKeepsTheOld) {
  const std::string old = world_.addCode("old").record.wrapId;
  state();
  // Revoked elsewhere between its saving and the page's reload.
  prompts_->onCodeShown = [this, old]() -> Task<void> {
    const access::PersonalAccessMethodInventory inventory = co_await world_.manager->inspect();
    for (const access::PersonalAccessMethod& method : inventory.currentMethods) {
      if (method.record.wrapId == old) continue;
      Task<access::PersonalAccessMethodRevokeResult> revoking = world_.manager->revoke(method.record.wrapId);
      co_await std::move(revoking);
    }
  };
  prompts_->addDraft(PersonalAccessMethodType::accessCode, "new");
  runTask(replaceAccessMethod(state(), prompts_, *world_.method(old)));
  EXPECT_EQ(page_.texts(), (Targets{kNewAccessMethodUnconfirmed}));
  EXPECT_TRUE(world_.log().contains("[Access methods] created method missing from refreshed inventory"));
  EXPECT_TRUE(prompts_->verifications.empty());
  EXPECT_EQ(world_.targetsOf(old), (Targets{"filesystem", "http", "local"}));
}

TEST_F(AccessMethodActions, NoAnswerButTheNamedButtonChangesAnything) {
  const std::string id = world_.addCode().record.wrapId;
  prompts_->confirmAnswer = false;
  runTask(revokeAccessMethod(state(), prompts_, *world_.method(id)));
  runTask(replaceAccessMethod(state(), prompts_, *world_.method(id)));
  ASSERT_EQ(prompts_->confirmations.size(), 2u);
  EXPECT_EQ(prompts_->confirmations[0].title, "Revoke access method?");
  EXPECT_EQ(prompts_->confirmations[0].confirmLabel, "Revoke this method");
  EXPECT_EQ(prompts_->newMethodAsks, 0);
  EXPECT_TRUE(page_.messages.empty());
  EXPECT_EQ(world_.targetsOf(id), (Targets{"filesystem", "http", "local"}));
}

TEST_F(AccessMethodActions, RevokingRemovesTheMethodFromEveryTarget) {
  world_.addCode("keep");
  const access::PersonalAccessMethodAddResult gone = world_.addCode("gone");
  runTask(revokeAccessMethod(state(), prompts_, *world_.method(gone.record.wrapId)));
  EXPECT_EQ(page_.texts(), (Targets{"Access method revoked. http: removed, filesystem: removed, local: removed"}));
  EXPECT_FALSE(world_.method(gone.record.wrapId));
  EXPECT_FALSE(fs::exists(world_.folderFile(gone.record)));
  EXPECT_EQ(state()->inventory().currentMethods.size(), 1u);
}

TEST_F(AccessMethodActions, TheOnlyMethodIsNotRevoked) {
  const std::string id = world_.addCode().record.wrapId;
  runTask(revokeAccessMethod(state(), prompts_, *world_.method(id)));
  EXPECT_EQ(page_.messages, (std::vector<SnackBarMessage>{
                                {"You can\u2019t remove your only access method. Add and verify another Access Code or "
                                 "Access Password first.",
                                 AppSnackBarSeverity::error, std::nullopt}}));
  EXPECT_EQ(world_.targetsOf(id), (Targets{"filesystem", "http", "local"}));
  ASSERT_EQ(state()->inventory().currentMethods.size(), 1u);
  EXPECT_FALSE(state()->isLoading());
}

TEST_F(AccessMethodActions, AFolderFailureDuringRevocationIsPartialAndTheMethodStaysListed) {
  world_.addCode("keep");
  const crypto::KeyWrapRecord wrap = world_.addCode("gone").record;
  world_.doubleInFolder(wrap);
  runTask(revokeAccessMethod(state(), prompts_, *world_.method(wrap.wrapId)));
  EXPECT_EQ(page_.messages, (std::vector<SnackBarMessage>{
                                {"Access method removal was partial. http: removed, filesystem: failed, local: "
                                 "retained_for_retry. Failed targets remain visible and retryable.",
                                 AppSnackBarSeverity::error, std::nullopt}}));
  const std::optional<access::PersonalAccessMethod> listed = state()->inventory().find(wrap.wrapId);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->targetStatuses.at("filesystem").state, AccessMethodTargetState::failed);
  EXPECT_TRUE(world_.localWrap(wrap.wrapId));
}

}  // namespace
}  // namespace qv::encryption_settings
