// The notices column as a person meets it: the update banner for each
// source, its precedence over the reset offer, the reset offer's outcomes
// and a banner opened after the failure. The banner reads a real
// update-required tracker fed by a real event pipe, as the governor's is.
#include "quillvane/screens/synchronization/sync_status_notices.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillvane_schema/sync/sync_exceptions.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"

namespace qv::synchronization {
namespace {

constexpr char kFolder[] = "/home/user/Sync";

void click(Gtk::Widget& widget) {
  const int x = widget.get_allocated_width() / 2;
  const int y = widget.get_allocated_height() / 2;
  testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
}

// The governor's side of the notices: its tracker hears the pipe first.
struct NoticeWorld {
  NoticeWorld() {
    tracker.setFilesystemPath(kFolder);
    listening = pipe->listen([this](const SyncEvent& event) { tracker.onEvent(event); });
  }

  SyncNoticeSource source() {
    SyncNoticeSource source;
    source.updateRequired = [this] { return tracker.current(); };
    source.isSyncingError = [this] { return tracker.filesystemResetPath().has_value(); };
    source.events = pipe;
    source.resetFileSync = [this]() -> Task<FilesystemResetResult> {
      ++resets;
      co_return co_await reset();
    };
    source.syncRoot = [] { return std::string(kFolder); };
    return source;
  }

  void folderNeedsUpdate(std::int64_t version = 9) {
    pipe->add(SyncEvent::exception(SyncEventSource::filesystem,
                                   std::make_exception_ptr(SyncUpdateRequiredException(SyncEventSource::filesystem, version)),
                                   std::string(kFolder)));
  }
  void serverNeedsUpdate() {
    pipe->add(SyncEvent{SyncEventType::start, SyncEventSource::network});
    pipe->add(SyncEvent::exception(SyncEventSource::network,
                                   std::make_exception_ptr(SyncUpdateRequiredException(SyncEventSource::network, 8))));
  }
  void folderUnreadable() {
    pipe->add(SyncEvent::exception(SyncEventSource::filesystem,
                                   std::make_exception_ptr(schema::SyncDataFormatException("Unexpected payload format.")),
                                   std::string(kFolder)));
  }
  void folderSynced() { pipe->add(SyncEvent::sync(SyncEventSource::filesystem, 0, {.filesystemPath = kFolder})); }

  std::shared_ptr<SyncEventPipe> pipe = std::make_shared<SyncEventPipe>();
  SyncUpdateRequiredTracker tracker;
  Subscription listening;
  int resets = 0;
  std::function<Task<FilesystemResetResult>()> reset = []() -> Task<FilesystemResetResult> {
    co_return FilesystemResetResult::reset;
  };
};

class SyncStatusNoticesGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::initGtkForTests(); }

  void show() {
    SyncStatusNotices::Options options;
    options.updates = world_.source();
    options.closePage = [this] { ++closed_; };
    notices_ = std::make_unique<SyncStatusNotices>(std::move(options));
    scaffold_.body().pack_start(*notices_, Gtk::PACK_SHRINK);
    frame_.add(scaffold_);
    window_.add(frame_);
    window_.show_all();
    window_.showAndWait();
  }

  SyncUpdateRequiredBanner& banner() { return *notices_->banner(); }
  Gtk::Button* resetButton() {
    auto* view = dynamic_cast<SyncVersionError*>(banner().fallback());
    return view ? view->resetButton() : nullptr;
  }
  bool bannerShows(const std::string& explanation) {
    return banner().explanationLabel() && banner().explanationLabel()->get_mapped() &&
           banner().explanationLabel()->get_text() == explanation;
  }
  bool snackBarShows(const std::string& message, AppSnackBarSeverity severity) {
    const auto& shown = scaffold_.snackBarHost().queue().current();
    return shown && shown->message == message && shown->severity == severity &&
           scaffold_.snackBarHost().messageLabel().get_text() == message;
  }

  NoticeWorld world_;
  int closed_ = 0;
  testing::TestWindow window_;
  AppFrame frame_{"test", MaterialTheme().light(), MaterialTheme().dark(), ThemeMode::light};
  BaseScaffold scaffold_{"Privacy and Sync", {}, {}};
  std::unique_ptr<SyncStatusNotices> notices_;
};

TEST_F(SyncStatusNoticesGuiTest, ExplanationNamesTheSourceAndEndsAlike) {
  const std::string paused =
      " Sync is paused on this device until you update Quillvane. Changes you make here stay saved on this device.";
  EXPECT_EQ(syncUpdateRequiredExplanation(SyncEventSource::network),
            "The sync server uses a newer version of Quillvane than this app." + paused);
  EXPECT_EQ(syncUpdateRequiredExplanation(SyncEventSource::filesystem),
            "Another device has written data from a newer version of Quillvane to the shared sync folder." + paused);
}

