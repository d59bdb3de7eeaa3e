// The AI note settings page and its connection dialog as widgets over
// their controllers. Every control carries its key as widget name and as
// accessible name (the help buttons their spoken label), so assistive
// technology and the tests find it.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/completer.h"
#include "base/async/subscription.h"
#include "quillvane/screens/ai_note_settings/ai_note_settings_controller.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/layout/max_width_bin.h"

namespace qv::ai {

// A compact information button whose tooltip shows after 500 ms of
// hovering, or at once when pressed.
class AiNoteHelpButton : public Gtk::Button {
 public:
  AiNoteHelpButton(std::string message, std::string semanticLabel, std::string key);
  const std::string& message() const { return message_; }
  void setMessage(const std::string& message);

 private:
  void on_clicked() override;
  std::string message_;
  Gtk::Image icon_;
};

class AiConnectionDialog : public Gtk::Dialog {
 public:
  // Shown over `owner`'s window, in the theme of the frame `owner` is in.
  AiConnectionDialog(std::shared_ptr<AiConnectionDialogController> controller, Gtk::Widget& owner);
  ~AiConnectionDialog() override;
  // Completes with the draft, or none when the dialog was cancelled or closed.
  Task<std::optional<AiNoteConnectionDraft>> result();

 private:
  void build();
  void refresh();
  void refreshSuggestions();
  void finish(std::optional<AiNoteConnectionDraft> draft);
  void setEntry(Gtk::Entry& entry, const std::string& text);

  std::shared_ptr<AiConnectionDialogController> controller_;
  Subscription subscription_;
  Completer<std::optional<AiNoteConnectionDraft>> done_;
  bool finished_ = false;
  bool updating_ = false;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label heading_;
  Gtk::Entry name_;
  Gtk::ComboBoxText provider_;
  Gtk::Entry model_;
  Gtk::Button model_options_;
  Gtk::Spinner model_spinner_;
  Gtk::Image model_icon_;
  std::unique_ptr<AiNoteHelpButton> model_help_;
  Gtk::Label model_error_;
  Gtk::ScrolledWindow suggestions_scroller_;
  Gtk::ListBox suggestions_;
  Gtk::Label endpoint_label_;
  Gtk::Entry endpoint_;
  std::unique_ptr<AiNoteHelpButton> endpoint_help_;
  Gtk::Box endpoint_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label key_label_{"API key"};
  Gtk::Entry key_;
  std::unique_ptr<AiNoteHelpButton> key_help_;
  Gtk::Button key_visibility_;
  Gtk::Button key_clear_;
  Gtk::Box key_row_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label key_note_;
  Gtk::Label key_error_;
  Gtk::Label name_error_;
  Gtk::Label model_field_error_;
  Gtk::Label endpoint_error_;
  Gtk::CheckButton make_default_{"Use as the default for notes"};
};

// A wrapping text view that takes the width it is given: GTK's asks for the
// width it was last laid out in, which keeps a page from ever narrowing.
class AiNoteWrappingTextView : public Gtk::TextView {
 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
};

class AiNoteSettingsPage : public Gtk::Box {
 public:
  static constexpr char kTitle[] = "AI note settings";
  static constexpr int kContentMaxWidth = 640;
  struct Options {
    // Given by a caller that has its own; absent: the attached profile's.
    std::shared_ptr<AiNoteSettingsRepository> repository;
    // Opens a sign-in URL in the user's browser.
    std::function<Task<void>(std::string)> openUrl;
    std::shared_ptr<WindowControls> windowControls;
    // Overrides for tests; absent: built from the session.
    std::function<AiNoteSettingsController::Options(AiNoteSettingsController::Options)> adjust;
  };
  explicit AiNoteSettingsPage(Options options);
  ~AiNoteSettingsPage() override;

  AiNoteSettingsController* controller() { return controller_.get(); }

 private:
  void buildContent();
  void refresh();
  void rebuildConnections();
  Gtk::Widget& connectionRow(const AiNoteNamedConnection& connection);
  Gtk::Widget& sectionHeading(const std::string& title, const std::string& help, bool separator);
  Task<bool> confirm(AiNoteConfirmation question);
  Task<std::optional<AiNoteConnectionDraft>> showDialog(std::shared_ptr<AiConnectionDialogController> dialog);
  void run(Task<void> task);

  Options options_;
  std::shared_ptr<AiNoteSettingsController> controller_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription subscription_;
  bool updating_ = false;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  std::unique_ptr<BaseScaffold> scaffold_;
  Gtk::Label centred_;
  Gtk::ScrolledWindow scroller_;
  MaxWidthBin content_width_{kContentMaxWidth};
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
  bool content_built_ = false;
  Gtk::Label default_line_;
  Gtk::Box connections_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Button add_connection_{"Add connection"};
  Gtk::Label codex_status_;
  Gtk::Label codex_error_;
  Gtk::Button codex_connect_;
  Gtk::Button codex_sign_out_{"Sign out of Codex"};
  Gtk::ComboBoxText style_;
  AiNoteWrappingTextView instructions_;
  Gtk::Button save_instructions_{"Save instructions"};
  Gtk::Button restore_instructions_{"Restore default"};
  Gtk::Switch include_screenshots_;
  Gtk::Label save_error_;
  std::unique_ptr<Gtk::Dialog> confirmation_;
  std::unique_ptr<AiConnectionDialog> dialog_;
};

}  // namespace qv::ai
