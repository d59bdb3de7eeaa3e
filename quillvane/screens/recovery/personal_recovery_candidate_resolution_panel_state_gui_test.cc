// The candidate resolution panel's inputs across rebuilds: kept for the same
// coordinator object, dropped for another (busy and the message stay), and
// released with their listeners when the panel goes.
#include "quillvane/screens/recovery/personal_recovery_candidate_resolution_panel_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "quillvane/screens/recovery/testing/candidate_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using Coordinator = recovery::PersonalRecoveryCandidateResolutionCoordinator;

class CandidateResolutionState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  // Inputs as a person leaves them after unlocking two candidates.
  void fill(PersonalRecoveryCandidateResolutionPanelState& state) {
    state.overview = recovery::PersonalRecoveryCandidateOverview{};
    state.preparedResolution = std::make_shared<recovery::PersonalRecoveryCandidatePreparedResolution>(
        test::preparedOf(test::overviewOf({}), {{"epoch-1", {test::version("server", "Standup")}}}));
    state.unlockText("cand-a")->set_text("first secret");
    state.unlockText("cand-b")->set_text("second secret");
    state.listenToUnlockText("cand-a", [this] { ++heard_; });
    state.conflictChoices["epoch-1"] = "server";
    state.selectedAuthority = "cand-b";
    state.confirmed = true;
    state.busy = true;
    state.message = "Unlocking candidates\u2026";
  }

  int heard_ = 0;
};

TEST_F(CandidateResolutionState, TheSameCoordinatorKeepsEveryInput) {
  auto coordinator = std::make_shared<Coordinator>();
  PersonalRecoveryCandidateResolutionPanelState state(coordinator);
  fill(state);
  state.rebuiltWith(coordinator);
  EXPECT_TRUE(state.overview.has_value());
  EXPECT_NE(state.preparedResolution, nullptr);
  EXPECT_EQ(state.unlockText("cand-a")->get_text(), "first secret");
  EXPECT_EQ(state.unlockText("cand-b")->get_text(), "second secret");
  EXPECT_EQ(state.conflictChoices.at("epoch-1"), "server");
  EXPECT_EQ(state.selectedAuthority, "cand-b");
  EXPECT_TRUE(state.confirmed);
  state.unlockText("cand-a")->set_text("typed on");
  EXPECT_EQ(heard_, 1) << "its listener still hears";
}

TEST_F(CandidateResolutionState, ANewCoordinatorClearsTheInputsButKeepsBusyAndTheMessage) {
  PersonalRecoveryCandidateResolutionPanelState state(std::make_shared<Coordinator>());
  fill(state);
  Glib::RefPtr<Gtk::EntryBuffer> heldByAView = state.unlockText("cand-a");
  auto next = std::make_shared<Coordinator>();
  state.rebuiltWith(next);
  EXPECT_EQ(state.coordinator(), next);
  EXPECT_FALSE(state.overview.has_value());
  EXPECT_EQ(state.preparedResolution, nullptr);
  EXPECT_EQ(state.unlockTextCount(), 0u);
  EXPECT_TRUE(state.conflictChoices.empty());
  EXPECT_FALSE(state.selectedAuthority.has_value());
  EXPECT_FALSE(state.confirmed);
  EXPECT_TRUE(state.busy);
  EXPECT_EQ(state.message, "Unlocking candidates\u2026");
  EXPECT_EQ(heldByAView->get_text(), "") << "no unlock text of one recovery outlives it";
  heldByAView->set_text("typed into the old field");
  EXPECT_EQ(heard_, 0) << "the old text's listener was dropped";
  EXPECT_EQ(state.unlockText("cand-a")->get_text(), "") << "a new text starts empty";
}

TEST_F(CandidateResolutionState, RemovalReleasesEveryTextAndItsListeners) {
  Glib::RefPtr<Gtk::EntryBuffer> kept;
  {
    PersonalRecoveryCandidateResolutionPanelState state(std::make_shared<Coordinator>());
    fill(state);
    kept = state.unlockText("cand-a");
  }
  kept->set_text("typed after removal");
  EXPECT_EQ(heard_, 0);
}

}  // namespace
}  // namespace qv::recovery_screens
