// The authority notice on a real X display, pressed with xdotool: the case
// it shows for the gate's status, the retry or set-up it runs with its busy
// label and its failure sentence, "Open Data access" and the redraw when the
// person comes back, and its following of the gate only while it stands in
// a window. Each effect is read back before the next step.
#include "quillvane/screens/synchronization/personal_authority_reconstruction_notice.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/notifier.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::synchronization {
namespace {

using State = PersonalAuthorityState;
using Next = PersonalAuthorityNextAction;
using recovery_screens::test::click;
using recovery_screens::test::PanelWindow;
using recovery_screens::test::shows;

PersonalAuthorityStatus statusOf(State state, std::optional<std::string> reason = std::nullopt,
                                 Next next = Next::inspectPersonalAuthority) {
  PersonalAuthorityStatus status;
  status.state = state;
  status.nextAction = next;
  status.reasonCode = std::move(reason);
  status.message = "Authority check detail: " + std::string(reason ? *reason : "none");
  return status;
}

// The gate as the notice sees it: its status, its changes, and a run whose
// answer the test holds back or fails.
class Gate : public PersonalAuthorityReconstructionLifecycle {
 public:
  explicit Gate(PersonalAuthorityStatus status) : status_(std::move(status)) {}

  PersonalAuthorityStatus status() const override { return status_; }
  bool hasFinishedRun() const override { return true; }
  Subscription addListener(std::function<void()> listener) override {
    return changes_.addListener(std::move(listener));
  }
  Task<PersonalAuthorityStatus> run() override {
    ++runs;
    co_return status_;
  }

  // As the real gate announces a finished run.
  void announce(PersonalAuthorityStatus status) {
    status_ = std::move(status);
    changes_.notifyListeners();
  }
  // A change the notice is not told about.
  void changeQuietly(PersonalAuthorityStatus status) { status_ = std::move(status); }
  bool followed() const { return changes_.hasListeners(); }

  int runs = 0;

 private:
  PersonalAuthorityStatus status_;
  ChangeNotifier changes_;
};

// The notice's actions, each held until the test lets it answer.
struct Actions {
  std::shared_ptr<Gate> gate;
  std::optional<PersonalAuthorityStatus> retryAnswer;  // none: the retry fails
  bool finishFails = true;
  int retries = 0;
  int finishes = 0;
  int opens = 0;
  Gtk::Widget* finishContext = nullptr;
  Completer<void> held;
  Completer<void> dataAccessClosed;

  PersonalAuthorityNoticeServices services(bool withLifecycle = true) {
    PersonalAuthorityNoticeServices services;
    if (withLifecycle) services.lifecycle = gate;
    services.retry = [this]() -> Task<PersonalAuthorityStatus> {
      ++retries;
      Task<void> waiting = held.future();
      co_await std::move(waiting);
      if (!retryAnswer) throw std::runtime_error("offline");
      gate->announce(*retryAnswer);
      co_return *retryAnswer;
    };
    services.finishSetup = [this](Gtk::Widget* context) -> Task<PersonalAuthorityStatus> {
      ++finishes;
      finishContext = context;
      Task<void> waiting = held.future();
      co_await std::move(waiting);
      if (finishFails) throw std::runtime_error("The original Personal access method is still locked.");
      co_return statusOf(State::restored);
    };
    services.openDataAccess = [this]() -> Task<void> {
      ++opens;
      Task<void> waiting = dataAccessClosed.future();
      co_await std::move(waiting);
    };
    return services;
  }
};

class AuthorityNotice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }

  PersonalAuthorityReconstructionNotice& open(PersonalAuthorityStatus status, bool withLifecycle = true) {
    actions_.gate = std::make_shared<Gate>(std::move(status));
    notice_ = std::make_unique<PersonalAuthorityReconstructionNotice>(actions_.services(withLifecycle));
    window_.hold(*notice_);
    qv::testing::pumpEvents();
    return *notice_;
  }
  std::string titleShown() { return shows(notice_->titleLabel()) ? std::string(notice_->titleLabel()->get_text()) : ""; }
  std::string primaryShown() {
    return shows(notice_->primaryButton()) ? std::string(notice_->primaryButton()->get_label()) : "";
  }
  void release() {
    Completer<void> held = actions_.held;
    actions_.held = Completer<void>();
    held.complete();
  }

  Actions actions_;
  PanelWindow window_;
  std::unique_ptr<PersonalAuthorityReconstructionNotice> notice_;
};

