// Small pieces the recovery panels share: wrapped texts in the theme's
// styles, a monospace block, a button whose icon turns into a spinner while
// its action runs, and a themed modal confirmation that answers once.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/task.h"

namespace qv::recovery_screens {

// Shows every child of `box` with its own children, then `box`: a box that
// keeps itself hidden is not shown by show_all.
void showContents(Gtk::Container& box);

// A wrapped, left-aligned label in `styleClass`.
std::unique_ptr<Gtk::Label> wrappedText(const std::string& text, const char* styleClass = "qv-body");
// Selectable lines in a monospace font.
std::unique_ptr<Gtk::Label> monospaceBlock(const std::string& text);

// A button with an icon (or a small spinner while busy) and a label, named
// for assistive technology after its label.
class ProgressButton : public Gtk::Button {
 public:
  ProgressButton(std::string label, std::string iconName, const char* styleClass);

  // Shows `label` with the spinner, or the idle label with the icon; the
  // button is insensitive while busy.
  void showBusy(bool busy, const std::string& busyLabel);
  void setIdleLabel(std::string label);
  Gtk::Label& label() { return label_; }
  bool spinning() const { return spinner_.get_visible(); }

 private:
  std::string idle_label_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Spinner spinner_;
  Gtk::Label label_;
};

// A modal dialog over `owner`'s window, in the theme of the frame it sits
// in: a title, a text and two actions. The first answer counts; closing it
// any other way answers no.
class RecoveryConfirmDialog {
 public:
  RecoveryConfirmDialog(Gtk::Widget& owner, const std::string& title, const std::string& text,
                        const std::string& cancelLabel, const std::string& confirmLabel);
  ~RecoveryConfirmDialog();

  Task<bool> ask();

  Gtk::Dialog& dialog() { return dialog_; }
  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& textLabel() { return text_; }
  Gtk::Button& cancelButton() { return *cancel_; }
  Gtk::Button& confirmButton() { return *confirm_; }

 private:
  Gtk::Dialog dialog_;
  Gtk::Label title_;
  Gtk::Label text_;
  Gtk::Button* cancel_ = nullptr;
  Gtk::Button* confirm_ = nullptr;
  Completer<bool> answer_;
};

}  // namespace qv::recovery_screens
