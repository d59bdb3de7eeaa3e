// The AI note settings page apart from its widgets: one profile's
// connections with their key flags, the default connection, the writing
// instructions, note style and screenshot switch, the model test and the
// Codex sign-in. Every write runs one at a time through apply() and adopts
// the settings the repository returns; unsaved text of the instructions
// field survives every write but its own. After each wait the page checks
// that it is still shown and that its profile is still the attached one.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/screens/ai_note_settings/ai_connection_dialog_controller.h"
#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/ai_note_model_discovery.h"
#include "quillvane/services/ai/ai_note_settings_repository.h"
#include "quillvane/services/ai/codex/codex_app_server_service.h"

namespace qv::ai {

inline constexpr char kAiNoteSettingsNoProfile[] = "AI note settings require an active local profile.";
inline constexpr char kAiNoteProfileChanged[] = "The active profile changed. Reopen settings.";
inline constexpr char kAiNoteTestResponded[] = "The connection and model responded.";
inline constexpr char kAiNoteTestSilent[] = "The model did not respond in time.";
inline constexpr char kAiNoteTestNoText[] = "The model returned no text.";
inline constexpr char kAiNoteTestIncomplete[] = "The model test could not complete.";
inline constexpr char kAiNoteCodexCheckFailed[] = "Could not check Codex sign-in. Try again.";
inline constexpr char kAiNoteSaveFailed[] = "Could not save AI note settings. Check the values and try again.";

// A question the page asks before it removes or tests a connection.
struct AiNoteConfirmation {
  std::string title;
  std::string text;
  std::string confirmLabel;
  // The accessible name of the confirming button; empty: its label.
  std::string confirmKey;
};

class AiNoteSettingsController : public ChangeNotifier {
 public:
  struct Options {
    std::shared_ptr<AiNoteSettingsRepository> repository;
    // Set when the page made the repository for the attached profile.
    std::optional<std::string> profileId;
    // Whether `profileId` is still attached and no session transition runs.
    std::function<bool()> profileStillAttached;
    CodexAppServerService* codex = nullptr;
    // The router of the model test.
    std::function<std::shared_ptr<AiNoteGenerationAdapter>()> createGenerationAdapter;
    std::function<std::shared_ptr<AiNoteModelDiscoveryService>()> createModelDiscoveryService;
    // Opens a sign-in URL in the user's browser.
    CodexAppServerService::OpenUrl openUrl;
    Duration testSilence = std::chrono::seconds(20);
    Duration discoveryDelay = AiConnectionDialogController::kDiscoveryDelay;
  };
  struct Hooks {
    std::function<Task<bool>(AiNoteConfirmation)> confirm;
    // Shows the connection dialog; completes with its draft, none when cancelled.
    std::function<Task<std::optional<AiNoteConnectionDraft>>(std::shared_ptr<AiConnectionDialogController>)>
        editConnection;
  };

  static constexpr char kTestInstructions[] = "This is a connection check. Return only OK.";
  static constexpr char kTestText[] = "Reply with OK.";

  explicit AiNoteSettingsController(Options options);
  ~AiNoteSettingsController() override;

  void attach(Hooks hooks) { hooks_ = std::move(hooks); }
  // The page is gone: late results change nothing.
  void detachView();

  Task<void> load();

  const std::optional<AiNoteSettings>& settings() const { return settings_; }
  const std::optional<std::string>& loadError() const { return load_error_; }
  const std::optional<std::string>& saveError() const { return save_error_; }
  const std::optional<std::string>& codexError() const { return codex_error_; }
  std::optional<bool> codexConnected() const { return codex_connected_; }
  bool saving() const { return saving_; }
  bool codexBusy() const { return codex_busy_; }
  const std::optional<std::string>& testingConnectionId() const { return testing_connection_id_; }
  bool busy() const { return saving_ || codex_busy_ || testing_connection_id_.has_value(); }
  bool hasApiKey(const std::string& connectionId) const;
  std::optional<std::string> testStatus(const std::string& connectionId) const;
  bool profileIsCurrent() const;
  std::string profileId() const;

  // The writing-instructions field's text; instructionsReplaced tells the view.
  const std::string& instructions() const { return instructions_; }
  void setInstructions(std::string text) { instructions_ = std::move(text); }
  std::function<void()> instructionsReplaced;

  // Texts of the page.
  std::string defaultLine() const;
  std::string keyStatus(const AiNoteNamedConnection& connection) const;
  std::string codexStatusLine() const;
  bool isDefault(const AiNoteNamedConnection& connection) const;

  Task<void> setDefaultConnection(std::string connectionId);
  Task<void> editConnection(std::optional<AiNoteNamedConnection> connection);
  Task<void> removeConnection(AiNoteNamedConnection connection);
  Task<void> testConnection(AiNoteNamedConnection connection);
  Task<bool> refreshCodexStatus();
  Task<void> connectCodex();
  Task<void> signOutCodex();
  Task<void> saveInstructions();
  Task<void> restoreDefaultInstructions();
  Task<void> saveIncludeScreenshots(bool include);
  Task<void> chooseNoteStyle(AiNoteStyle style);

 private:
  using Write = std::function<Task<AiNoteSettings>(AiNoteSettingsRepository&)>;
  Task<void> apply(Write write, bool updateWritingInstructions = false);
  Task<std::map<std::string, bool>> readKeyFlags(const AiNoteSettings& settings);
  Task<std::string> runModelTest(AiNoteNamedConnection connection);
  Task<std::vector<AiNoteAvailableModel>> loadCodexModels();
  std::shared_ptr<AiNoteModelDiscoveryService> modelDiscoveryService();
  CodexAppServerService& codex() const;
  bool gone() const { return !*alive_; }

  Options options_;
  Hooks hooks_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string instructions_;
  std::optional<AiNoteSettings> settings_;
  std::map<std::string, bool> has_api_key_;
  std::optional<std::string> load_error_;
  std::optional<std::string> save_error_;
  bool saving_ = false;
  bool codex_busy_ = false;
  std::optional<bool> codex_connected_;
  std::optional<std::string> codex_error_;
  std::optional<std::string> testing_connection_id_;
  std::map<std::string, std::string> test_status_;
  std::shared_ptr<AiNoteModelDiscoveryService> owned_model_discovery_service_;
};

}  // namespace qv::ai
