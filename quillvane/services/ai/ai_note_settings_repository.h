// The only reader and writer of one profile's AI note settings and API keys.
// Bound to its profile at construction: every operation runs after the
// repository's previous one (whatever its outcome) and inside the profile
// preference gate, so once another profile is attached each fails with
// ProfilePreferenceStateError("The active profile changed.") and touches
// nothing. Settings are read afresh by every operation; nothing is cached.
// A key change that a failed settings write would orphan is undone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/ai/ai_note_settings.h"
#include "quillvane/services/profile/profile_preference_operation_gate.h"
#include "quillvane/services/profile/secure_storage.h"
#include "quillvane/services/profile/shared_preferences_profile_preference_store.h"

namespace qv::ai {

struct AiNoteSaveConnectionOptions {
  // A new key; blank counts as none.
  std::optional<std::string> apiKey;
  bool clearApiKey = false;
  bool clearDefault = false;
  bool makeDefault = false;
};

class AiNoteSettingsRepository {
 public:
  AiNoteSettingsRepository(std::string profileId, SharedPreferencesProfilePreferenceStore preferences,
                           std::shared_ptr<SecureStorage> secureStorage,
                           ProfilePreferenceOperationGate& gate = ProfilePreferenceOperationGate::shared());

  const std::string& profileId() const;

  // Fresh settings when nothing is stored; AiNoteSettingsFormatError for a
  // stored document that cannot be read.
  Task<AiNoteSettings> load();
  // None also when no connection has the id.
  Task<std::optional<std::string>> readApiKey(std::string connectionId);
  Task<bool> hasApiKey(std::string connectionId);
  Task<AiNoteSettings> saveConnection(AiNoteNamedConnection connection, AiNoteSaveConnectionOptions options = {});
  // The settings unchanged, and nothing written, for an unknown id.
  Task<AiNoteSettings> removeConnection(std::string connectionId);
  Task<AiNoteSettings> setDefaultConnection(std::string connectionId);
  Task<AiNoteSettings> saveWritingInstructions(std::string instructions);
  Task<AiNoteSettings> saveNoteStyle(AiNoteStyle style);
  Task<AiNoteSettings> saveIncludeScreenshots(bool include);
  Task<std::optional<AiNoteGenerationConnection>> generationConnectionFor(std::optional<AiNoteModelSelection> selection);
  // One read: the settings and, for the selection (none: the default), the
  // connection with its key.
  Task<AiNoteSettingsGenerationSnapshot> resolveGeneration(std::optional<AiNoteModelSelection> selection);

 private:
  struct State;
  // One member replaced, the others kept.
  using Change = std::function<AiNoteSettings(const AiNoteSettings&)>;

  template <class T, class F>
  Task<T> serial(F body);

  static Task<AiNoteSettings> internalLoad(std::shared_ptr<State> state);
  static Task<void> internalSave(std::shared_ptr<State> state, AiNoteSettings settings);
  static Task<AiNoteSettings> saveChanged(std::shared_ptr<State> state, Change change);
  // Saves; when that fails and the key was changed, writes `previous` back
  // (restoring or deleting it) before the save's error goes on.
  static Task<void> saveRestoringKey(std::shared_ptr<State> state, AiNoteSettings settings, std::string storageKey,
                                     bool keyChanged, std::optional<std::string> previous);
  static Task<void> writeKey(std::shared_ptr<State> state, std::string storageKey, std::optional<std::string> key);
  static Task<std::optional<AiNoteGenerationConnection>> connectionFor(std::shared_ptr<State> state,
                                                                       AiNoteSettings settings,
                                                                       std::optional<AiNoteModelSelection> selection);
  static Task<AiNoteSettings> saveConnectionBody(std::shared_ptr<State> state, AiNoteNamedConnection connection,
                                                 AiNoteSaveConnectionOptions options);
  static Task<AiNoteSettings> removeConnectionBody(std::shared_ptr<State> state, std::string connectionId);

  std::shared_ptr<State> state_;
};

}  // namespace qv::ai
