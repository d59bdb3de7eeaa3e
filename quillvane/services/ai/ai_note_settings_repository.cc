#include "quillvane/services/ai/ai_note_settings_repository.h"

#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "quillvane/services/ai/ai_note_endpoint.h"
#include "tracking_contracts/white_space.h"

namespace qv::ai {

struct AiNoteSettingsRepository::State {
  State(std::string profileId, SharedPreferencesProfilePreferenceStore preferences,
        std::shared_ptr<SecureStorage> secureStorage, ProfilePreferenceOperationGate* gate)
      : profileId(std::move(profileId)),
        preferences(std::move(preferences)),
        secureStorage(std::move(secureStorage)),
        gate(gate) {}

  std::string profileId;
  SharedPreferencesProfilePreferenceStore preferences;
  std::shared_ptr<SecureStorage> secureStorage;
  ProfilePreferenceOperationGate* gate;
  SerialGate chain;
};

namespace {

bool isBlank(const std::optional<std::string>& text) {
  return !text || tracking::trimWhiteSpace(*text).empty();
}

AiNoteSettings withConnections(const AiNoteSettings& settings, std::vector<AiNoteNamedConnection> connections,
                               std::optional<std::string> defaultId) {
  return AiNoteSettings(std::move(connections), std::move(defaultId), settings.writingInstructions(),
                        settings.noteStyle(), settings.includeScreenshots());
}

}  // namespace

AiNoteSettingsRepository::AiNoteSettingsRepository(std::string profileId,
                                                   SharedPreferencesProfilePreferenceStore preferences,
                                                   std::shared_ptr<SecureStorage> secureStorage,
                                                   ProfilePreferenceOperationGate& gate)
    : state_(std::make_shared<State>(std::move(profileId), std::move(preferences), std::move(secureStorage), &gate)) {}

const std::string& AiNoteSettingsRepository::profileId() const { return state_->profileId; }

template <class T, class F>
Task<T> AiNoteSettingsRepository::serial(F body) {
  std::shared_ptr<State> state = state_;
  auto gated = [state, body = std::move(body)]() mutable -> Task<T> {
    return state->gate->runForProfile(state->profileId, [state, body = std::move(body)]() mutable -> Task<T> {
      return body(state);
    });
  };
  return state->chain.run(std::move(gated));
}

Task<AiNoteSettings> AiNoteSettingsRepository::internalLoad(std::shared_ptr<State> state) {
  const PreferenceMap values = state->preferences.readAll();
  const auto found = values.find(kAiNoteSettingsKey);
  if (found == values.end()) co_return AiNoteSettings();
  const std::string* text = std::get_if<std::string>(&found->second);
  if (text == nullptr) throw AiNoteSettingsFormatError("Invalid AI note settings.");
  AiNoteSettings settings;
  try {
    settings = AiNoteSettings::fromJson(nlohmann::json::parse(*text));
  } catch (const std::exception&) {
    throw AiNoteSettingsFormatError("Invalid AI note settings.");
  }
  if (settings.writingInstructions() == kLegacyAiNoteWritingInstructions) {
    settings = AiNoteSettings(settings.connections(), settings.defaultConnectionId(), kDefaultAiNoteWritingInstructions,
                              settings.noteStyle(), settings.includeScreenshots());
  }
  co_return settings;
}

Task<void> AiNoteSettingsRepository::internalSave(std::shared_ptr<State> state, AiNoteSettings settings) {
  PreferenceMap entry;
  entry.emplace(kAiNoteSettingsKey, settings.toJson().dump());
  co_await state->preferences.writeAll(std::move(entry));
}

Task<void> AiNoteSettingsRepository::writeKey(std::shared_ptr<State> state, std::string storageKey,
                                              std::optional<std::string> key) {
  if (key && !key->empty()) {
    co_await state->secureStorage->write(std::move(storageKey), std::move(*key));
  } else {
    co_await state->secureStorage->remove(std::move(storageKey));
  }
}

Task<AiNoteSettings> AiNoteSettingsRepository::load() {
  return serial<AiNoteSettings>([](std::shared_ptr<State> state) { return internalLoad(std::move(state)); });
}

Task<std::optional<std::string>> AiNoteSettingsRepository::readApiKey(std::string connectionId) {
  auto body = [id = std::move(connectionId)](std::shared_ptr<State> state) -> Task<std::optional<std::string>> {
    return [](std::shared_ptr<State> state, std::string id) -> Task<std::optional<std::string>> {
      const AiNoteSettings settings = co_await internalLoad(state);
      if (settings.connectionById(id) == nullptr) co_return std::nullopt;
      co_return co_await state->secureStorage->read(aiNoteApiKeyStorageKey(id));
    }(std::move(state), id);
  };
  return serial<std::optional<std::string>>(std::move(body));
}

Task<bool> AiNoteSettingsRepository::hasApiKey(std::string connectionId) {
  const std::optional<std::string> key = co_await readApiKey(std::move(connectionId));
  co_return !isBlank(key);
}

Task<AiNoteSettings> AiNoteSettingsRepository::saveConnection(AiNoteNamedConnection connection,
                                                              AiNoteSaveConnectionOptions options) {
  auto body = [connection = std::move(connection), options = std::move(options)](std::shared_ptr<State> state) {
    return saveConnectionBody(std::move(state), connection, options);
  };
  return serial<AiNoteSettings>(std::move(body));
}

Task<AiNoteSettings> AiNoteSettingsRepository::saveConnectionBody(std::shared_ptr<State> state,
                                                                  AiNoteNamedConnection connection,
                                                                  AiNoteSaveConnectionOptions options) {
  connection.validate();
  if (connection.endpoint && connection.provider != AiNoteProvider::anthropic &&
      isAiNoteOpenAiRequestRoute(*connection.endpoint)) {
    throw AiNoteSettingsFormatError("Enter the API base URL without /responses or /chat/completions.");
  }
  const AiNoteSettings settings = co_await internalLoad(state);
  const AiNoteNamedConnection* existing = settings.connectionById(connection.id);
  const std::string storage_key = aiNoteApiKeyStorageKey(connection.id);
  const std::optional<std::string> previous = co_await state->secureStorage->read(storage_key);

  const bool provider_changed = existing != nullptr && existing->provider != connection.provider;
  const bool new_key = !isBlank(options.apiKey);
  std::optional<std::string> keep;
  if (connection.provider == AiNoteProvider::codexSubscription) {
    keep = std::nullopt;
  } else if (new_key) {
    keep = std::string(tracking::trimWhiteSpace(*options.apiKey));
  } else if (!options.clearApiKey && !provider_changed) {
    keep = previous;
  }
  const bool key_required =
      connection.provider == AiNoteProvider::openAi || connection.provider == AiNoteProvider::anthropic;
  if (key_required && isBlank(keep)) throw AiNoteSettingsStateError("This provider requires an API key.");

  std::vector<AiNoteNamedConnection> connections = settings.connections();
  if (existing == nullptr) {
    connections.push_back(connection);
  } else {
    for (AiNoteNamedConnection& c : connections) {
      if (c.id == connection.id) c = connection;
    }
  }
  std::optional<std::string> default_id = settings.defaultConnectionId();
  if (options.makeDefault) {
    default_id = connection.id;
  } else if (options.clearDefault) {
    default_id.reset();
  }
  const AiNoteSettings saved = withConnections(settings, std::move(connections), std::move(default_id));

  const bool key_written = previous.has_value() || keep.has_value();
  if (key_written) co_await writeKey(state, storage_key, keep);
  co_await saveRestoringKey(state, saved, storage_key, key_written, previous);
  co_return saved;
}

Task<void> AiNoteSettingsRepository::saveRestoringKey(std::shared_ptr<State> state, AiNoteSettings settings,
                                                      std::string storageKey, bool keyChanged,
                                                      std::optional<std::string> previous) {
  std::exception_ptr failure;
  try {
    co_await internalSave(state, std::move(settings));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (keyChanged) co_await writeKey(state, std::move(storageKey), std::move(previous));
  std::rethrow_exception(failure);
}

Task<AiNoteSettings> AiNoteSettingsRepository::removeConnection(std::string connectionId) {
  auto body = [id = std::move(connectionId)](std::shared_ptr<State> state) {
    return removeConnectionBody(std::move(state), id);
  };
  return serial<AiNoteSettings>(std::move(body));
}

Task<AiNoteSettings> AiNoteSettingsRepository::removeConnectionBody(std::shared_ptr<State> state,
                                                                    std::string connectionId) {
  const AiNoteSettings settings = co_await internalLoad(state);
  if (settings.connectionById(connectionId) == nullptr) co_return settings;
  const std::string storage_key = aiNoteApiKeyStorageKey(connectionId);
  const std::optional<std::string> previous = co_await state->secureStorage->read(storage_key);
  if (previous) co_await state->secureStorage->remove(storage_key);

  std::vector<AiNoteNamedConnection> connections;
  for (const AiNoteNamedConnection& c : settings.connections()) {
    if (c.id != connectionId) connections.push_back(c);
  }
  std::optional<std::string> default_id = settings.defaultConnectionId();
  if (default_id == connectionId) default_id.reset();
  const AiNoteSettings saved = withConnections(settings, std::move(connections), std::move(default_id));
  co_await saveRestoringKey(state, saved, storage_key, previous.has_value(), previous);
  co_return saved;
}

Task<AiNoteSettings> AiNoteSettingsRepository::setDefaultConnection(std::string connectionId) {
  auto body = [id = std::move(connectionId)](std::shared_ptr<State> state) -> Task<AiNoteSettings> {
    return [](std::shared_ptr<State> state, std::string id) -> Task<AiNoteSettings> {
      const AiNoteSettings settings = co_await internalLoad(state);
      if (settings.connectionById(id) == nullptr) throw AiNoteSettingsStateError("The selected connection is unavailable.");
      const AiNoteSettings saved = withConnections(settings, settings.connections(), id);
      co_await internalSave(state, saved);
      co_return saved;
    }(std::move(state), id);
  };
  return serial<AiNoteSettings>(std::move(body));
}

Task<AiNoteSettings> AiNoteSettingsRepository::saveChanged(std::shared_ptr<State> state, Change change) {
  const AiNoteSettings saved = change(co_await internalLoad(state));
  co_await internalSave(state, saved);
  co_return saved;
}

Task<AiNoteSettings> AiNoteSettingsRepository::saveWritingInstructions(std::string instructions) {
  Change change = [text = std::move(instructions)](const AiNoteSettings& s) {
    return AiNoteSettings(s.connections(), s.defaultConnectionId(), text, s.noteStyle(), s.includeScreenshots());
  };
  return serial<AiNoteSettings>([change](std::shared_ptr<State> state) { return saveChanged(std::move(state), change); });
}

Task<AiNoteSettings> AiNoteSettingsRepository::saveNoteStyle(AiNoteStyle style) {
  Change change = [style](const AiNoteSettings& s) {
    return AiNoteSettings(s.connections(), s.defaultConnectionId(), s.writingInstructions(), style,
                          s.includeScreenshots());
  };
  return serial<AiNoteSettings>([change](std::shared_ptr<State> state) { return saveChanged(std::move(state), change); });
}

Task<AiNoteSettings> AiNoteSettingsRepository::saveIncludeScreenshots(bool include) {
  Change change = [include](const AiNoteSettings& s) {
    return AiNoteSettings(s.connections(), s.defaultConnectionId(), s.writingInstructions(), s.noteStyle(), include);
  };
  return serial<AiNoteSettings>([change](std::shared_ptr<State> state) { return saveChanged(std::move(state), change); });
}

Task<std::optional<AiNoteGenerationConnection>> AiNoteSettingsRepository::connectionFor(
    std::shared_ptr<State> state, AiNoteSettings settings, std::optional<AiNoteModelSelection> selection) {
  if (!selection || isBlank(selection->modelId)) co_return std::nullopt;
  const AiNoteNamedConnection* connection = settings.connectionById(selection->connectionId);
  if (connection == nullptr) co_return std::nullopt;
  std::optional<std::string> key;
  if (connection->provider != AiNoteProvider::codexSubscription) {
    key = co_await state->secureStorage->read(aiNoteApiKeyStorageKey(connection->id));
  }
  co_return connection->toGenerationConnection(std::move(key), selection->modelId, state->profileId);
}

Task<std::optional<AiNoteGenerationConnection>> AiNoteSettingsRepository::generationConnectionFor(
    std::optional<AiNoteModelSelection> selection) {
  auto body = [selection = std::move(selection)](
                  std::shared_ptr<State> state) -> Task<std::optional<AiNoteGenerationConnection>> {
    return [](std::shared_ptr<State> state,
              std::optional<AiNoteModelSelection> selection) -> Task<std::optional<AiNoteGenerationConnection>> {
      AiNoteSettings settings = co_await internalLoad(state);
      co_return co_await connectionFor(state, std::move(settings), std::move(selection));
    }(std::move(state), selection);
  };
  return serial<std::optional<AiNoteGenerationConnection>>(std::move(body));
}

Task<AiNoteSettingsGenerationSnapshot> AiNoteSettingsRepository::resolveGeneration(
    std::optional<AiNoteModelSelection> selection) {
  auto body = [selection = std::move(selection)](std::shared_ptr<State> state) -> Task<AiNoteSettingsGenerationSnapshot> {
    return [](std::shared_ptr<State> state,
              std::optional<AiNoteModelSelection> selection) -> Task<AiNoteSettingsGenerationSnapshot> {
      AiNoteSettings settings = co_await internalLoad(state);
      if (!selection) selection = settings.defaultModelSelection();
      std::optional<AiNoteGenerationConnection> connection = co_await connectionFor(state, settings, selection);
      co_return AiNoteSettingsGenerationSnapshot{std::move(settings), std::move(connection)};
    }(std::move(state), selection);
  };
  return serial<AiNoteSettingsGenerationSnapshot>(std::move(body));
}

}  // namespace qv::ai
