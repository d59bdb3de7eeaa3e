// The profile screen, titled "Profile": a centred progress indicator, the
// error card with "Retry", or the profile card in a scrolling column (the
// signed-out card, the welcome card or the account's details) with the
// actions that fit the status. The content is rebuilt for each state the
// controller draws; a reload keeps it. "Logout" asks in a modal dialog.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>

#include "base/async/completer.h"
#include "quillvane/screens/account/profile_page_controller.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv {

class ProfilePage : public BaseScaffold {
 public:
  explicit ProfilePage(std::unique_ptr<ProfilePageController> controller,
                       std::shared_ptr<WindowControls> windowControls = nullptr);
  ~ProfilePage() override;

  ProfilePageController& controller() { return *controller_; }
  // Points `handle` at this page while it lives (the dialog hook reads it).
  void bindHandle(std::shared_ptr<ProfilePage*> handle);
  // The widget of this screen with the name, or null.
  Gtk::Widget* find(const std::string& name);
  // The confirmation dialog while it is open, else null.
  Gtk::Dialog* signOutDialog() { return dialog_.get(); }

  // "Log out?" in a modal dialog: true for "Log Out", false for "Cancel",
  // none when closed another way.
  Task<std::optional<bool>> confirmSignOut();

 private:
  void scheduleRebuild();
  void rebuild();
  void refreshActions();
  Gtk::Widget& buildError();
  Gtk::Widget& buildProfile();
  Gtk::Widget& buildActions();

  std::unique_ptr<ProfilePageController> controller_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 0};
  std::vector<Gtk::Button*> signed_in_buttons_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::optional<Completer<std::optional<bool>>> answer_;
  ProfilePageController::Content drawn_ = ProfilePageController::Content::progress;
  std::shared_ptr<ProfilePage*> handle_;
  sigc::connection pending_rebuild_;
  Subscription subscription_;
};

// Wires a ProfilePage's dialog into the controller's hooks.
ProfilePageController::Hooks withSignOutDialog(ProfilePageController::Hooks hooks, std::shared_ptr<ProfilePage*> page);

}  // namespace qv
