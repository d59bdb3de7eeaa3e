// The notices at the top of the sync screen that say why sync is not
// running. SyncStatusNotices is a column: first the session's notices (the
// start-up authority notice, then the recovery notices), each built by the
// column and owned by it, then the update-required banner, which falls back
// to the version-error view with its "Reset Sync" button. A notice with
// nothing to say hides itself; the column never decides that for it.
// The banner follows the governor's replaying event pipe while it lives, so
// a banner opened after a failure shows it at once. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/synchronization/filesystem/filesystem_sync.h"
#include "quillvane/synchronization/sync_event.h"
#include "quillvane/synchronization/sync_update_required.h"

namespace qv {
class SynchronizationBloc;
class SynchronizationGovernor;
}  // namespace qv

namespace qv::synchronization {

inline constexpr char kUpdateRequiredTitle[] = "Update Quillvane to keep syncing";
inline constexpr char kIncompatibleVersionTitle[] = "Error: Incompatible data version";
inline constexpr char kIncompatibleVersionText[] =
    "The data version in the synchronization folder is incompatible with the current version of the "
    "application.\n\nSynchronization temporarily disabled.\n\nUpdate Quillvane on all devices before you reset "
    "sync. Reset Sync backs up the existing sync folder and starts a new one.\n";
inline constexpr char kResetUnreadableMessage[] =
    "Sync was not reset. The sync folder contains files Quillvane cannot read. They may still be syncing from "
    "another device or come from a newer version. Wait for syncing to finish and update Quillvane on all devices, "
    "or choose a different sync folder.";
inline constexpr char kResetNotResetMessage[] = "Sync was not reset. The original folder is still in place.";
inline constexpr char kResetFailedBackupMessage[] = "Could not back up the sync folder. Sync was not reset.";

// The explanation of an update requirement met by `source`.
std::string syncUpdateRequiredExplanation(SyncEventSource source);

// What the banner and the version-error view read of the governor.
struct SyncNoticeSource {
  std::function<std::optional<SyncUpdateRequiredException>()> updateRequired;
  // True while the configured folder needs a reset.
  std::function<bool()> isSyncingError;
  std::shared_ptr<SyncEventPipe> events;
  std::function<Task<FilesystemResetResult>()> resetFileSync;
  // The chosen shared folder, "" for none.
  std::function<std::string()> syncRoot;
};
SyncNoticeSource syncNoticeSourceFrom(std::shared_ptr<SynchronizationGovernor> governor,
                                      std::shared_ptr<SynchronizationBloc> settings);

// "Error: Incompatible data version" with "Reset Sync", shown while the
// folder needs a reset; hidden otherwise. It reads its state when built.
class SyncVersionError : public Gtk::Box {
 public:
  // `closePage` runs when a reset succeeded.
  SyncVersionError(SyncNoticeSource source, std::function<void()> closePage);
  ~SyncVersionError() override;

  // Nullptr while the offer is not shown.
  Gtk::Button* resetButton() { return reset_.get(); }

 private:
  void runReset();

  SyncNoticeSource source_;
  std::function<void()> close_page_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<Gtk::Label> title_;
  std::unique_ptr<Gtk::Label> text_;
  std::unique_ptr<Gtk::Button> reset_;
};

// "Update Quillvane to keep syncing" with the explanation for the source
// that needs it, announced as a live region; without a requirement, the
// fallback while the folder needs a reset, else nothing.
class SyncUpdateRequiredBanner : public Gtk::Box {
 public:
  using FallbackBuilder = std::function<std::unique_ptr<Gtk::Widget>()>;

  SyncUpdateRequiredBanner(SyncNoticeSource source, FallbackBuilder fallback);
  ~SyncUpdateRequiredBanner() override;

  // Nullptr while the banner does not show.
  Gtk::Label* titleLabel() { return title_.get(); }
  Gtk::Label* explanationLabel() { return explanation_.get(); }
  // The fallback view while it shows, else nullptr.
  Gtk::Widget* fallback() { return fallback_.get(); }

 private:
  struct Reading {
    std::optional<SyncEventSource> source;
    std::optional<std::int64_t> remoteVersion;
    bool syncingError = false;
    bool operator==(const Reading&) const = default;
  };
  Reading read() const;
  void redraw();
  void clear();

  SyncNoticeSource source_;
  FallbackBuilder build_fallback_;
  Reading last_;
  Subscription events_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  std::unique_ptr<Gtk::Image> icon_;
  std::unique_ptr<Gtk::Box> texts_;
  std::unique_ptr<Gtk::Label> title_;
  std::unique_ptr<Gtk::Label> explanation_;
  std::unique_ptr<Gtk::Widget> fallback_;
};

class SyncStatusNotices : public Gtk::Box {
 public:
  // Builds one notice of the column.
  using NoticeBuilder = std::function<std::unique_ptr<Gtk::Widget>()>;

  struct Options {
    // Above the banner, in this order.
    std::vector<NoticeBuilder> notices;
    // No banner when absent.
    std::optional<SyncNoticeSource> updates;
    // Runs when "Reset Sync" reset the folder.
    std::function<void()> closePage;
  };

  explicit SyncStatusNotices(Options options);

  // The built notices, in column order (the banner not among them).
  const std::vector<std::unique_ptr<Gtk::Widget>>& notices() const { return notices_; }
  SyncUpdateRequiredBanner* banner() { return banner_.get(); }

 private:
  std::vector<std::unique_ptr<Gtk::Widget>> notices_;
  std::unique_ptr<SyncUpdateRequiredBanner> banner_;
};

// The session's notices above the banner, in order: the start-up authority
// notice and the recovery notices, each where its service is registered.
std::vector<SyncStatusNotices::NoticeBuilder> sessionSyncStatusNotices();

}  // namespace qv::synchronization
