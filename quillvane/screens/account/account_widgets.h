// The pieces the account screens are built from: a labelled text field
// bound to a TextController (its error text beneath it, shown after a
// submit), an error card, a button with an icon and a busy face, and the
// scrolling centred column every account screen shows its content in. Each
// control carries its widget name and an accessible name.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async/subscription.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv {

// The frame options of an account screen: its window requests through
// `controls`, the body padding given or the frame's default.
BaseScaffold::Options accountPageOptions(std::shared_ptr<WindowControls> controls,
                                         std::optional<EdgeInsets> bodyPadding = std::nullopt);

// A label above an entry whose text follows the controller both ways.
class AccountTextField : public Gtk::Box {
 public:
  AccountTextField(const std::string& name, const std::string& label, const std::string& hint,
                   const std::string& icon, std::shared_ptr<TextController> controller);
  ~AccountTextField() override { focus_again_.disconnect(); }

  Gtk::Entry& entry() { return entry_; }
  Gtk::Label& errorLabel() { return error_; }
  void setError(const std::optional<std::string>& error);
  // Focuses the entry as its page opens. The navigator's stack hands the
  // focus to the new page's first focusable widget after mapping it, so the
  // entry takes it back once that is done.
  void focusAsPageOpens();

 protected:
  void on_unmap() override;

 private:
  std::shared_ptr<TextController> controller_;
  sigc::connection focus_again_;
  Gtk::Label label_;
  Gtk::Entry entry_;
  Gtk::Label error_;
  bool syncing_ = false;
  Subscription subscription_;
};

// An error icon beside the message, in the error colours; hidden without one.
class AccountErrorCard : public Gtk::Box {
 public:
  explicit AccountErrorCard(const std::string& name);
  void show(const std::optional<std::string>& message);
  Gtk::Label& message() { return message_; }

 private:
  Gtk::Image icon_;
  Gtk::Label message_;
};

// An icon and a label, or a spinner while busy.
class AccountButton : public Gtk::Button {
 public:
  AccountButton(const std::string& name, const std::string& label, const std::string& icon, const char* style);
  void setLabelText(const std::string& label);
  void setIcon(const std::string& icon);
  void setBusy(bool busy);
  Gtk::Label& text() { return label_; }
  Gtk::Spinner& spinner() { return spinner_; }

 private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Label label_;
  Gtk::Spinner spinner_;
};

// A round avatar of `size` pixels drawn with the initials.
class InitialsAvatar : public Gtk::DrawingArea {
 public:
  explicit InitialsAvatar(std::string initials, int size = 64, const std::string& name = "profile-avatar");
  const std::string& initials() const { return initials_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  std::string initials_;
  int size_;
};

// A text label with a style class, wrapped and centred unless told otherwise.
void styleText(Gtk::Label& label, const std::string& text, const char* style, bool centred = true);

// The scrolling, centred column of an account screen (at most 420 px wide).
class AccountColumn : public Gtk::ScrolledWindow {
 public:
  AccountColumn();
  Gtk::Box& content() { return content_; }

 private:
  Gtk::Box centre_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 14};
};

}  // namespace qv