TEST_F(SyncStatusNoticesGuiTest, BannerAppearsOnTheEventAndLeavesWhenTheFolderSyncs) {
  show();
  EXPECT_EQ(banner().titleLabel(), nullptr);
  EXPECT_EQ(resetButton(), nullptr);
  world_.folderNeedsUpdate();
  ASSERT_TRUE(testing::runUntil([&] { return bannerShows(syncUpdateRequiredExplanation(SyncEventSource::filesystem)); }));
  EXPECT_EQ(banner().titleLabel()->get_text(), kUpdateRequiredTitle);
  EXPECT_EQ(banner().get_accessible()->get_role(), Atk::ROLE_NOTIFICATION);
  EXPECT_EQ(banner().get_accessible()->get_name(), kUpdateRequiredTitle);
  world_.folderSynced();
  ASSERT_TRUE(testing::runUntil([&] { return banner().titleLabel() == nullptr; }));
}

TEST_F(SyncStatusNoticesGuiTest, BannerOpenedAfterTheFailureShowsItAtOnce) {
  world_.serverNeedsUpdate();
  show();
  ASSERT_TRUE(bannerShows(syncUpdateRequiredExplanation(SyncEventSource::network)));
}

TEST_F(SyncStatusNoticesGuiTest, FolderUpdateRecordHidesTheResetOffer) {
  world_.folderUnreadable();
  world_.folderNeedsUpdate();
  show();
  EXPECT_TRUE(bannerShows(syncUpdateRequiredExplanation(SyncEventSource::filesystem)));
  EXPECT_EQ(resetButton(), nullptr);
}

TEST_F(SyncStatusNoticesGuiTest, UnreadableFolderOffersTheReset) {
  show();
  world_.folderUnreadable();
  ASSERT_TRUE(testing::runUntil([&] { return resetButton() && resetButton()->get_mapped(); }));
  auto* view = dynamic_cast<SyncVersionError*>(banner().fallback());
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(banner().titleLabel(), nullptr);
  EXPECT_EQ(resetButton()->get_label(), "Reset Sync");
}

// Each outcome of "Reset Sync" as the user sees it.
struct ResetCase {
  const char* name;
  std::function<Task<FilesystemResetResult>()> reset;
  const char* snackBar;  // nullptr: the page closes instead
  AppSnackBarSeverity severity;
};

TEST_F(SyncStatusNoticesGuiTest, ResetOutcomes) {
  const ResetCase cases[] = {
      {"reset", []() -> Task<FilesystemResetResult> { co_return FilesystemResetResult::reset; }, nullptr,
       AppSnackBarSeverity::info},
      {"unreadable", []() -> Task<FilesystemResetResult> { co_return FilesystemResetResult::unreadableContents; },
       kResetUnreadableMessage, AppSnackBarSeverity::warning},
      {"not reset", []() -> Task<FilesystemResetResult> { co_return FilesystemResetResult::notReset; },
       kResetNotResetMessage, AppSnackBarSeverity::warning},
      {"rename failed",
       []() -> Task<FilesystemResetResult> {
         throw std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::permission_denied));
         co_return FilesystemResetResult::notReset;
       },
       kResetFailedBackupMessage, AppSnackBarSeverity::error},
  };
  world_.folderUnreadable();
  show();
  for (const ResetCase& row : cases) {
    SCOPED_TRACE(row.name);
    world_.reset = row.reset;
    const int resetsBefore = world_.resets;
    const int closedBefore = closed_;
    ASSERT_TRUE(testing::runUntil([&] { return resetButton() && resetButton()->get_mapped(); }));
    click(*resetButton());
    ASSERT_TRUE(testing::runUntil([&] { return world_.resets == resetsBefore + 1; }));
    if (row.snackBar == nullptr) {
      ASSERT_TRUE(testing::runUntil([&] { return closed_ == closedBefore + 1; }));
    } else {
      ASSERT_TRUE(testing::runUntil([&] { return snackBarShows(row.snackBar, row.severity); }));
      EXPECT_EQ(closed_, closedBefore);
      scaffold_.snackBarHost().queue().hideCurrent();
    }
  }
}

TEST_F(SyncStatusNoticesGuiTest, Screenshots) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const std::string theme = mode == ThemeMode::light ? "light" : "dark";
    for (SyncEventSource source : {SyncEventSource::network, SyncEventSource::filesystem}) {
      NoticeWorld world;
      if (source == SyncEventSource::network) world.serverNeedsUpdate();
      else world.folderNeedsUpdate();
      SyncUpdateRequiredBanner banner(world.source(), {});
      testing::captureThemed(banner, std::string("privacy-and-sync-update-banner-") + std::string(memberName(source)) +
                                         "-" + theme, mode);
    }
    NoticeWorld world;
    world.folderUnreadable();
    SyncVersionError error(world.source(), {});
    testing::captureThemed(error, "privacy-and-sync-version-error-" + theme, mode);
  }
}

}  // namespace
}  // namespace qv::synchronization
