// The AI note card apart from its widgets: one button that drafts, improves,
// cancels or leads to the AI settings, the per-request instruction, style,
// connection and model, the prompt copy and the undo of the last AI edit.
//
// The card never saves; it only writes the host's notes field, and only with
// the answer of a request that is still current: every request is bound to
// the profile, the item with its title, range and evidence, and the note as
// it was at the start. A change of any of these cancels the request, and a
// result, message or clean-up applies only while `requestSerial` is the one
// the request started with. Loop thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/scheduler.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/ai/ai_note_epoch_note_generation_service.h"
#include "quillvane/services/ai/ai_note_epoch_note_target.h"
#include "quillvane/services/ai/ai_note_settings_repository.h"
#include "quillvane/widgets/inputs/text_controller.h"

namespace qv::ai {

inline constexpr char kAiNoteUseDefaultConnection[] = "__use_default__";
inline constexpr char kAiNoteUseDefaultStyle[] = "__use_default_style__";
inline constexpr char kAiNoteSettingsLoadFailed[] = "AI note settings could not be loaded.";
inline constexpr char kAiNoteTimedOut[] = "The model did not respond in time.";
inline constexpr char kAiNoteChangedDuringGeneration[] = "The note changed during generation. Generate a new suggestion.";
inline constexpr char kAiNoteSelectionChanged[] = "The selected epoch changed. Review it before generating a note.";
inline constexpr char kAiNoteCardProfileChanged[] =
    "The active profile changed. Reopen this epoch before generating a note.";
inline constexpr char kAiNoteEvidenceChanged[] = "Activity privacy or evidence changed. Generate a new suggestion.";
inline constexpr char kAiNoteContextChanged[] = "The selected epoch changed. Review it and generate a new suggestion.";
inline constexpr char kAiNoteCopyFailed[] = "Could not copy the prompt. Try again.";
inline constexpr char kAiNotePromptCopied[] = "Full prompt copied.";
inline constexpr char kAiNoteGenerationFailed[] = "The note suggestion could not be generated.";

// The notes field's text with its caret or selection (character offsets).
struct AiNoteFieldValue {
  std::string text;
  int selectionStart = 0;
  int selectionEnd = 0;
  friend bool operator==(const AiNoteFieldValue&, const AiNoteFieldValue&) = default;
};

// What the host gives the card on every rebuild.
struct AiNoteEpochEditorInputs {
  std::string profileId;
  AiNoteEpochNoteTarget target;
  std::shared_ptr<TextController> noteController;
  std::function<bool()> isProfileActive;
  std::function<bool()> isSelectionCurrent;
  std::string savedNote;
  // The host's own signals after which the selection is checked again.
  std::vector<ChangeNotifier*> sessionChanges;
};

// What the card is built from; AiNoteEpochEditorServices::fromSession gives
// the running application's.
struct AiNoteEpochEditorServices {
  std::function<std::shared_ptr<AiNoteSettingsRepository>(const std::string& profileId)> createRepository;
  std::function<std::shared_ptr<AiNoteEpochNoteGenerationService>(std::shared_ptr<AiNoteSettingsRepository>)>
      createGenerationService;
  // Session transitions and autotracking UI states.
  std::vector<ChangeNotifier*> defaultSessionChanges;
  // Where the time limit runs; null: the loop's scheduler.
  Scheduler* scheduler = nullptr;
  Duration timeLimit = std::chrono::seconds(90);
};

class AiNoteEpochEditorController : public ChangeNotifier {
 public:
  enum class MainAction { cancel, improve, generate, setUp };
  struct MenuItem {
    std::string value;
    std::string label;
    bool checked = false;
  };
  // What only the view can do.
  struct Hooks {
    // The field's caret or selection, and putting it back.
    std::function<std::pair<int, int>()> readSelection;
    std::function<void(int, int)> select;
    // Throws when the clipboard refuses the text.
    std::function<void(const std::string&)> copyToClipboard;
    std::function<void(const std::string&)> showNotice;
    // Shows the settings page over the screen; completes once it is closed.
    std::function<Task<void>(std::shared_ptr<AiNoteSettingsRepository>)> openSettings;
    // Focus the instruction field after the next frame, or take it away.
    std::function<void(bool)> focusInstructions;
  };

  AiNoteEpochEditorController(AiNoteEpochEditorInputs inputs, AiNoteEpochEditorServices services);
  ~AiNoteEpochEditorController() override;

  void attach(Hooks hooks) { hooks_ = std::move(hooks); }
  // The card went away: listeners removed, a running request cancelled.
  void dispose();
  // The host rebuilt the card.
  void update(AiNoteEpochEditorInputs inputs);

  // --- Actions
  void pressMain();
  void toggleInstructions();
  void toggleOptions();
  void selectConnection(const std::string& value);
  void selectNoteStyle(const std::string& value);
  void copyFullPrompt();
  void undoGeneration();
  void openSettings();

