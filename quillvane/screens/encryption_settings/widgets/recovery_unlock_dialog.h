// The "Unlock Access" dialog: one field for an Access Code or Access
// Password, an eye button that shows or hides it, the error banner, and
// "Cancel" and "Unlock access". It shows the state of its RecoveryUnlockFlow
// and closes with true once the flow finished an unlock.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/recovery_unlock_flow.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"

namespace qv::encryption_settings {

class RecoveryUnlockDialogContent : public Gtk::Box {
 public:
  explicit RecoveryUnlockDialogContent(std::shared_ptr<RecoveryUnlockFlow> flow);
  ~RecoveryUnlockDialogContent() override;

  // With true after an unlock, false after "Cancel".
  void setOnClose(std::function<void(bool)> onClose) { on_close_ = std::move(onClose); }

  Gtk::Entry& input() { return input_; }
  Gtk::Button& eyeButton() { return eye_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& unlockButton() { return unlock_; }
  // The shown error, empty while none.
  std::string errorText() const;
  bool errorShown() const { return error_banner_.get_visible(); }
  Gtk::Label& infoText() { return info_banner_.label(); }

 private:
  void refresh();
  void startUnlock();

  std::shared_ptr<RecoveryUnlockFlow> flow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void(bool)> on_close_;
  Gtk::Label title_;
  FittedScrolledWindow scroller_{520};
  Gtk::Box body_;
  AccessBanner info_banner_;
  Gtk::Box field_row_;
  Gtk::Entry input_;
  Gtk::Button eye_;
  Gtk::Image eye_icon_;
  AccessBanner error_banner_;
  AccessBanner warning_banner_;
  Gtk::Box actions_;
  Gtk::Button cancel_;
  Gtk::Button unlock_;
  Gtk::Stack unlock_face_;
  Gtk::Label unlock_label_;
  Gtk::Spinner spinner_;
};

class RecoveryUnlockDialog : public Gtk::Dialog {
 public:
  // A dismissible dialog closes on the window's close request, without a result.
  RecoveryUnlockDialog(std::shared_ptr<RecoveryUnlockFlow> flow, bool dismissible);

  RecoveryUnlockDialogContent& content() { return content_; }
  // Once, with the result: true, false, or none for a dismissal.
  void setOnResult(std::function<void(std::optional<bool>)> onResult) { on_result_ = std::move(onResult); }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void finish(std::optional<bool> result);

  RecoveryUnlockDialogContent content_;
  bool dismissible_;
  std::function<void(std::optional<bool>)> on_result_;
};

// Shows the dialog over the window `context` is in and waits for it; after
// an unlock the page of `context` shows "Access unlocked successfully!".
Task<std::optional<bool>> showRecoveryUnlockDialog(Gtk::Widget* context, RecoveryUnlockServices services,
                                                   RecoveryUnlockInputs inputs, bool dismissible);

}  // namespace qv::encryption_settings
