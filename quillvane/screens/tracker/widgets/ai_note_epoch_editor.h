// AiNoteEpochEditor: the AI note card as widgets over its controller, around
// the host's own notes field. Every control carries its element key as widget
// name and accessible name, so assistive technology and the tests find it;
// the host's field and its text controller stay the host's.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <string>

#include "base/async/subscription.h"
#include "quillvane/screens/tracker/widgets/ai_note_epoch_editor_controller.h"
#include "quillvane/widgets/inputs/qv_text_field.h"
#include "quillvane/widgets/window_controls.h"

namespace qv::ai {

class AiNoteHelpButton;

// The running application's repository, generation service and session
// signals.
AiNoteEpochEditorServices aiNoteEpochEditorSessionServices();
// Whether a card can be built: with the given services, or in a session
// whose preferences hold the AI settings.
bool aiNoteEpochEditorAvailable(const std::optional<AiNoteEpochEditorServices>& services);

class AiNoteEpochEditor : public Gtk::Box {
 public:
  struct Options {
    // Absent: aiNoteEpochEditorSessionServices().
    std::optional<AiNoteEpochEditorServices> services;
    // Shows the settings page and completes when it is closed; absent: the
    // page is pushed on the application's navigator.
    std::function<Task<void>(std::shared_ptr<AiNoteSettingsRepository>)> openSettings;
    // Opens a sign-in URL for the settings page; absent: Codex sign-in fails.
    std::function<Task<void>(std::string)> openUrl;
    std::shared_ptr<WindowControls> windowControls;
  };

  // `noteField` is packed into the card; `noteText` is its text view, whose
  // caret the undo puts back (may be null).
  AiNoteEpochEditor(AiNoteEpochEditorInputs inputs, Gtk::Widget& noteField, Gtk::TextView* noteText, Options options);
  ~AiNoteEpochEditor() override;

  // The host's rebuild.
  void update(AiNoteEpochEditorInputs inputs) { controller_->update(std::move(inputs)); }
  AiNoteEpochEditorController& controller() { return *controller_; }

  // --- Parts, for tests
  Gtk::Button& mainButton() { return main_; }
  Gtk::Button& instructionsToggle() { return instructions_toggle_; }
  Gtk::MenuButton& styleButton() { return style_; }
  Gtk::Menu& styleMenu() { return style_menu_; }
  Gtk::Button& contextInfo();
  QVTextField& instructionsField() { return *instructions_field_; }
  Gtk::Button& optionsButton() { return options_toggle_; }
  Gtk::Widget& optionsPanel() { return options_panel_; }
  Gtk::ComboBoxText& connectionMenu() { return connection_; }
  QVTextField& modelField() { return *model_field_; }
  Gtk::Button& copyPromptButton() { return copy_prompt_; }
  Gtk::Button& settingsButton() { return settings_; }
  Gtk::Widget& statusRow() { return status_row_; }
  Gtk::Label& statusLabel() { return status_; }
  Gtk::Button& undoButton() { return undo_; }

 private:
  void build(Gtk::Widget& noteField);
  void refresh();
  void rebuildStyleMenu();
  void rebuildConnections();
  Task<void> pushSettings(std::shared_ptr<AiNoteSettingsRepository> repository);

  Options options_;
  Gtk::TextView* note_text_ = nullptr;
  std::shared_ptr<AiNoteEpochEditorController> controller_;
  Subscription subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool updating_ = false;
  std::vector<std::string> connection_values_;
  std::string style_signature_;
  std::string connections_signature_;

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label title_{"Note"};
  Gtk::Box main_actions_{Gtk::ORIENTATION_HORIZONTAL, 2};
  Gtk::Button main_;
  Gtk::Box main_content_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image main_icon_;
  Gtk::Spinner main_spinner_;
  Gtk::Label main_label_;
  Gtk::Button instructions_toggle_;
  Gtk::Image instructions_arrow_;
  Gtk::MenuButton style_;
  Gtk::Image style_icon_;
  Gtk::Menu style_menu_;
  std::unique_ptr<AiNoteHelpButton> context_info_;
  Gtk::Box instructions_box_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label instructions_label_{"Writing instructions (this request)"};
  std::unique_ptr<QVTextField> instructions_field_;
  Gtk::Box note_slot_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Box options_row_{Gtk::ORIENTATION_HORIZONTAL, 0};
  Gtk::Button options_toggle_;
  Gtk::Box options_panel_{Gtk::ORIENTATION_VERTICAL, 6};
  Gtk::Label options_title_{"Request options"};
  Gtk::Label connection_label_{"Connection"};
  Gtk::ComboBoxText connection_;
  Gtk::Label model_label_{"Model ID for this request"};
  std::unique_ptr<QVTextField> model_field_;
  Gtk::Box options_buttons_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Button copy_prompt_{"Copy full prompt"};
  Gtk::Button settings_{"AI settings"};
  Gtk::Box status_row_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Label status_;
  Gtk::Button undo_{"Undo AI edit"};
};

}  // namespace qv::ai
