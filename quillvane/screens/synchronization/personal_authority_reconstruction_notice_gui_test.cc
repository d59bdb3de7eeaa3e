// The authority notice as a person meets it: its title, text and buttons by
// the gate's state, "Try again" clicked with the pointer re-running the
// check, a failed "Finish setup", and nothing shown while sync may run.
#include "quillvane/screens/synchronization/personal_authority_reconstruction_notice.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "quillvane/services/runtime/testing/fake_authority_lifecycle.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv::synchronization {
namespace {

using State = PersonalAuthorityState;
using Next = PersonalAuthorityNextAction;
using qv::testing::FakeAuthorityLifecycle;

void click(Gtk::Widget& widget) {
  const int x = widget.get_allocated_width() / 2;
  const int y = widget.get_allocated_height() / 2;
  qv::testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  qv::testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
}

PersonalAuthorityStatus statusOf(State state, Next next, std::optional<std::string> reason = std::nullopt) {
  PersonalAuthorityStatus status;
  status.state = state;
  status.nextAction = next;
  status.reasonCode = std::move(reason);
  status.message = "Gate message for the technical details.";
  return status;
}

// A lifecycle whose status carries a reason, as the real gate's does.
class ScriptedLifecycle : public FakeAuthorityLifecycle {
 public:
  explicit ScriptedLifecycle(PersonalAuthorityStatus status) : FakeAuthorityLifecycle(status.state), status_(status) {}
  PersonalAuthorityStatus status() const override { return status_; }
  void publish(PersonalAuthorityStatus status) {
    status_ = std::move(status);
    set(status_.state, status_.nextAction);
  }

 private:
  PersonalAuthorityStatus status_;
};

class AuthorityNoticeGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  void show(PersonalAuthorityStatus status) {
    lifecycle_ = std::make_shared<ScriptedLifecycle>(status);
    PersonalAuthorityNoticeServices services;
    services.lifecycle = lifecycle_;
    services.retry = [this]() -> Task<PersonalAuthorityStatus> {
      ++retries_;
      if (afterRetry_) lifecycle_->publish(*afterRetry_);
      co_return lifecycle_->status();
    };
    services.finishSetup = [this](Gtk::Widget*) -> Task<PersonalAuthorityStatus> {
      ++finishes_;
      throw std::runtime_error("The original Personal access method is still locked.");
      co_return lifecycle_->status();
    };
    services.openDataAccess = [this]() -> Task<void> {
      ++opened_;
      co_return;
    };
    notice_ = std::make_unique<PersonalAuthorityReconstructionNotice>(std::move(services));
    box_.pack_start(*notice_, Gtk::PACK_SHRINK);
    frame_.add(box_);
    window_.add(frame_);
    window_.show_all();
    window_.showAndWait();
  }

  bool shows(Gtk::Widget* widget) { return widget && widget->get_mapped(); }

  std::shared_ptr<ScriptedLifecycle> lifecycle_;
  std::optional<PersonalAuthorityStatus> afterRetry_;
  int retries_ = 0;
  int finishes_ = 0;
  int opened_ = 0;
  qv::testing::TestWindow window_;
  AppFrame frame_{"test", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light};
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<PersonalAuthorityReconstructionNotice> notice_;
};

TEST_F(AuthorityNoticeGuiTest, TitleTextAndButtonsFollowTheGatesCase) {
  struct Case {
    const char* name;
    PersonalAuthorityStatus status;
    const char* title;
    const char* text;
    const char* primary;  // nullptr: no primary button
  };
  const Case cases[] = {
      {"offline", statusOf(State::pending, Next::retryAfterConnectivityReturns, "authority_observation_unavailable"),
       kAuthorityCheckTitle, kAuthorityCheckText, "Try again"},
      {"conflict", statusOf(State::contained, Next::inspectPersonalAuthority, "authority_server_conflict"),
       kAuthorityConflictTitle, kAuthorityConflictText, "Try again"},
      {"setup", statusOf(State::setupInProgress, Next::inspectPersonalAuthority, "setup_in_progress"),
       kAuthoritySetupTitle, kAuthoritySetupText, "Finish setup"},
      {"recovery", statusOf(State::recoveryInProgress, Next::resumeRecovery), kAuthorityRecoveryTitle,
       kAuthorityRecoveryText, nullptr},
      {"blocked", statusOf(State::contained, Next::inspectPersonalAuthority, "forked_umk_lineage"),
       kAuthorityCheckTitle, kAuthorityCheckText, "Try again"},
  };
  for (const Case& c : cases) {
    PersonalAuthorityNoticeServices services;
    services.lifecycle = std::make_shared<ScriptedLifecycle>(c.status);
    PersonalAuthorityReconstructionNotice notice(std::move(services));
    ASSERT_NE(notice.titleLabel(), nullptr) << c.name;
    EXPECT_EQ(notice.titleLabel()->get_text(), c.title) << c.name;
    EXPECT_EQ(notice.textLabel()->get_text(), c.text) << c.name;
    if (c.primary) {
      ASSERT_NE(notice.primaryButton(), nullptr) << c.name;
      EXPECT_EQ(notice.primaryButton()->get_label(), c.primary) << c.name;
    } else {
      EXPECT_EQ(notice.primaryButton(), nullptr) << c.name;
    }
    ASSERT_NE(notice.openDataAccessButton(), nullptr) << c.name;
    EXPECT_EQ(notice.openDataAccessButton()->get_label(), "Open Data access") << c.name;
    EXPECT_EQ(notice.technicalDetails()->get_label(), "Technical details") << c.name;
  }
}

