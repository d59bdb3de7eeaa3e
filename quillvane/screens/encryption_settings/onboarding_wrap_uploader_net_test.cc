// The server side of a confirmed set-up over the loopback backend, a real
// entry database, a real shared folder and the real staging, enrollment and
// activation coordinators: what is sent, in which order, and what a refusal
// leaves untouched.
#include "quillvane/screens/encryption_settings/onboarding_wrap_uploader.h"

#include <gtest/gtest.h>

#include "base/ids/uuid.h"
#include "quillvane/screens/encryption_settings/recovery_secret.h"
#include "quillvane/screens/encryption_settings/resume_personal_setup.h"
#include "quillvane/screens/encryption_settings/testing/setup_world.h"
#include "quillvane/services/access/personal_authority_gate.h"
#include "quillvane/services/access/personal_authority_reconstruction_sync_exception.h"
#include "quillvane/services/profile/recovery_hold/testing/recovery_hold_fixture.h"

namespace qv::encryption_settings {
namespace {

using test::SetupWorld;

template <class T>
std::string failureOf(Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class OnboardingWrapUploaderTest : public ::testing::Test {
 protected:
  // Keys made as the wizard makes them, and the Access Code wrap stored.
  void prepare() {
    const std::string requestId = generateUuidV4();
    keys::EnsureUmkOptions options;
    options.deferDekUpload = true;
    options.personalDekWrapId = access::personalAccessSetupDekWrapId(SetupWorld::kPrincipal, requestId);
    options.personalSetupRequestId = requestId;
    const keys::ResolvedKey umk = runTask(world_.keyManager->ensureUmk(options));
    dekId_ = runTask(world_.contentKeyIds()).front();
    wrap_ = runTask(world_.keyManager->createRecoveryWrapForUmk(umk.key, umk.keyId, generateRecoverySecret()));
    runTask(world_.keyManager->storeRecoveryWrap(*wrap_));
    world_.seedKeypairOf(umk);
  }
  OnboardingWrapUpload withCode() const {
    OnboardingWrapUpload what;
    what.personalDekId = dekId_;
    what.accessMethodWrap = wrap_;
    return what;
  }
  std::size_t accountPublications() const { return world_.backend.countOf("POST", "/portal/umk-wraps/"); }
  bool inFolder() const {
    return std::filesystem::exists(world_.folder() / ".quillvane/keys/umk" / wrap_->keyId / "wraps" /
                                   (wrap_->wrapId + ".json"));
  }

  SetupWorld world_;
  std::string dekId_;
  std::optional<crypto::KeyWrapRecord> wrap_;
};

TEST_F(OnboardingWrapUploaderTest, ASignedInUploadStagesEnrollsPublishesTheContentKeyAndActivates) {
  world_.useFolder();
  prepare();
  OnboardingWrapUploader uploader(world_.collaborators());
  runTask(uploader.upload(withCode()));
  const std::vector<std::string> expected{"staging", "enrollment", "content key", "activation"};
  std::vector<std::string> calls = world_.setupCalls();
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(world_.backend.activationCommits(), 1u);
  EXPECT_EQ(accountPublications(), 0u) << "the staging brought the wrap to the account";
  EXPECT_TRUE(inFolder());
  EXPECT_TRUE(world_.sink->contains("[Encryption Onboarding] Pending wrap publication attempts complete"));
}

// The session's real authority gate, as the sign-in starts it: the account
// has no keys yet, so sync may run; during the set-up the gate sees the
// staging as a set-up in progress. Once the activation made the staged keys
// the account's, the gate no longer holds personal work back.
TEST_F(OnboardingWrapUploaderTest, AfterTheSetUpTheSessionsGateNoLongerHoldsPersonalWork) {
  prepare();
  auto journal = std::make_shared<journals::PersonalAuthorityReconstructionJournalStore>(
      SetupWorld::kProfile, std::make_shared<qv::test::InMemorySecureStorage>());
  auto coordinator = std::make_shared<PersonalAuthorityReconstructionCoordinator>(world_.api, journal);
  std::shared_ptr<PersonalAuthorityGate> gate = runTask(initializePersonalAuthority(
      world_.api, SetupWorld::kPrincipal, coordinator, []() -> Task<bool> { co_return false; }, world_.remote, {}));
  ASSERT_EQ(gate->status().state, PersonalAuthorityState::notSetUp) << gate->status().message;

  OnboardingWrapUploaderCollaborators with = world_.collaborators();
  with.lifecycle = gate;
  runTask(OnboardingWrapUploader(with).upload(withCode()));
  EXPECT_EQ(world_.backend.activationCommits(), 1u);
  EXPECT_EQ(gate->status().state, PersonalAuthorityState::notRequired) << gate->status().message;
  EXPECT_NO_THROW(runTask(gate->assertOrdinarySyncAllowed()));
  EXPECT_NO_THROW(runTask(gate->assertPersonalMutationAllowed()));
}

TEST_F(OnboardingWrapUploaderTest, APendingRecoveryHoldPublishesNothing) {
  world_.useFolder();
  prepare();
  runTask(world_.hold->writeStaging(recovery_hold::test::stagingBundle(SetupWorld::kProfile),
                                    recovery_hold::test::stagingState(SetupWorld::kProfile)));
  const std::size_t before = world_.backend.requests().size();
  OnboardingWrapUploader uploader(world_.collaborators());
  EXPECT_NE(failureOf(uploader.upload(withCode())), "");
  EXPECT_EQ(world_.backend.requests().size(), before);
  EXPECT_FALSE(inFolder());
}

TEST_F(OnboardingWrapUploaderTest, NotConnectedItTriesBothPublicationsAndActivatesWithoutStagingOrEnrollment) {
  world_.useFolder();
  prepare();
  OnboardingWrapUploaderCollaborators with = world_.collaborators();
  with.enrollment = nullptr;
  OnboardingWrapUploader uploader(std::move(with));
  runTask(uploader.upload(withCode()));
  const std::vector<std::string> calls = world_.setupCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "staging"), 0);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "enrollment"), 0);
  EXPECT_EQ(accountPublications(), 1u);
  EXPECT_TRUE(inFolder());
  EXPECT_EQ(world_.backend.activationCommits(), 1u);
}

