// The pending-recovery notice and its loader: what each hold condition
// shows, the panels in their order where their services are registered,
// and nothing for a session without the sync state holder or a failed
// inspection.
#include "quillvane/screens/recovery/local_recovery_pending_notice.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"

namespace qv::recovery_screens {
namespace {

using namespace test;
using Reason = recovery_hold::LocalRecoveryBlockerReason;

class PendingNotice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  LocalRecoveryPendingNoticeServices services(bool withPanels) {
    LocalRecoveryPendingNoticeServices services;
    services.inspectHold = [this]() -> Task<recovery_hold::LocalRecoveryPendingInspection> {
      if (failInspection_) throw std::runtime_error("keyring locked");
      co_return inspection_;
    };
    if (!withPanels) return services;
    auto panel = [this](std::string name) {
      return [this, name]() -> std::unique_ptr<Gtk::Widget> {
        built_.push_back(name);
        auto label = std::make_unique<Gtk::Label>(name);
        label->set_name(name);
        return label;
      };
    };
    services.rollbackPanel = panel("rollback");
    services.inspectionPanel = panel("inspection");
    services.identityRepairPanel = panel("identity");
    services.candidateResolutionPanel = panel("candidates");
    services.localOnlyCompletionPanel = panel("local-only");
    return services;
  }
  LocalRecoveryPendingNoticeLoader& load(LocalRecoveryPendingNoticeServices services) {
    loader_ = std::make_unique<LocalRecoveryPendingNoticeLoader>(std::move(services));
    window_.hold(*loader_);
    EXPECT_TRUE(testing::runUntil([&] { return loader_->settled(); }));
    testing::pumpEvents();
    return *loader_;
  }
  void holdWith(Reason reason, bool state) {
    inspection_.reason = reason;
    inspection_.state.reset();
    if (state) inspection_.state = pendingState();
  }
  std::vector<std::string> shownPanels() {
    std::vector<std::string> names;
    for (const auto& panel : loader_->notice()->panels()) {
      if (panel->get_mapped()) names.push_back(panel->get_name());
    }
    return names;
  }

  recovery_hold::LocalRecoveryPendingInspection inspection_;
  bool failInspection_ = false;
  std::vector<std::string> built_;
  PanelWindow window_;
  std::unique_ptr<LocalRecoveryPendingNoticeLoader> loader_;
};

TEST_F(PendingNotice, APendingHoldShowsItsCardAndThePanelsInOrder) {
  holdWith(Reason::pending, true);
  LocalRecoveryPendingNoticeLoader& loader = load(services(true));
  LocalRecoveryPendingNotice* notice = loader.notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(textOf(notice->titleLabel()), "Local recovery pending");
  EXPECT_EQ(notice->get_accessible()->get_name(), "Local recovery pending");
  EXPECT_EQ(textOf(notice->sentenceLabel()),
            "Local recovery is pending. Synchronization stays off until recovery is completed or safely rolled back.");
  EXPECT_EQ(textOf(notice->hintLabel()), kPendingHint);
  ASSERT_TRUE(shows(notice->technicalDetails()));
  EXPECT_FALSE(notice->technicalDetails()->get_expanded());
  EXPECT_EQ(textOf(notice->technicalText()), "Operation: op-1\nState: local_history_committed");
  EXPECT_EQ(shownPanels(), (std::vector<std::string>{"rollback", "inspection", "identity", "candidates", "local-only"}));
}

TEST_F(PendingNotice, EachOtherConditionShowsItsTitleAndSentenceAndNoPanel) {
  struct Case {
    Reason reason;
    bool state;
    const char* sentence;
  };
  const Case cases[] = {
      {Reason::legacyCapabilityMissing, true,
       "Local recovery predates same-device backup reopening. It remains pending and blocked; use the displayed "
       "Access Code and supported recovery tooling."},
      {Reason::incomplete, false,
       "Local recovery state is incomplete. Synchronization is blocked to protect retained history."},
      {Reason::malformed, false,
       "Local recovery state is malformed. Synchronization is blocked to protect retained history."},
      {Reason::foreignProfile, false, "Local recovery state belongs to another profile. Synchronization is blocked."},
      {Reason::unsupportedVersion, false,
       "Local recovery state uses an unsupported version. Synchronization is blocked."},
  };
  for (const Case& c : cases) {
    holdWith(c.reason, c.state);
    loader_.reset();
    LocalRecoveryPendingNotice* notice = load(services(true)).notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(textOf(notice->titleLabel()), "Local recovery hold needs attention") << c.sentence;
    EXPECT_EQ(textOf(notice->sentenceLabel()), c.sentence);
    EXPECT_EQ(shows(notice->hintLabel()), c.state) << c.sentence;
    EXPECT_EQ(shows(notice->technicalDetails()), c.state) << c.sentence;
    EXPECT_TRUE(notice->panels().empty()) << c.sentence;
  }
  EXPECT_TRUE(built_.empty()) << "no panel is built for a hold that is not pending";
}

TEST_F(PendingNotice, APendingHoldWithoutRecoveryServicesShowsTheCardAlone) {
  holdWith(Reason::pending, true);
  LocalRecoveryPendingNotice* notice = load(services(false)).notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(shows(notice->hintLabel()));
  EXPECT_TRUE(shows(notice->technicalDetails()));
  EXPECT_TRUE(notice->panels().empty());
}

TEST_F(PendingNotice, NoHoldLeavesOnlyTheRollbackResumeNotice) {
  holdWith(Reason::none, false);
  LocalRecoveryPendingNotice* notice = load(services(true)).notice();
  ASSERT_NE(notice, nullptr);
  EXPECT_NE(notice->resumeNotice(), nullptr);
  EXPECT_EQ(notice->titleLabel(), nullptr);
  EXPECT_TRUE(built_.empty());
  EXPECT_LE(notice->get_allocated_height(), 1) << "with no rollback to finish it takes no space";
}

TEST_F(PendingNotice, WithoutTheSyncStateHolderOrWithAFailedInspectionNothingIsShown) {
  LocalRecoveryPendingNoticeServices none = services(true);
  none.inspectHold = nullptr;
  EXPECT_EQ(load(std::move(none)).notice(), nullptr);
  failInspection_ = true;
  holdWith(Reason::pending, true);
  loader_.reset();
  EXPECT_EQ(load(services(true)).notice(), nullptr);
  EXPECT_TRUE(built_.empty());
}

}  // namespace
}  // namespace qv::recovery_screens
