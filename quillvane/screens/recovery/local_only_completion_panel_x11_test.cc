// The local-only completion panel as a person meets it on a real X display:
// nothing until the completion reports it is ready, then one completion per
// press of "Complete recovery on this device", whatever the pointer or the
// keyboard does meanwhile, and the one outcome line.
#include "quillvane/screens/recovery/local_only_completion_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/async/completer.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using namespace test;

class ScriptedCompletion : public recovery::PersonalRecoveryLocalOnlyCompletion {
 public:
  bool ready = true;
  std::function<void()> failure;
  bool hold = false;
  int readinessQuestions = 0;
  int completions = 0;

  void release() {
    Completer<void> gate = gate_;
    gate_ = Completer<void>();
    gate.complete();
  }
  Task<bool> isEligible() override { co_return ready; }
  Task<std::optional<journals::PersonalRecoveryCompletionJournal>> readCompletionJournal() override {
    co_return std::nullopt;
  }
  Task<bool> isReadyToComplete() override {
    ++readinessQuestions;
    co_return ready;
  }
  Task<void> complete() override {
    ++completions;
    if (hold) {
      Task<void> waiting = gate_.future();
      co_await std::move(waiting);
    }
    if (failure) failure();
  }

 private:
  Completer<void> gate_;
};

class LocalOnlyCompletion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  LocalOnlyCompletionPanel& open() {
    panel_ = std::make_unique<LocalOnlyCompletionPanel>(completion_);
    window_.hold(*panel_);
    EXPECT_TRUE(testing::runUntil([&] { return panel_->asked(); }));
    testing::pumpEvents();
    return *panel_;
  }
  void completeOnce() {
    const int before = completion_->completions;
    click(panel_->completeButton());
    ASSERT_TRUE(testing::runUntil([&] { return completion_->completions > before && !panel_->busy(); }));
    testing::pumpEvents();
  }

  std::shared_ptr<ScriptedCompletion> completion_ = std::make_shared<ScriptedCompletion>();
  PanelWindow window_;
  std::unique_ptr<LocalOnlyCompletionPanel> panel_;
};

TEST_F(LocalOnlyCompletion, NotReadyTakesNoSpaceAndOffersNothing) {
  completion_->ready = false;
  LocalOnlyCompletionPanel& panel = open();
  testing::waitForFrames(panel, 2);
  EXPECT_FALSE(panel.get_mapped());
  EXPECT_FALSE(shows(&panel.completeButton()));
  EXPECT_LE(panel.get_allocated_height(), 1);
  EXPECT_EQ(completion_->readinessQuestions, 1);
}

TEST_F(LocalOnlyCompletion, ReadyOffersTheCompletionAndReportsItsOutcome) {
  LocalOnlyCompletionPanel& panel = open();
  EXPECT_EQ(panel.explanationLabel().get_text(), kLocalOnlyExplanation);
  EXPECT_EQ(panel.completeButton().get_accessible()->get_name(), "Complete recovery on this device");
  EXPECT_EQ(panel.messageLabel(), nullptr);

  completeOnce();
  EXPECT_EQ(textOf(panel.messageLabel()), kLocalOnlyCompleted);
  EXPECT_TRUE(panel.completeButton().get_sensitive()) << "a repeated press is the completion's to decide";
  // Whatever the failure, the one text, and the button is offered again.
  for (auto failure : std::vector<std::function<void()>>{
           [] { throw std::runtime_error("Recovery material cleanup could not be resumed."); },
           [] { throw std::logic_error("bug"); }}) {
    completion_->failure = failure;
    completeOnce();
    EXPECT_EQ(textOf(panel.messageLabel()), kLocalOnlyFailed);
    EXPECT_TRUE(panel.completeButton().get_sensitive());
  }
  EXPECT_EQ(completion_->readinessQuestions, 1) << "asked once while shown";
}

TEST_F(LocalOnlyCompletion, QuickPressesAndEnterStartOneCompletion) {
  LocalOnlyCompletionPanel& panel = open();
  completion_->hold = true;
  click(panel.completeButton());
  ASSERT_TRUE(xdotool("click --repeat 3 --delay 20 1"));
  press("Return");
  press("space");
  ASSERT_TRUE(testing::runUntil([&] { return panel.completeButton().spinning(); }));
  EXPECT_FALSE(panel.completeButton().get_sensitive());
  EXPECT_EQ(panel.messageLabel(), nullptr) << "the message is cleared while it runs";
  testing::pumpEvents();
  completion_->release();
  ASSERT_TRUE(testing::runUntil([&] { return !panel.busy(); }));
  testing::pumpEvents();
  EXPECT_EQ(completion_->completions, 1);
  EXPECT_EQ(textOf(panel.messageLabel()), kLocalOnlyCompleted);
}

}  // namespace
}  // namespace qv::recovery_screens
