// The HTTP sync section as widgets. HttpSyncOptionContent is built afresh
// from the section's state; HttpSyncOptionSection owns the section's
// controller, rebuilds the content after every change and opens the
// section's two dialogs and its snack bars.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>

#include "base/async/completer.h"
#include "quillvane/screens/synchronization/http_sync_option.h"
#include "quillvane/widgets/feedback/linear_progress_bar.h"
#include "quillvane/widgets/personal_crypto_diagnostic_card.h"

namespace qv::synchronization {

class HttpSyncOptionContent : public Gtk::Box {
 public:
  HttpSyncOptionContent(const HttpSyncOptionState& state, std::function<void(bool)> onToggle,
                        std::function<void()> onReset);

  Gtk::Switch& toggleSwitch() { return switch_; }
  Gtk::Label& subtitleLabel() { return subtitle_; }
  // Each absent while the state does not show it.
  Gtk::ProgressBar* progressBar() { return progress_.get(); }
  Gtk::Label* errorLabel() { return error_.get(); }
  PersonalCryptoDiagnosticCard* diagnosticCard() { return card_.get(); }
  Gtk::Button* resetButton() { return reset_.get(); }

 private:
  void revertSwitch(bool position);

  bool reverting_ = false;
  Gtk::Label heading_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Switch switch_;
  std::unique_ptr<LinearProgressBar> progress_;
  std::unique_ptr<Gtk::Label> error_;
  std::unique_ptr<PersonalCryptoDiagnosticCard> card_;
  std::unique_ptr<Gtk::Button> reset_;
};

class HttpSyncOptionSection : public Gtk::Box, public HttpSyncOptionPresenter {
 public:
  explicit HttpSyncOptionSection(HttpSyncOptionCollaborators with);
  ~HttpSyncOptionSection() override;

  HttpSyncOption& controller() { return *controller_; }
  HttpSyncOptionContent& content() { return *content_; }
  // The open dialog of the section, or nullptr.
  Gtk::Dialog* openDialog() { return dialog_.get(); }

  // --- HttpSyncOptionPresenter
  void rebuild() override;
  void showSnackBar(const std::string& message, AppSnackBarSeverity severity) override;
  Task<PlaintextProtectionAction> showPlaintextProtectionDialog(std::int64_t plaintextCount) override;
  Task<bool> showResetHttpSyncDialog() override;
  Gtk::Widget* dialogContext() override { return this; }

 protected:
  void on_realize() override;

 private:
  // A themed modal dialog over this section's window; `answer` gets the response.
  Gtk::Dialog& openThemedDialog(const std::string& title, const std::string& text, const char* name);

  std::shared_ptr<HttpSyncOption> controller_;
  std::unique_ptr<HttpSyncOptionContent> content_;
  std::unique_ptr<Gtk::Dialog> dialog_;
  std::optional<Completer<int>> answer_;
  bool started_ = false;
};

// The plaintext protection dialog's text for `count` Epochs.
std::string plaintextProtectionText(std::int64_t count);
inline constexpr char kResetHttpSyncText[] =
    "This will clear both server and local sync state, forcing a complete resync. Use this if sync is not working "
    "correctly.\n\nContinue?";

}  // namespace qv::synchronization
