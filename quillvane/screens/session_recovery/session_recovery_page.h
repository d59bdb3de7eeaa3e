// The session recovery page: inside the page frame titled "Profile
// recovery", one centred scrolling column with the headline, the
// explanation, the failed message while the controller has one, the
// "Return to sign-in" button (busy: "Opening…", disabled) and the collapsed
// "Technical details" with the failure text. The application frame around
// it belongs to the caller.
#pragma once

#include <gtkmm.h>

#include <memory>

#include "base/async/subscription.h"
#include "quillvane/screens/session_recovery/session_recovery_page_controller.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/layout/max_width_bin.h"

namespace qv {

class SessionRecoveryPage : public BaseScaffold {
 public:
  static constexpr int kMaxContentWidth = 420;

  explicit SessionRecoveryPage(std::unique_ptr<SessionRecoveryPageController> controller,
                               std::shared_ptr<WindowControls> windowControls = nullptr);

  SessionRecoveryPageController& controller() { return *controller_; }
  Gtk::Label& headline() { return headline_; }
  Gtk::Label& failedMessage() { return failed_; }
  Gtk::Button& recoverButton() { return button_; }
  Gtk::Expander& details() { return details_; }
  Gtk::Label& detailsText() { return details_text_; }

 private:
  void refresh();

  std::unique_ptr<SessionRecoveryPageController> controller_;
  Gtk::ScrolledWindow scroller_;
  MaxWidthBin column_{kMaxContentWidth};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 12};
  Gtk::Label headline_;
  Gtk::Label explanation_;
  Gtk::Label failed_;
  Gtk::Button button_;
  Gtk::Expander details_;
  Gtk::Label details_text_;
  Subscription subscription_;
};

}  // namespace qv
