// AutomatedTrackingOnboardingDialog: the modal view of one set-up
// controller, guided (three steps with a progress header, Later / Back /
// Next) or compact (the screenshot choice and the capture state, Skip /
// primary). Each button calls one controller action and the content is
// drawn again at every notification. It closes itself only after "Skip" /
// "Later", or after the primary button once the controller has closed. A
// close of its own window is "Later"; a close of the window it stands over
// ends the set-up as "Later" does and then goes on, so the program can end.
// Readiness is read again when the user comes back to it from another window.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "base/async/completer.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_controller.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::autotracking {

// Answers whether the address was opened.
using ExternalUrlOpener = std::function<Task<bool>(std::string url)>;

// The guide's address on the product's site: always https.
std::string automatedTrackingGuideUri(const std::string& website);

class AutomatedTrackingOnboardingDialog : public Gtk::Dialog {
 public:
  static constexpr char kName[] = "automated-tracking-onboarding";

  AutomatedTrackingOnboardingDialog(Gtk::Window* parent, std::shared_ptr<AutomatedTrackingOnboardingController> controller,
                                    ExternalUrlOpener openUrl, std::string documentationUri);
  ~AutomatedTrackingOnboardingDialog() override;

  // Completes when the dialog closed itself.
  Task<void> closed() { return closed_.future(); }

  AutomatedTrackingOnboardingController& controller() { return *controller_; }
  // The widget of this dialog with the key, or null.
  Gtk::Widget* find(const std::string& name);
  SnackBarHost& snackBarHost() { return snack_bar_host_; }
  const std::string& documentationUri() const { return documentation_uri_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;
  void on_show() override;
  void on_hide() override;

 private:
  void scheduleRebuild();
  void rebuild();
  void buildHeader();
  void buildCompactBody();
  void buildCaptureStep();
  void buildPrivacyStep();
  void buildReadinessStep();
  void buildHostComponentRow(QuillvaneAutotrackingComponentState state);
  void buildActions();
  void pack(Gtk::Widget& widget);
  void finish();
  // Runs the action unless the dialog is gone by the time it is started.
  void act(std::function<Task<void>(AutomatedTrackingOnboardingController&)> action);
  void onPrimary();
  void onSkip();
  void openDocumentation();
  void onActiveChanged();
  // GTK drops a close request to a window that a modal dialog's grab
  // blocks; while shown, the dialog sees its parent's first.
  static void routeEvent(GdkEvent* event, gpointer self);
  void watchParentClose(bool watch);
  void onParentCloseRequested();

  std::shared_ptr<AutomatedTrackingOnboardingController> controller_;
  ExternalUrlOpener open_url_;
  std::string documentation_uri_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Completer<void> closed_;
  bool finished_ = false;

  Gtk::Overlay overlay_;
  Gtk::Box frame_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 8};
  SnackBarHost snack_bar_host_;
  Gtk::ProgressBar* busy_bar_ = nullptr;
  sigc::connection pulse_;
  sigc::connection pending_rebuild_;
  sigc::connection active_watch_;
  Subscription subscription_;
  bool rebuild_pending_ = false;
  bool was_inactive_ = false;
  bool watching_parent_ = false;
};

}  // namespace qv::autotracking
