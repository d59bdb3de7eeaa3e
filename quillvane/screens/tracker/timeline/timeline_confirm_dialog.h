#pragma once

#include <gtkmm.h>

#include <string>

#include "base/async/completer.h"

namespace qv {

// Adds "Cancel" and the filled confirming button to `dialog`, shows it and
// answers whether the person confirmed. The dialog must outlive the answer.
inline Task<bool> confirmInDialog(Gtk::Dialog& dialog, std::string cancelName, std::string confirmLabel,
                                  std::string confirmName) {
  Gtk::Button* cancel = dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel->set_name(cancelName);
  Gtk::Button* confirm = dialog.add_button(confirmLabel, Gtk::RESPONSE_ACCEPT);
  confirm->set_name(confirmName);
  confirm->get_style_context()->add_class("qv-filled");
  Completer<bool> answer;
  dialog.signal_response().connect([answer](int response) mutable {
    if (!answer.isCompleted()) answer.complete(response == Gtk::RESPONSE_ACCEPT);
  });
  dialog.show_all();
  const bool confirmed = co_await answer.future();
  co_return confirmed;
}

}  // namespace qv