  // --- What the card shows
  MainAction mainAction() const;
  std::string mainLabel() const;
  std::string mainTooltip() const;
  bool mainEnabled() const;
  bool mainBusy() const { return generating_ || loading_settings_; }
  bool instructionsToggleEnabled() const;
  std::string instructionsToggleTooltip() const;
  bool instructionsFieldEnabled() const;
  bool styleMenuEnabled() const;
  std::string styleTooltip() const;
  std::vector<MenuItem> styleItems() const;
  std::string contextDescription() const;
  bool optionsEnabled() const;
  std::string optionsLabel() const { return options_expanded_ ? "Hide AI options" : "AI options"; }
  std::vector<MenuItem> connectionItems() const;
  bool connectionMenuEnabled() const { return !generating_ && !loading_settings_; }
  bool modelFieldEnabled() const { return !generating_ && !loading_settings_; }
  bool copyPromptEnabled() const;
  bool settingsButtonEnabled() const;
  bool undoVisible() const { return undo_value_.has_value(); }
  bool undoEnabled() const;
  // Empty: no status text.
  std::string statusText() const;
  bool statusIsError() const;
  bool statusRowVisible() const { return !statusText().empty() || undoVisible(); }

  // --- State
  bool ready() const;
  bool generating() const { return generating_; }
  bool loadingSettings() const { return loading_settings_; }
  bool instructionsExpanded() const { return instructions_expanded_; }
  bool optionsExpanded() const { return options_expanded_; }
  const std::optional<AiNoteSettings>& settings() const { return settings_; }
  const std::optional<std::string>& selectedConnectionId() const { return selected_connection_id_; }
  const std::optional<AiNoteStyle>& styleOverride() const { return style_override_; }
  const std::optional<AiNoteGenerationRequest>& lastRequest() const { return last_request_; }
  std::int64_t requestSerial() const { return request_serial_; }
  const AiNoteEpochEditorInputs& inputs() const { return inputs_; }
  TextController& instructionsController() { return *instructions_; }
  TextController& modelController() { return *model_; }
  // The model selection a request would send now; none also without settings.
  std::optional<AiNoteModelSelection> selectionFor(const AiNoteSettings& settings) const;
  // The style menu's element key.
  std::string styleKey() const { return "ai-note-style-override:" + inputs_.profileId + ":" + inputs_.target.id; }

  Task<void> loadSettings();

 private:
  using Alive = std::shared_ptr<bool>;

  bool profileIsCurrent() const;
  bool selectionIsCurrent() const;
  static bool sameGenerationContext(const AiNoteEpochNoteTarget& a, const AiNoteEpochNoteTarget& b);
  bool requestIsCurrent(const AiNoteEpochNoteTarget& captured, const std::string& note) const;
  const AiNoteNamedConnection* selectedConnection() const;
  AiNoteStyle effectiveStyle() const;

  void generate(AiNoteEpochNoteMode mode);
  static Task<void> runGenerate(AiNoteEpochEditorController* self, Alive alive, AiNoteEpochNoteMode mode);
  Task<std::string> limited(Task<std::string> work);
  void applyNote(const std::string& note, const AiNoteFieldValue& before);
  void invalidateRequest(bool clearUndo, std::optional<std::string> message);
  void cancelGeneration();
  void clearUndo();

  void handleNoteChanged();
  void handleSessionChange();
  void handleSourceContextChange();
  void handleEvidenceChange();
  void handleModelEdited();

  void createServices();
  void listenToService();
  void listenToSession();
  void refreshModelField();
  void setModelText(const std::string& text);
  AiNoteFieldValue fieldValue() const;
  void setFieldValue(const AiNoteFieldValue& value);
  void startLoad();
  Task<void> runOpenSettings(Alive alive);

  AiNoteEpochEditorInputs inputs_;
  AiNoteEpochEditorServices services_;
  Hooks hooks_;
  Alive alive_ = std::make_shared<bool>(true);

  std::shared_ptr<AiNoteSettingsRepository> settings_repository_;
  std::shared_ptr<AiNoteEpochNoteGenerationService> generation_service_;
  std::shared_ptr<TextController> instructions_ = std::make_shared<TextController>();
  std::shared_ptr<TextController> model_ = std::make_shared<TextController>();

  std::optional<AiNoteSettings> settings_;
  std::optional<std::string> settings_error_;
  std::optional<std::string> status_message_;
  std::optional<std::string> selected_connection_id_;
  std::optional<AiNoteStyle> style_override_;
  std::optional<AiNoteFieldValue> undo_value_;
  std::optional<std::string> undo_text_;
  std::optional<AiNoteGenerationCancellation> cancellation_;
  std::optional<std::string> note_at_start_;
  std::optional<AiNoteGenerationRequest> last_request_;
  std::int64_t request_serial_ = 0;
  bool model_edited_ = false;
  bool setting_model_ = false;
  bool loading_settings_ = true;
  bool generating_ = false;
  bool applying_note_ = false;
  bool options_expanded_ = false;
  bool instructions_expanded_ = false;
  std::int64_t settings_load_serial_ = 0;
  // Without a view the caret sits at the end of the text.
  std::pair<int, int> plain_selection_{0, 0};

  Subscription note_subscription_;
  Subscription model_subscription_;
  std::vector<Subscription> session_subscriptions_;
  Subscription context_subscription_;
  Subscription revision_subscription_;
};

}  // namespace qv::ai
