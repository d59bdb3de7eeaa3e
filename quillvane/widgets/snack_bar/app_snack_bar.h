// The one way a page shows a short message at its bottom edge. A page frame
// owns a SnackBarHost; showAppSnackBar finds the host of the page a widget is
// in and queues the message there, coloured by severity from the page's
// theme and shown for four seconds.
#pragma once

#include <gtkmm.h>

#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "quillvane/widgets/snack_bar/snack_bar_colors.h"
#include "quillvane/widgets/snack_bar/snack_bar_queue.h"

namespace qv {

class SnackBarHost : public Gtk::Revealer {
 public:
  SnackBarHost();
  ~SnackBarHost() override;

  SnackBarQueue& queue() { return queue_; }
  // Lets showAppSnackBar reach this host from `page` and everything in it.
  void serve(Gtk::Widget& page);
  // The host serving the page `widget` is in, or nullptr.
  static SnackBarHost* of(Gtk::Widget& widget);

  Gtk::Label& messageLabel() { return label_; }
  // The colours the shown message is drawn in.
  const std::optional<SnackBarColors>& shownColors() const { return shown_colors_; }

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;
  void on_parent_changed(Gtk::Widget* previousParent) override;

 private:
  void refresh();
  // A hidden host lets the pointer through to what lies under it.
  void takeInput(bool take);
  void applyColors(const SnackBarColors& colors);

  SnackBarQueue queue_;
  Subscription queue_subscription_;
  Gtk::Box bar_;
  Gtk::Label label_;
  Glib::RefPtr<Gtk::CssProvider> colors_provider_;
  std::string colors_class_;
  std::optional<SnackBarColors> shown_colors_;
  sigc::connection theme_watch_;
  std::vector<Gtk::Widget*> served_;
};

// Queues `message` on the page `context` belongs to; false when the widget
// is in no page with a snack-bar host.
bool showAppSnackBar(Gtk::Widget& context, std::string message,
                     AppSnackBarSeverity severity = AppSnackBarSeverity::info);
// The same with the message's own display time.
bool showAppSnackBar(Gtk::Widget& context, SnackBarMessage message);

}  // namespace qv
