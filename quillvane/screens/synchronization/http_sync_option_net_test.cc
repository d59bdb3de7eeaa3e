// The HTTP sync section over the real governor and backend client against
// the loopback sync service, with the account's authority restored.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/synchronization/http_sync_option.h"
#include "quillvane/screens/synchronization/testing/recording_http_sync_presenter.h"
#include "quillvane/services/keys/remote/key_wrap_remote_service.h"
#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "quillvane/synchronization/synchronization_governor_test_support.h"

namespace qv::synchronization {
namespace {

using synchronization::testing::RecordingPresenter;

class HttpSyncOptionNet : public ::testing::Test {
 protected:
  HttpSyncOptionNet() {
    world_.backend.enablePortalKeys(sync::http::test::kPrincipal);
    world_.init();
    HttpSyncOptionCollaborators with;
    with.settings = world_.device().bloc;
    with.transport = httpSyncTransportFrom(world_.governor);
    with.keys.warmup = []() -> Task<void> { co_return; };
    with.keys.isPersonalAccessSetupIncomplete = []() -> Task<bool> { co_return false; };
    with.keys.resolvesCurrentUserMasterKey = []() -> Task<bool> { co_return true; };
    with.keys.assertPersonalAccessSetupComplete = []() -> Task<void> { co_return; };
    with.keys.pendingWraps = [this] { return recordingWraps(); };
    with.migration.countPlaintextEpochs = []() -> Task<std::int64_t> { co_return 0; };
    with.migration.start = []() -> Task<bool> { co_return false; };
    with.migration.isInProgress = [] { return false; };
    with.log = world_.device().log;
    with.lifecycle = lifecycle_;
    option_ = HttpSyncOption::create(std::move(with), presenter_);
    world_.run(option_->show());
  }
  ~HttpSyncOptionNet() override { option_->dispose(); }

  // The stored wraps the server lacks: one recovery wrap, whose read-back
  // fails, and one personal DEK wrap, published through the real client.
  sync::http::PendingWrapSources recordingWraps() {
    sync::http::PendingWrapSources sources;
    sources.wrapsNeedingServerUpload = []() -> Task<std::vector<crypto::KeyWrapRecord>> {
      crypto::KeyWrapRecord wrap;
      wrap.wrapId = "recovery-wrap-1";
      co_return std::vector<crypto::KeyWrapRecord>{wrap};
    };
    sources.publishWrap = [this](crypto::KeyWrapRecord wrap) -> Task<crypto::WrapPublicationAcknowledgement> {
      published_.push_back(wrap.wrapId);
      throw std::runtime_error("read-back unavailable");
      co_return crypto::WrapPublicationAcknowledgement{};
    };
    sources.dekWrapsNeedingServerUpload = []() -> Task<std::vector<crypto::DekWrapRecord>> {
      crypto::DekWrapRecord wrap;
      wrap.dekId = "dek-personal-1";
      wrap.domain = "personal";
      wrap.accessKeyId = "umk-1";
      wrap.ciphertext = "c2VhbGVk";
      wrap.metadata = nlohmann::ordered_json{{"wrap_id", "dek-wrap-1"}};
      co_return std::vector<crypto::DekWrapRecord>{wrap};
    };
    sources.publishDekWrap = [this](crypto::DekWrapRecord wrap) -> Task<bool> {
      published_.push_back(wrap.dekId);
      const bool uploaded = co_await remote_->uploadPersonalDekWrap(wrap);
      co_return uploaded;
    };
    sources.markDekWrapUploaded = [this](crypto::DekWrapRecord wrap) -> Task<void> {
      marked_.push_back(wrap.dekId);
      co_return;
    };
    return sources;
  }

  qv::test::GovernorWorld world_;
  std::shared_ptr<qv::testing::FakeAuthorityLifecycle> lifecycle_ =
      std::make_shared<qv::testing::FakeAuthorityLifecycle>(PersonalAuthorityState::restored);
  RecordingPresenter presenter_;
  std::shared_ptr<HttpSyncOption> option_;
  std::shared_ptr<KeyWrapRemoteService> remote_ = std::make_shared<KeyWrapRemoteService>(
      world_.device().api, world_.device().log, []() -> Task<void> { co_return; });
  std::vector<std::string> published_;
  std::vector<std::string> marked_;
};

TEST_F(HttpSyncOptionNet, TurningOnWritesPublishesClearsTheNodeErrorAndRunsOnePass) {
  const std::string errorKey = std::string(kSyncCompatibilityErrorPreferencePrefix) + world_.governor->nodeId();
  world_.run(world_.device().prefs->setString(errorKey, "Schema version 7 is incompatible with 6"));
  ASSERT_FALSE(option_->state().enabled);

  world_.run(option_->toggle(true));

  EXPECT_TRUE(world_.device().bloc->isHttpSyncEnabled());
  EXPECT_TRUE(option_->state().enabled);
  EXPECT_FALSE(option_->state().errorMessage);
  EXPECT_FALSE(world_.device().prefs->containsKey(errorKey));
  EXPECT_EQ(published_, (std::vector<std::string>{"recovery-wrap-1", "dek-personal-1"}));
  EXPECT_EQ(marked_, std::vector<std::string>{"dek-personal-1"});
  ASSERT_EQ(world_.backend.storedPersonalDekWraps().size(), 1u);
  EXPECT_EQ(world_.backend.storedPersonalDekWraps()[0]["dek_id"], "dek-personal-1");
  EXPECT_TRUE(world_.backend.syncNodeRegistered(sync::http::test::kPersonalScope, world_.governor->nodeId()));
  EXPECT_EQ(world_.backend.syncBodies("/sync/updates/").size(), 1u);
  EXPECT_TRUE(presenter_.snackBars.empty());
}

TEST_F(HttpSyncOptionNet, UnavailableServiceLeavesSyncOff) {
  world_.backend.always("POST", "/sync/updates/", qv::test::FakeHttpResponse::json(503, {{"detail", "maintenance"}}));
  world_.run(option_->toggle(true));
  const std::string text = "The sync service is unavailable right now. Try again later. Sync stays off.";
  EXPECT_FALSE(world_.device().bloc->isHttpSyncEnabled());
  EXPECT_FALSE(option_->state().enabled);
  EXPECT_EQ(option_->state().errorMessage, text);
  EXPECT_EQ(presenter_.snackBars, std::vector<std::string>{text});
}

TEST_F(HttpSyncOptionNet, ConfirmedResetReportsTheServerToken) {
  world_.run(option_->toggle(true));
  presenter_.confirmsReset = true;
  world_.run(option_->resetCursor());
  ASSERT_EQ(world_.backend.syncResetTokens().size(), 1u);
  EXPECT_EQ(presenter_.snackBars,
            std::vector<std::string>{"HTTP sync reset complete (Token: " + world_.backend.syncResetTokens()[0] + ")"});

  presenter_.snackBars.clear();
  world_.backend.always("POST", "/sync/reset/", qv::test::FakeHttpResponse::json(200, {{"reset_acknowledged", true}}));
  world_.run(option_->resetCursor());
  EXPECT_EQ(presenter_.snackBars, std::vector<std::string>{"HTTP sync reset complete (Token: )"});
}

}  // namespace
}  // namespace qv::synchronization