TEST_F(AuthorityNoticeGuiTest, NothingShowsWithoutAGateOrWhileSyncMayRun) {
  PersonalAuthorityReconstructionNotice none{PersonalAuthorityNoticeServices{}};
  EXPECT_EQ(none.titleLabel(), nullptr);
  for (State state : {State::notRequired, State::notSetUp, State::restored}) {
    PersonalAuthorityNoticeServices services;
    services.lifecycle = std::make_shared<ScriptedLifecycle>(statusOf(state, Next::none));
    PersonalAuthorityReconstructionNotice notice(std::move(services));
    EXPECT_EQ(notice.titleLabel(), nullptr);
    EXPECT_EQ(notice.primaryButton(), nullptr);
  }
}

TEST_F(AuthorityNoticeGuiTest, TryAgainRunsTheGateAndTheNoticeLeavesWhenItPasses) {
  show(statusOf(State::contained, Next::inspectPersonalAuthority, "authority_server_conflict"));
  ASSERT_TRUE(shows(notice_->primaryButton()));
  afterRetry_ = statusOf(State::notRequired, Next::none);
  click(*notice_->primaryButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return notice_->titleLabel() == nullptr; }));
  EXPECT_EQ(retries_, 1);
  EXPECT_FALSE(notice_->isBusy());
}

TEST_F(AuthorityNoticeGuiTest, AFailedFinishSetupKeepsTheSavedSetupAndOffersItAgain) {
  show(statusOf(State::setupInProgress, Next::inspectPersonalAuthority, "setup_in_progress"));
  click(*notice_->primaryButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return shows(notice_->failureLabel()); }));
  EXPECT_EQ(notice_->failureLabel()->get_text(), kAuthoritySetupFailed);
  EXPECT_EQ(finishes_, 1);
  EXPECT_EQ(retries_, 0);
  ASSERT_TRUE(shows(notice_->primaryButton()));
  EXPECT_EQ(notice_->primaryButton()->get_label(), "Finish setup");
  EXPECT_TRUE(notice_->primaryButton()->get_sensitive());
}

TEST_F(AuthorityNoticeGuiTest, OpenDataAccessOpensTheSettings) {
  show(statusOf(State::recoveryInProgress, Next::resumeRecovery));
  EXPECT_EQ(notice_->primaryButton(), nullptr);
  click(*notice_->openDataAccessButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return opened_ == 1; }));
}

TEST_F(AuthorityNoticeGuiTest, Screenshots) {
  struct Shot {
    const char* name;
    PersonalAuthorityStatus status;
    bool failed;
  };
  const Shot shots[] = {
      {"pending", statusOf(State::pending, Next::retryAfterConnectivityReturns, "authority_observation_unavailable"),
       false},
      {"conflict", statusOf(State::contained, Next::inspectPersonalAuthority, "authority_server_conflict"), false},
      {"setup", statusOf(State::setupInProgress, Next::inspectPersonalAuthority, "setup_in_progress"), false},
      {"recovery", statusOf(State::recoveryInProgress, Next::resumeRecovery), false},
      {"failed", statusOf(State::pending, Next::retryAfterConnectivityReturns), true},
  };
  for (const char* theme : {"light", "dark"}) {
    const ThemeMode mode = std::string(theme) == "light" ? ThemeMode::light : ThemeMode::dark;
    for (const Shot& shot : shots) {
      PersonalAuthorityNoticeServices services;
      services.lifecycle = std::make_shared<ScriptedLifecycle>(shot.status);
      services.retry = []() -> Task<PersonalAuthorityStatus> { throw std::runtime_error("offline"); };
      PersonalAuthorityReconstructionNotice notice(std::move(services));
      if (shot.failed) {
        qv::testing::TestWindow window;
        window.add(notice);
        window.show_all();
        window.showAndWait();
        click(*notice.primaryButton());
        ASSERT_TRUE(qv::testing::runUntil([&] { return notice.failureLabel() != nullptr; }));
        EXPECT_EQ(notice.failureLabel()->get_text(), kAuthorityCheckFailed);
        window.remove();
      }
      ASSERT_NE(notice.titleLabel(), nullptr) << shot.name;
      qv::testing::captureThemed(notice, std::string("authority-notice-") + shot.name + "-" + theme, mode);
    }
  }
}

}  // namespace
}  // namespace qv::synchronization
