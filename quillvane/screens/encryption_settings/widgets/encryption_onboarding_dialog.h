// The access set-up wizard: the intro step, then the Access Code to save and
// type back or the Access Password to enter twice, the set-up error notice
// and "Cancel" with the primary button. It shows the state of its
// EncryptionOnboardingFlow and closes with true once set-up completed. A
// click outside does not close it; Escape cancels.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/task.h"
#include "quillvane/screens/encryption_settings/encryption_onboarding_flow.h"
#include "quillvane/screens/encryption_settings/widgets/access_widgets.h"
#include "quillvane/screens/encryption_settings/widgets/onboarding_steps.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::encryption_settings {

// "Connect the intended account": "Stay here" (false) or "Go to Sign in"
// (true); only its buttons close it.
class AccessSetupAccountReconnectDialog : public Gtk::Dialog {
 public:
  explicit AccessSetupAccountReconnectDialog(access::AccessSetupSessionFailure failure);
  void setOnResult(std::function<void(bool)> onResult) { on_result_ = std::move(onResult); }
  Gtk::Label& text() { return text_; }
  Gtk::Button& stayButton() { return stay_; }
  Gtk::Button& signInButton() { return sign_in_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void finish(bool result);

  Gtk::Box column_;
  Gtk::Label title_;
  Gtk::Label text_;
  Gtk::Box actions_;
  Gtk::Button stay_;
  Gtk::Button sign_in_;
  std::function<void(bool)> on_result_;
};

Task<bool> showAccessSetupAccountReconnectDialog(Gtk::Widget* context, access::AccessSetupSessionFailure failure);

class EncryptionOnboardingDialog : public Gtk::Dialog {
 public:
  // `openLogin` opens the sign-in route after "Go to Sign in".
  EncryptionOnboardingDialog(std::shared_ptr<EncryptionOnboardingFlow> flow, std::function<void()> openLogin);
  ~EncryptionOnboardingDialog() override;

  // Once, with true after a completed set-up and false otherwise.
  void setOnResult(std::function<void(bool)> onResult) { on_result_ = std::move(onResult); }

  EncryptionOnboardingFlow& flow() { return *flow_; }
  EncryptionOnboardingDialogContent* content() { return content_; }
  Gtk::Label& heading() { return title_; }
  Gtk::Button& cancelButton() { return cancel_; }
  Gtk::Button& primaryButton() { return primary_; }
  Gtk::Label& primaryLabel() { return primary_label_; }
  AccessBanner& setupErrorNotice() { return notice_; }
  SnackBarHost& notices() { return notices_; }
  // The dialog the last reconnection offer opened, while it is up.
  AccessSetupAccountReconnectDialog* reconnectDialog() const { return reconnect_; }

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  void refresh();
  void buildContent();
  void onPrimary();
  void startCompletion();
  void copyCode();
  void scrollCodeStepToEnd();
  void cancel();
  void finish(bool result);
  std::function<bool()> stillShown() const;

  std::shared_ptr<EncryptionOnboardingFlow> flow_;
  std::function<void()> open_login_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::function<void(bool)> on_result_;
  bool built_confirm_ = false;
  std::optional<std::string> built_intro_error_;
  bool rebuild_pending_ = false;
  Glib::RefPtr<Gtk::Adjustment> code_scroll_ = Gtk::Adjustment::create(0, 0, 1);
  Gtk::Overlay overlay_;
  Gtk::Box column_;
  Gtk::Label title_;
  Gtk::Box content_holder_;
  EncryptionOnboardingDialogContent* content_ = nullptr;
  AccessBanner notice_;
  Gtk::Box actions_;
  Gtk::Button cancel_;
  Gtk::Button primary_;
  Gtk::Stack primary_face_;
  Gtk::Label primary_label_;
  Gtk::Spinner spinner_;
  SnackBarHost notices_;
  AccessSetupAccountReconnectDialog* reconnect_ = nullptr;
};

// Shows the wizard over the window `context` is in and waits for it.
Task<bool> showEncryptionOnboardingDialog(Gtk::Widget* context, EncryptionOnboardingServices services,
                                          EncryptionOnboardingInputs inputs, std::function<void()> openLogin);

}  // namespace qv::encryption_settings