TEST_F(AuthorityNotice, TheCaseFollowsTheStateThenTheReasonAndOnlyTheRecoveryHasNoRetry) {
  struct Case {
    const char* name;
    PersonalAuthorityStatus status;
    const char* title;
    const char* text;
    const char* primary;  // "": none
  };
  const std::vector<Case> cases = {
      {"server conflict", statusOf(State::contained, "authority_server_conflict"), kAuthorityConflictTitle,
       kAuthorityConflictText, "Try again"},
      {"recovery", statusOf(State::recoveryInProgress, "authority_server_conflict", Next::resumeRecovery),
       kAuthorityRecoveryTitle, kAuthorityRecoveryText, ""},
      {"set-up before the reason", statusOf(State::setupInProgress, "authority_server_conflict"),
       kAuthoritySetupTitle, kAuthoritySetupText, "Finish setup"},
      {"any other", statusOf(State::pending, "authority_observation_unavailable"), kAuthorityCheckTitle,
       kAuthorityCheckText, "Try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PersonalAuthorityReconstructionNotice& notice = open(c.status);
    EXPECT_EQ(titleShown(), c.title);
    EXPECT_EQ(std::string(notice.textLabel()->get_text()), c.text);
    EXPECT_EQ(primaryShown(), c.primary);
    if (*c.primary) {
      EXPECT_TRUE(notice.primaryButton()->get_style_context()->has_class("qv-filled"));
    }
    ASSERT_TRUE(shows(notice.openDataAccessButton()));
    EXPECT_TRUE(notice.openDataAccessButton()->get_sensitive());
    ASSERT_TRUE(shows(notice.technicalDetails()));
    EXPECT_FALSE(notice.technicalDetails()->get_expanded());
    EXPECT_EQ(shows(notice.failureLabel()), false);
    window_.release(notice);
    notice_.reset();
  }
}

TEST_F(AuthorityNotice, NoLifecycleAndNoStatusShowsNothingAndOffersNoRetry) {
  PersonalAuthorityReconstructionNotice& notice = open(statusOf(State::contained, "authority_server_conflict"), false);
  EXPECT_EQ(notice.titleLabel(), nullptr);
  EXPECT_EQ(notice.primaryButton(), nullptr);
  EXPECT_EQ(notice.openDataAccessButton(), nullptr);
  EXPECT_TRUE(notice.get_children().empty());
}

TEST_F(AuthorityNotice, TryAgainSaysCheckingWhileItRunsAndAFailedCheckSaysSoUntilTheNextOne) {
  PersonalAuthorityReconstructionNotice& notice = open(statusOf(State::contained, "authority_server_conflict"));
  click(*notice.primaryButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return notice.isBusy() && primaryShown() == "Checking\u2026"; }));
  EXPECT_FALSE(notice.primaryButton()->get_sensitive());
  EXPECT_FALSE(notice.openDataAccessButton()->get_sensitive());
  // Pressed again while it runs: still one check.
  click(*notice.primaryButton());
  release();
  ASSERT_TRUE(qv::testing::runUntil([&] { return !notice.isBusy() && shows(notice.failureLabel()); }));
  EXPECT_EQ(std::string(notice.failureLabel()->get_text()), kAuthorityCheckFailed);
  EXPECT_EQ(actions_.retries, 1);
  EXPECT_EQ(actions_.finishes, 0);
  EXPECT_EQ(primaryShown(), "Try again");
  EXPECT_TRUE(notice.primaryButton()->get_sensitive());

  // A check that passes takes the notice away.
  actions_.retryAnswer = statusOf(State::restored);
  click(*notice.primaryButton());
  release();
  ASSERT_TRUE(qv::testing::runUntil([&] { return notice.titleLabel() == nullptr; }));
  EXPECT_EQ(actions_.retries, 2);
  EXPECT_FALSE(notice.get_mapped());
}