TEST_F(OnboardingWrapUploaderTest, AJournaledStagingIsReusedAndTheWrapIsNotPublishedDirectly) {
  prepare();
  OnboardingWrapUploaderCollaborators interrupted = world_.collaborators();
  interrupted.activation = nullptr;
  EXPECT_EQ(failureOf(OnboardingWrapUploader(interrupted).upload(withCode())),
            "Personal DEK activation lineage is unavailable.");
  OnboardingWrapUploader uploader(world_.collaborators());
  runTask(uploader.upload(withCode()));
  EXPECT_EQ(world_.backend.countOf("POST", access::paths::kAccessSetupStaging), 1u);
  EXPECT_EQ(accountPublications(), 0u);
  EXPECT_EQ(world_.backend.activationCommits(), 1u);
}

TEST_F(OnboardingWrapUploaderTest, AReceiptOfAnotherUserWrapOrDekFailsAndMarksNothing) {
  prepare();
  // A real receipt, from a staging whose upload stopped before the marks.
  OnboardingWrapUploaderCollaborators stopped = world_.collaborators();
  stopped.lifecycle = nullptr;
  EXPECT_EQ(failureOf(OnboardingWrapUploader(stopped).upload(withCode())),
            "Personal setup continuation could not be verified.");
  const std::optional<access::PersonalAccessSetupStagingReceipt> staged = runTask(world_.staging->resumeSaved());
  ASSERT_TRUE(staged.has_value());
  auto marks = [this] {
    std::string seen;
    for (const crypto::KeyWrapRecord& stored : runTask(world_.keyManager->getStoredRecoveryWraps())) {
      seen += stored.wrapId + crypto::toJson(stored.targetStatuses).dump();
    }
    for (const crypto::DekWrapRecord& stored : runTask(world_.keyManager->getStoredPersonalDekWraps(dekId_))) {
      seen += stored.metadata.dump();
    }
    return seen;
  };
  const std::string unmarked = marks();
  struct Case {
    const char* name;
    std::function<void(access::PersonalAccessSetupStagingReceipt&, OnboardingWrapUpload&)> change;
    const char* message;
  };
  const std::vector<Case> cases{
      {"another user", [](auto& receipt, auto&) { receipt.canonicalPrincipalId = "bob"; },
       "Personal setup belongs to another account."},
      {"another wrap", [](auto& receipt, auto&) { receipt.umkWrap.wrapId = generateUuidV4(); },
       "Another Personal setup won. Unlock its access method to continue."},
      {"another DEK", [](auto&, auto& what) { what.personalDekId = generateUuidV4(); },
       "Another Personal setup won. Unlock its access method to continue."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    access::PersonalAccessSetupStagingReceipt receipt = *staged;
    OnboardingWrapUpload what = withCode();
    c.change(receipt, what);
    what.confirmedStaging = receipt;
    const std::size_t before = world_.backend.requests().size();
    EXPECT_EQ(failureOf(OnboardingWrapUploader(world_.collaborators()).upload(what)), c.message);
    EXPECT_EQ(world_.backend.requests().size(), before);
    EXPECT_EQ(marks(), unmarked);
  }
}

TEST_F(OnboardingWrapUploaderTest, APendingEnrollmentFailsAfterThePublications) {
  world_.useFolder();
  prepare();
  world_.backend.setEnrollmentStatus("coverage_incomplete");
  OnboardingWrapUploaderCollaborators with = world_.collaborators();
  with.staging = nullptr;
  OnboardingWrapUpload what = withCode();
  what.accessMethodWrap.reset();
  EXPECT_EQ(failureOf(OnboardingWrapUploader(with).upload(what)),
            "Portal Personal authority enrollment remains pending.");
  EXPECT_TRUE(world_.sink->contains("[Encryption Onboarding] Authority enrollment: coverageIncomplete; attempted="));
  EXPECT_EQ(world_.backend.activationCommits(), 0u);
}

TEST_F(OnboardingWrapUploaderTest, WithoutStagingAConnectedUploadOfAWrapCannotConfirmTheConnection) {
  prepare();
  OnboardingWrapUploaderCollaborators with = world_.collaborators();
  with.staging = nullptr;
  EXPECT_EQ(failureOf(OnboardingWrapUploader(with).upload(withCode())), "PersonalAccessSetupConnectionUnavailable");
}

TEST_F(OnboardingWrapUploaderTest, APendingActivationOfAnotherDekFails) {
  prepare();
  access::Json other = {{"contract", "personal_dek_activation_transition_selection_request.v1"},
                        {"request_id", generateUuidV4()},
                        {"canonical_principal_id", SetupWorld::kPrincipal},
                        {"transition_mode", "virgin_bootstrap"},
                        {"candidate", {{"dek_id", generateUuidV4()}}},
                        {"proposed_wrap", {{"umk_key_id", wrap_->keyId}, {"ciphertext", "x"}, {"metadata", access::Json::object()}}}};
  other["selection_request_digest"] = access::personalAccessSetupDigest(other, "selection_request_digest");
  world_.backend.refuseNextActivation(qv::test::FakeBackend::ActivationStep::selection, 503, "");
  try {
    runTask(world_.activation->activate(other));
  } catch (...) {
  }
  ASSERT_TRUE(runTask(world_.activation->pendingSelectionRequest()).has_value());
  OnboardingWrapUploaderCollaborators with = world_.collaborators();
  with.enrollment = nullptr;
  EXPECT_EQ(failureOf(OnboardingWrapUploader(with).upload(withCode())), "Another Personal DEK activation is pending.");
  EXPECT_TRUE(world_.sink->contains("[Encryption Onboarding] Personal DEK wrap upload failed: "));
}

TEST_F(OnboardingWrapUploaderTest, AResumeWhoseUnlockIsDismissedStaysLockedAndAConfirmedOneResumesOnce) {
  for (const bool unlocks : {false, true}) {
    SCOPED_TRACE(unlocks ? "unlocked" : "dismissed");
    int resumes = 0;
    int unlockDialogs = 0;
    ResumePersonalSetupServices services;
    services.resume = [&]() -> Task<PersonalAuthorityStatus> {
      ++resumes;
      if (resumes == 1) {
        access::PersonalAccessSetupStagingReceipt receipt;
        receipt.requestId = "staged";
        throw PersonalAccessSetupUnlockRequired(receipt);
      }
      PersonalAuthorityStatus done;
      done.state = PersonalAuthorityState::notRequired;
      co_return done;
    };
    services.syncFolderPath = [] { return std::string(); };
    services.unlockStagedSetup = [&](Gtk::Widget*, std::optional<std::string> folder,
                                     access::PersonalAccessSetupStagingReceipt receipt) -> Task<bool> {
      ++unlockDialogs;
      EXPECT_FALSE(folder.has_value()) << "an empty folder path counts as none";
      EXPECT_EQ(receipt.requestId, "staged");
      co_return unlocks;
    };
    if (unlocks) {
      EXPECT_EQ(runTask(resumePersonalAccessSetup(nullptr, services)).state, PersonalAuthorityState::notRequired);
      EXPECT_EQ(resumes, 2);
    } else {
      EXPECT_EQ(failureOf(resumePersonalAccessSetup(nullptr, services)),
                "The original Personal access method is still locked.");
      EXPECT_EQ(resumes, 1);
    }
    EXPECT_EQ(unlockDialogs, 1);
  }
}

}  // namespace
}  // namespace qv::encryption_settings
