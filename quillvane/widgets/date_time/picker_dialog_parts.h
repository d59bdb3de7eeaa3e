// What the date and time dialogs and their buttons share: the dialog's
// layout and actions, showing it over its button's window in the button's
// theme, and closing it once it answered.
#pragma once

#include <gtkmm.h>

#include <initializer_list>
#include <memory>

namespace qv {

void addStyleClass(Gtk::Widget& widget, const char* name);

// Stacks `parts` in the content area and adds Cancel and OK (the default);
// returns OK.
Gtk::Button* layOutPickerDialog(Gtk::Dialog& dialog, std::initializer_list<Gtk::Widget*> parts);

// Makes `dialog` modal over the window of `owner`, themed like it, and shows it.
void presentOver(Gtk::Widget& owner, Gtk::Dialog& dialog);

// Hides the dialog and frees it on the next turn of the loop: its response
// may still be on the dialog's own stack.
template <class D>
void closeAfterResponse(std::unique_ptr<D>& dialog) {
  auto closing = std::shared_ptr<D>(dialog.release());
  closing->hide();
  Glib::signal_idle().connect_once([closing] {});
}

}  // namespace qv