TEST_F(AuthorityNotice, AFailedFinishSetupSaysTheSetupIsPreservedAndItsUnlockBelongsToTheNotice) {
  PersonalAuthorityReconstructionNotice& notice = open(statusOf(State::setupInProgress, "setup_in_progress"));
  ASSERT_EQ(primaryShown(), "Finish setup");
  click(*notice.primaryButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return primaryShown() == "Working\u2026"; }));
  EXPECT_FALSE(notice.primaryButton()->get_sensitive());
  EXPECT_EQ(actions_.finishContext, &notice);
  release();
  ASSERT_TRUE(qv::testing::runUntil([&] { return !notice.isBusy() && shows(notice.failureLabel()); }));
  EXPECT_EQ(std::string(notice.failureLabel()->get_text()), kAuthoritySetupFailed);
  EXPECT_EQ(titleShown(), kAuthoritySetupTitle);
  EXPECT_EQ(primaryShown(), "Finish setup");
  EXPECT_TRUE(notice.primaryButton()->get_sensitive());
  EXPECT_EQ(actions_.finishes, 1);
  EXPECT_EQ(actions_.retries, 0);
  EXPECT_EQ(actions_.gate->runs, 0);
}

TEST_F(AuthorityNotice, OpenDataAccessLeadsToTheSettingsAndTheNoticeIsRedrawnOnReturn) {
  PersonalAuthorityReconstructionNotice& notice =
      open(statusOf(State::recoveryInProgress, std::nullopt, Next::resumeRecovery));
  ASSERT_EQ(primaryShown(), "");
  click(*notice.openDataAccessButton());
  ASSERT_TRUE(qv::testing::runUntil([&] { return actions_.opens == 1; }));
  // Whatever happened in the settings, the notice is not told of it.
  actions_.gate->changeQuietly(statusOf(State::contained, "authority_server_conflict"));
  qv::testing::pumpEvents();
  EXPECT_EQ(titleShown(), kAuthorityRecoveryTitle);
  actions_.dataAccessClosed.complete();
  ASSERT_TRUE(qv::testing::runUntil([&] { return titleShown() == kAuthorityConflictTitle; }));
  EXPECT_EQ(primaryShown(), "Try again");
  EXPECT_EQ(actions_.retries, 0);
}

TEST_F(AuthorityNotice, ItFollowsTheGateOnlyWhileItStandsInAWindow) {
  actions_.gate = std::make_shared<Gate>(statusOf(State::restored));
  notice_ = std::make_unique<PersonalAuthorityReconstructionNotice>(actions_.services());
  EXPECT_FALSE(notice_->following());
  EXPECT_FALSE(actions_.gate->followed());
  // A run finished before the notice was placed.
  actions_.gate->announce(statusOf(State::contained, "authority_server_conflict"));
  EXPECT_EQ(notice_->titleLabel(), nullptr);

  window_.hold(*notice_);
  ASSERT_TRUE(qv::testing::runUntil([&] { return titleShown() == kAuthorityConflictTitle; }));
  EXPECT_TRUE(actions_.gate->followed());
  actions_.gate->announce(statusOf(State::pending, "authority_observation_unavailable"));
  ASSERT_TRUE(qv::testing::runUntil([&] { return titleShown() == kAuthorityCheckTitle; }));
  actions_.gate->announce(statusOf(State::notRequired));
  ASSERT_TRUE(qv::testing::runUntil([&] { return notice_->titleLabel() == nullptr; }));
  // Hidden, it still listens: the next problem brings it back.
  actions_.gate->announce(statusOf(State::setupInProgress, "setup_in_progress"));
  ASSERT_TRUE(qv::testing::runUntil([&] { return titleShown() == kAuthoritySetupTitle; }));

  window_.release(*notice_);
  EXPECT_FALSE(notice_->following());
  EXPECT_FALSE(actions_.gate->followed());
}

