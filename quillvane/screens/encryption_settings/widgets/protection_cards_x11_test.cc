// The protection and migration cards over the real migration service: a real
// entry database file and the session's real keyring, the count read from
// the stored rows before and after a run of the update.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/detach.h"

#include "quillvane/screens/encryption_settings/testing/x11_input.h"
#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"
#include "quillvane/screens/encryption_settings/widgets/protection_cards.h"
#include "quillvane/screens/recovery/testing/recovery_panel_fixtures.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/services/epochs/protection/testing/protection_world.h"

namespace qv::encryption_settings {
namespace {

class StatusCardsOverTheDatabase : public qv::test::ProtectionWorld {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }
  void SetUp() override {
    MaterialTheme material;
    installDataAccessCss(material.light());
    epochs::EpochMigrationCollaborators with;
    with.database = database_;
    with.keyManager = keyManager_;
    with.log = logger_;
    with.privacyService = privacy_;
    with.batchPause = Duration(0);
    migration_ = std::make_shared<epochs::EpochMigrationService>(std::move(with));
  }
  void TearDown() override {
    cards_.reset();
    migration_->dispose();
    qv::test::ProtectionWorld::TearDown();
  }

  std::shared_ptr<epochs::EpochMigrationService> migration_;
  std::unique_ptr<Gtk::Box> cards_;
};

TEST_F(StatusCardsOverTheDatabase, TheCountFollowsTheStoredRowsThroughARun) {
  seedPlaintext(10, 4);
  runTask(keyManager_->ensureUmk());
  recovery_screens::test::PanelWindow window;
  cards_ = std::make_unique<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  auto* protection = Gtk::make_managed<ProtectionStatusCard>(ProtectionCoverageSource::of(migration_), true, nullptr);
  MigrationActions actions;
  actions.start = [this] { detach([](std::shared_ptr<epochs::EpochMigrationService> m) -> Task<void> {
                             co_await m->start();
                           }(migration_)); };
  auto* progress = Gtk::make_managed<MigrationProgressCard>(&migration_->stateStream(), actions);
  cards_->pack_start(*protection, Gtk::PACK_SHRINK);
  cards_->pack_start(*progress, Gtk::PACK_SHRINK);
  window.hold(*cards_);

  ASSERT_TRUE(testing::runUntil([&] { return !protection->coverageLoading(); }));
  EXPECT_EQ(std::string(protection->countLabel().get_text()), "0 of 10 local records protected");
  EXPECT_EQ(std::string(protection->pillLabel().get_text()), "Local records need protection");
  EXPECT_EQ(std::string(protection->textLabel().get_text()), "10 local record(s) still need protection before sync.");
  EXPECT_FALSE(progress->isShowingCard()) << "no run yet: nothing to show";

  // As the page starts it after a set-up or an unlock.
  actions.start();
  ASSERT_TRUE(testing::runUntil([&] { return !migration_->state().isRunning && migration_->state().total == 10; },
                                std::chrono::seconds(60)));
  ASSERT_TRUE(testing::runUntil([&] {
    return !protection->coverageLoading() &&
           std::string(protection->countLabel().get_text()) == "10 of 10 local records protected";
  }));
  EXPECT_EQ(std::string(protection->pillLabel().get_text()), "Local records up to date");
  EXPECT_DOUBLE_EQ(protection->progressBar().get_fraction(), 1.0);
  EXPECT_FALSE(progress->isShowingCard()) << "a finished run hides the card";
  EXPECT_EQ(runTask(migration_->countPlaintextEpochs()), 0);
}

}  // namespace
}  // namespace qv::encryption_settings
