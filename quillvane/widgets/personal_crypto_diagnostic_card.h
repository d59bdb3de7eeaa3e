// States a support-safe Personal crypto diagnostic in words: an optional
// summary line of its category, the sentence of its next action, the support
// code as selectable monospace text and a "Copy diagnostic" button that puts
// exactly that code on the clipboard. The texts depend on the enum values
// alone; only the support code carries the origin and the facts.
#pragma once

#include <gtkmm.h>

#include "quillvane/services/recovery/personal_crypto_diagnostic.h"

namespace qv {

class PersonalCryptoDiagnosticCard : public Gtk::Frame {
 public:
  PersonalCryptoDiagnosticCard(recovery::PersonalCryptoDiagnostic diagnostic, bool showCategory);

  const recovery::PersonalCryptoDiagnostic& diagnostic() const { return diagnostic_; }
  // Absent (nullptr) while the category line is not shown.
  Gtk::Label* summaryLabel() { return show_category_ ? &summary_ : nullptr; }
  Gtk::Label& actionLabel() { return action_; }
  Gtk::Label& supportCodeLabel() { return support_code_; }
  Gtk::Button& copyButton() { return copy_; }

 private:
  void copySupportCode();

  recovery::PersonalCryptoDiagnostic diagnostic_;
  bool show_category_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label summary_;
  Gtk::Label action_;
  Gtk::Label support_code_;
  Gtk::Button copy_;
  Gtk::Box copy_content_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image copy_icon_;
  Gtk::Label copy_label_{"Copy diagnostic"};
};

}  // namespace qv