TEST_F(AuthorityNotice, ANoticeDestroyedInItsWindowLetsGoOfTheGate) {
  open(statusOf(State::contained, "authority_server_conflict"));
  ASSERT_TRUE(actions_.gate->followed());
  // Gone while it still stands in the window, as when its page closes.
  notice_.reset();
  qv::testing::pumpEvents();
  EXPECT_FALSE(actions_.gate->followed());
  actions_.gate->announce(statusOf(State::pending, "authority_observation_unavailable"));
  qv::testing::pumpEvents();
}

// Each shot takes the notice, as it is, to a window of its own that fits it:
// without a window manager a shown window does not always grow.
void shoot(PanelWindow& from, Gtk::Widget& content, ThemeMode mode, const std::string& name) {
  SCOPED_TRACE(name);
  from.release(content);
  {
    PanelWindow shot(/*fitted=*/true);
    shot.setTheme(mode);
    shot.hold(content);
    ASSERT_TRUE(qv::testing::runUntil([&] { return content.get_allocated_width() > 1; }));
    qv::testing::waitForFrames(content, 2);
    int x = 0;
    int bottom = 0;
    ASSERT_TRUE(content.translate_coordinates(shot.window(), 0, content.get_allocated_height(), x, bottom));
    const int needed = bottom + 16;
    if (shot.window().get_allocated_height() < needed) {
      shot.window().resize(shot.window().get_allocated_width(), needed);
      ASSERT_TRUE(qv::testing::runUntil([&] { return shot.window().get_allocated_height() >= needed; }));
    }
    qv::testing::waitForFrames(content, 2);
    recovery_screens::test::expectTextsWhole(content);
    recovery_screens::test::snap(shot.window(), "recovery-notice-" + name);
    shot.release(content);
  }
  from.hold(content);
}

TEST_F(AuthorityNotice, Screenshots) {
  for (auto [mode, suffix] : {std::pair{ThemeMode::light, "light"}, std::pair{ThemeMode::dark, "dark"}}) {
    SCOPED_TRACE(suffix);
    // The set-up after a failed attempt, with its sentence.
    PersonalAuthorityReconstructionNotice& setup = open(statusOf(State::setupInProgress, "setup_in_progress"));
    window_.setTheme(mode);
    click(*setup.primaryButton());
    release();
    ASSERT_TRUE(qv::testing::runUntil([&] { return !setup.isBusy() && shows(setup.failureLabel()); }));
    EXPECT_EQ(titleShown(), kAuthoritySetupTitle);
    EXPECT_EQ(std::string(setup.textLabel()->get_text()), kAuthoritySetupText);
    EXPECT_EQ(std::string(setup.failureLabel()->get_text()), kAuthoritySetupFailed);
    EXPECT_EQ(primaryShown(), "Finish setup");
    shoot(window_, setup, mode, std::string("authority-setup-") + suffix);
    window_.release(setup);
    notice_.reset();

    PersonalAuthorityReconstructionNotice& conflict = open(statusOf(State::contained, "authority_server_conflict"));
    window_.setTheme(mode);
    EXPECT_EQ(titleShown(), kAuthorityConflictTitle);
    EXPECT_EQ(std::string(conflict.textLabel()->get_text()), kAuthorityConflictText);
    EXPECT_EQ(primaryShown(), "Try again");
    EXPECT_TRUE(shows(conflict.openDataAccessButton()));
    shoot(window_, conflict, mode, std::string("authority-conflict-") + suffix);
    window_.release(conflict);
    notice_.reset();
  }
}

}  // namespace
}  // namespace qv::synchronization
