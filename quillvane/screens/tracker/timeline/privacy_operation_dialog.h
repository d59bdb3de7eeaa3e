// PrivacyOperationDialog: the chooser of what happens to one captured
// activity. Once: keep its time as work, mark it as a break or remove it.
// While a Shift key is down, or with the rule chip on, the same tiles build
// a reusable rule for the chosen safe match instead. The dialog only builds
// the request and waits for the host's callback; a failure stays in the
// dialog so the user can choose again. Captured values are set as plain
// text everywhere, never as markup. Keys are widget names.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/tracker/timeline/privacy_operation_controller.h"

namespace qv {

struct PrivacyOperationDialogInputs {
  std::shared_ptr<AutotrackingPrivacyOperationController> controller;
  std::function<Task<void>(AutotrackingPrivacyOperationIntent)> onCreateRule;
  std::function<Task<void>(autotracking::QuillvaneAutotrackingActivityCurationOperation)> onApply;
  // One line on the activity.
  std::string scope;
  // Idempotent: the boundary's onClose runs at its first call only.
  std::function<void()> closeScope;
};

class PrivacyOperationDialog : public Gtk::Dialog {
 public:
  static constexpr char kName[] = "privacy-operation-dialog";
  static constexpr int kMinimumWidth = 240;
  static constexpr int kMaximumWidth = 560;
  // From this content width up the tiles sit two to a row.
  static constexpr int kTwoColumnWidth = 440;
  static constexpr int kPadding = 20;
  static constexpr int kTileSpacing = 8;
  // Below this content width the header rows stack.
  static constexpr int kNarrowContentWidth = 280;
  static constexpr int kMaximumContentHeight = 560;

  // Over the window that holds `anchor`, in its frame's theme.
  PrivacyOperationDialog(Gtk::Widget& anchor, PrivacyOperationDialogInputs inputs);
  ~PrivacyOperationDialog() override;

  // The window width minus 80, kept between 240 and 560.
  static int widthFor(int windowWidth);

  // Completes once the dialog closed, however it closed.
  Task<void> closed() { return closed_.future(); }

  int dialogWidth() const { return width_; }
  int tilesPerRow() const { return columns_; }
  bool ruleMode() const { return shift_held_ || rule_toggle_; }
  bool shiftHeld() const { return shift_held_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& error() const { return error_; }
  // The match the tiles act on now, if any.
  std::optional<autotracking::AutotrackingPrivacySafeMatch> matchToActOn() const;

 protected:
  void on_response(int response) override;

 private:
  void buildHeader();
  void buildActions();
  void rebuildMatches();
  void rebuildTiles();
  void refresh();
  void refreshHeader();
  void refreshMatches();
  void refreshTiles();
  void refreshError();
  void fitHeight();
  bool trackShift(GdkEventKey* event, bool down);
  void activate(const autotracking::AutotrackingPrivacyOperationDescriptor& operation);
  static Task<void> runOnce(PrivacyOperationDialog* self, std::shared_ptr<bool> alive,
                            autotracking::QuillvaneAutotrackingActivityCurationOperation operation);
  static Task<void> runRule(PrivacyOperationDialog* self, std::shared_ptr<bool> alive,
                            AutotrackingPrivacyOperationIntent intent);
  void fail(std::string message);
  void closeDialog();

  struct Tile {
    std::string id;
    Gtk::Button* button = nullptr;
    Gtk::Image* ruleIcon = nullptr;
  };

  PrivacyOperationDialogInputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Completer<void> closed_;
  bool finished_ = false;
  Subscription controller_watch_;
  AutotrackingPrivacyOperationSetRef built_operations_;
  std::shared_ptr<const void> built_context_;

  int width_ = kMaximumWidth;
  int columns_ = 2;
  std::optional<autotracking::AutotrackingPrivacySafeMatch> selected_match_;
  std::set<guint> shift_keys_down_;
  bool shift_held_ = false;
  bool rule_toggle_ = false;
  bool busy_ = false;
  bool syncing_ = false;
  std::optional<std::string> error_;

  Gtk::ScrolledWindow scroller_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Stack title_;
  Gtk::Label once_title_{"Hide this activity"};
  Gtk::Label rule_title_{"Create an activity rule"};
  Gtk::Label scope_;
  Gtk::Label description_;
  Gtk::Box rule_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label rule_label_{"Rule match"};
  Gtk::ToggleButton rule_chip_;
  Gtk::Box rule_chip_box_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image rule_chip_icon_;
  Gtk::Label rule_chip_label_;
  Gtk::Box matches_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label match_status_;
  Gtk::Box match_chips_{Gtk::ORIENTATION_HORIZONTAL, 8};
  std::vector<std::pair<autotracking::AutotrackingPrivacySafeMatch, Gtk::ToggleButton*>> chips_;
  Gtk::Grid tiles_;
  std::vector<Tile> tile_widgets_;
  Gtk::Label error_label_;
  Gtk::Button* cancel_ = nullptr;
};

}  // namespace qv
