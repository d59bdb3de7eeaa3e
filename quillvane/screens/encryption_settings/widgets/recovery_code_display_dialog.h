// "New Access Code Generated": shows an Access Code made outside the set-up
// wizard once, with "Copy", until the user says it is saved. Only its button
// closes it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <string>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::encryption_settings {

class RecoveryCodeDisplayDialogContent : public Gtk::Box {
 public:
  explicit RecoveryCodeDisplayDialogContent(const std::string& code);
  ~RecoveryCodeDisplayDialogContent() override;

  void setOnSaved(std::function<void()> onSaved) { on_saved_ = std::move(onSaved); }
  AccessCodeBox& codeBox() { return code_box_; }
  Gtk::Button& savedButton() { return saved_; }
  SnackBarHost& notices() { return notices_; }

 private:
  std::string code_;
  Gtk::Overlay overlay_;
  Gtk::Box column_;
  AccessCodeBox code_box_;
  Gtk::Button saved_;
  SnackBarHost notices_;
  std::function<void()> on_saved_;
};

class RecoveryCodeDisplayDialog : public Gtk::Dialog {
 public:
  explicit RecoveryCodeDisplayDialog(const std::string& code);
  RecoveryCodeDisplayDialogContent& content() { return content_; }
  void setOnClosed(std::function<void()> onClosed) { on_closed_ = std::move(onClosed); }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  RecoveryCodeDisplayDialogContent content_;
  std::function<void()> on_closed_;
};

// Shows the code over the window `context` is in until it is saved.
Task<void> showRecoveryCodeDisplayDialog(Gtk::Widget* context, std::string code);

}  // namespace qv::encryption_settings
