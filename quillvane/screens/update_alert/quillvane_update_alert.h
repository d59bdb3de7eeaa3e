// The update alert's widgets: holds the page it wraps and opens the
// application's update dialog and the desktop-integration notice as modal
// dialogs over that page, as its controller asks. A dialog closes only
// through its buttons (or when the controller closes it), never by Escape or
// the window's close button. Failures to turn capture off show as a snack bar
// on the page.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "quillvane/screens/update_alert/update_alert_controller.h"

namespace qv::update {

class QuillvaneUpdateAlert : public Gtk::Box, public UpdateAlertPresenter {
 public:
  // `child` becomes this widget's content (managed by it from here on).
  QuillvaneUpdateAlert(std::shared_ptr<QuillvaneUpdateAlertController> controller, Gtk::Widget& child);
  ~QuillvaneUpdateAlert() override;

  QuillvaneUpdateAlertController& controller() { return *controller_; }
  // The open dialogs, or nullptr.
  Gtk::Dialog* hostNoticeDialog() { return host_dialog_.get(); }
  Gtk::Dialog* appUpdateDialog() { return app_dialog_.get(); }

  void showAppUpdateDialog() override;
  void showHostNotice() override;
  void closeHostNotice() override;
  void showSnackBar(const std::string& message, Duration duration) override;

 private:
  std::unique_ptr<Gtk::Dialog> makeDialog(const std::string& title);
  Gtk::Label& addLabel(Gtk::Box& box, const std::string& text, bool heading = false);
  void closeAppDialog();

  std::shared_ptr<QuillvaneUpdateAlertController> controller_;
  std::unique_ptr<Gtk::Dialog> host_dialog_;
  std::unique_ptr<Gtk::Dialog> app_dialog_;
};

// Wraps `page` in the update alert and starts its checks; for the root's
// "/" route. Returns the managed wrapper to mount in place of the page.
QuillvaneUpdateAlert* wrapInUpdateAlert(std::shared_ptr<QuillvaneUpdateAlertController> controller,
                                        Gtk::Widget& page);

}  // namespace qv::update
