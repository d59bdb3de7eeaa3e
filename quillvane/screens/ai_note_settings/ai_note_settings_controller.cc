#include "quillvane/screens/ai_note_settings/ai_note_settings_controller.h"

#include <utility>

#include "base/async/combinators.h"
#include "base/async/errors.h"
#include "base/ids/uuid.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

class ProfileChangedError : public std::runtime_error {
 public:
  ProfileChangedError() : std::runtime_error("The active profile changed.") {}
};

}  // namespace

AiNoteSettingsController::AiNoteSettingsController(Options options) : options_(std::move(options)) {}

AiNoteSettingsController::~AiNoteSettingsController() { detachView(); }

void AiNoteSettingsController::detachView() {
  if (!*alive_) return;
  *alive_ = false;
  if (owned_model_discovery_service_) owned_model_discovery_service_->close();
}

CodexAppServerService& AiNoteSettingsController::codex() const {
  return options_.codex ? *options_.codex : CodexAppServerService::shared();
}

bool AiNoteSettingsController::profileIsCurrent() const {
  if (!options_.profileId) return true;
  return options_.profileStillAttached && options_.profileStillAttached();
}

std::string AiNoteSettingsController::profileId() const {
  return options_.profileId ? *options_.profileId : options_.repository->profileId();
}

bool AiNoteSettingsController::hasApiKey(const std::string& connectionId) const {
  const auto found = has_api_key_.find(connectionId);
  return found != has_api_key_.end() && found->second;
}

std::optional<std::string> AiNoteSettingsController::testStatus(const std::string& connectionId) const {
  const auto found = test_status_.find(connectionId);
  if (found == test_status_.end()) return std::nullopt;
  return found->second;
}

bool AiNoteSettingsController::isDefault(const AiNoteNamedConnection& connection) const {
  return settings_ && settings_->defaultConnectionId() == connection.id;
}

std::string AiNoteSettingsController::defaultLine() const {
  const AiNoteNamedConnection* chosen = settings_ ? settings_->defaultConnection() : nullptr;
  if (chosen == nullptr) return "No default connection";
  return "Default: " + chosen->name + " \u00b7 " + chosen->defaultModelId;
}

std::string AiNoteSettingsController::keyStatus(const AiNoteNamedConnection& connection) const {
  if (connection.provider == AiNoteProvider::codexSubscription) {
    if (!codex_connected_) return "Sign-in status unavailable";
    return *codex_connected_ ? "Signed in" : "Not signed in";
  }
  if (hasApiKey(connection.id)) return "API key saved";
  return connection.provider == AiNoteProvider::openAiCompatible ? "API key optional" : "API key required";
}

std::string AiNoteSettingsController::codexStatusLine() const {
  if (!codex_connected_) return "Sign-in status unavailable";
  return *codex_connected_ ? "Signed in for this profile" : "Not signed in";
}

Task<std::map<std::string, bool>> AiNoteSettingsController::readKeyFlags(const AiNoteSettings& settings) {
  std::map<std::string, bool> flags;
  std::shared_ptr<AiNoteSettingsRepository> repository = options_.repository;
  for (const AiNoteNamedConnection& connection : settings.connections()) {
    const bool stored = co_await repository->hasApiKey(connection.id);
    flags[connection.id] = stored;
  }
  co_return flags;
}

Task<void> AiNoteSettingsController::load() {
  std::shared_ptr<bool> alive = alive_;
  try {
    std::shared_ptr<AiNoteSettingsRepository> repository = options_.repository;
    AiNoteSettings loaded = co_await repository->load();
    std::map<std::string, bool> flags = co_await readKeyFlags(loaded);
    if (!*alive) co_return;
    if (!profileIsCurrent()) {
      load_error_ = kAiNoteProfileChanged;
      notifyListeners();
      co_return;
    }
    settings_ = std::move(loaded);
    has_api_key_ = std::move(flags);
    instructions_ = settings_->writingInstructions();
    if (instructionsReplaced) instructionsReplaced();
    notifyListeners();
    co_await refreshCodexStatus();
  } catch (...) {
    if (*alive) {
      load_error_ = "Could not load AI note settings.";
      notifyListeners();
    }
  }
}

Task<void> AiNoteSettingsController::apply(Write write, bool updateWritingInstructions) {
  if (saving_) co_return;
  if (!profileIsCurrent()) {
    save_error_ = kAiNoteProfileChanged;
    notifyListeners();
    co_return;
  }
  std::shared_ptr<bool> alive = alive_;
  saving_ = true;
  save_error_.reset();
  notifyListeners();
  try {
    std::shared_ptr<AiNoteSettingsRepository> repository = options_.repository;
    AiNoteSettings saved = co_await write(*repository);
    if (*alive && !profileIsCurrent()) throw ProfileChangedError();
    std::map<std::string, bool> flags = co_await readKeyFlags(saved);
    if (!*alive) co_return;
    settings_ = std::move(saved);
    has_api_key_ = std::move(flags);
    test_status_.clear();
    if (updateWritingInstructions) {
      instructions_ = settings_->writingInstructions();
      if (instructionsReplaced) instructionsReplaced();
    }
  } catch (...) {
    if (!*alive) co_return;
    save_error_ = kAiNoteSaveFailed;
  }
  saving_ = false;
  notifyListeners();
}

Task<void> AiNoteSettingsController::setDefaultConnection(std::string connectionId) {
  if (busy()) co_return;
  Write write = [connectionId](AiNoteSettingsRepository& repository) {
    return repository.setDefaultConnection(connectionId);
  };
  co_await apply(std::move(write));
}

Task<void> AiNoteSettingsController::chooseNoteStyle(AiNoteStyle style) {
  if (busy() || !settings_ || settings_->noteStyle() == style) co_return;
  Write write = [style](AiNoteSettingsRepository& repository) { return repository.saveNoteStyle(style); };
  co_await apply(std::move(write));
}

Task<void> AiNoteSettingsController::saveIncludeScreenshots(bool include) {
  if (busy()) co_return;
  Write write = [include](AiNoteSettingsRepository& repository) { return repository.saveIncludeScreenshots(include); };
  co_await apply(std::move(write));
}

Task<void> AiNoteSettingsController::saveInstructions() {
  if (busy()) co_return;
  const std::string typed = instructions_;
  Write write = [typed](AiNoteSettingsRepository& repository) { return repository.saveWritingInstructions(typed); };
  co_await apply(std::move(write), true);
}

Task<void> AiNoteSettingsController::restoreDefaultInstructions() {
  if (busy()) co_return;
  Write write = [](AiNoteSettingsRepository& repository) {
    return repository.saveWritingInstructions(kDefaultAiNoteWritingInstructions);
  };
  co_await apply(std::move(write), true);
}

std::shared_ptr<AiNoteModelDiscoveryService> AiNoteSettingsController::modelDiscoveryService() {
  if (!owned_model_discovery_service_ && options_.createModelDiscoveryService) {
    owned_model_discovery_service_ = options_.createModelDiscoveryService();
  }
  return owned_model_discovery_service_;
}

Task<std::vector<AiNoteAvailableModel>> AiNoteSettingsController::loadCodexModels() {
  std::shared_ptr<bool> alive = alive_;
  std::vector<AiNoteAvailableModel> models;
  std::exception_ptr failure;
  try {
    const std::vector<CodexAppServerModel> listed = co_await codex().listModels(profileId());
    for (const CodexAppServerModel& model : listed) {
      if (model.hidden) continue;
      models.push_back({model.modelId(), model.displayName.empty() ? model.model : model.displayName});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (*alive && profileIsCurrent()) co_await refreshCodexStatus();
  if (failure) std::rethrow_exception(failure);
  co_return models;
}

Task<void> AiNoteSettingsController::editConnection(std::optional<AiNoteNamedConnection> connection) {
  if (busy() || !settings_ || !hooks_.editConnection) co_return;
  std::shared_ptr<bool> alive = alive_;
  std::optional<std::string> savedKey;
  if (connection && hasApiKey(connection->id)) {
    bool failed = false;
    try {
      std::shared_ptr<AiNoteSettingsRepository> repository = options_.repository;
      savedKey = co_await repository->readApiKey(connection->id);
    } catch (...) {
      failed = true;
    }
    if (!*alive) co_return;
    if (failed) {
      save_error_ = "Could not load the saved API key.";
      notifyListeners();
      co_return;
    }
  }
  if (!*alive || !profileIsCurrent()) co_return;
  AiConnectionDialogController::Inputs inputs;
  inputs.connection = connection;
  inputs.savedApiKey = std::move(savedKey);
  inputs.isDefault = connection ? settings_->defaultConnectionId() == connection->id
                                : !settings_->defaultConnectionId().has_value();
  inputs.modelDiscoveryService = modelDiscoveryService();
  inputs.loadCodexModels = [this, alive]() -> Task<std::vector<AiNoteAvailableModel>> {
    if (!*alive) throw AiNoteGenerationException(Kind::runtimeUnavailable);
    return loadCodexModels();
  };
  auto dialog = std::make_shared<AiConnectionDialogController>(std::move(inputs), options_.discoveryDelay);
  std::optional<AiNoteConnectionDraft> draft = co_await hooks_.editConnection(dialog);
  dialog->close();
  if (!draft || !*alive) co_return;
  AiNoteNamedConnection saved;
  saved.id = connection ? connection->id : generateUuidV4();
  saved.name = draft->name;
  saved.provider = draft->provider;
  saved.defaultModelId = draft->modelId;
  saved.endpoint = draft->endpoint;
  AiNoteSaveConnectionOptions saveOptions;
  saveOptions.apiKey = std::move(draft->apiKey);
  saveOptions.clearApiKey = draft->clearApiKey;
  saveOptions.clearDefault = draft->clearDefault;
  saveOptions.makeDefault = draft->makeDefault;
  Write write = [saved, saveOptions](AiNoteSettingsRepository& repository) {
    return repository.saveConnection(saved, saveOptions);
  };
  co_await apply(std::move(write));
}

Task<void> AiNoteSettingsController::removeConnection(AiNoteNamedConnection connection) {
  if (busy() || !hooks_.confirm) co_return;
  std::shared_ptr<bool> alive = alive_;
  AiNoteConfirmation question{"Remove connection?",
                              "Remove " + connection.name + " and its saved API key from this profile?", "Remove", ""};
  const bool confirmed = co_await hooks_.confirm(std::move(question));
  if (!confirmed || !*alive) co_return;
  const std::string id = connection.id;
  Write write = [id](AiNoteSettingsRepository& repository) { return repository.removeConnection(id); };
  co_await apply(std::move(write));
}

Task<void> AiNoteSettingsController::testConnection(AiNoteNamedConnection connection) {
  if (busy() || !profileIsCurrent() || !hooks_.confirm) co_return;
  std::shared_ptr<bool> alive = alive_;
  AiNoteConfirmation question{"Test this model?",
                              "Send a short request to " + connection.name + " using " + connection.defaultModelId +
                                  "? Your provider may charge for it.",
                              "Send test request", "ai-note-confirm-model-test"};
  const bool confirmed = co_await hooks_.confirm(std::move(question));
  if (!confirmed || !*alive || busy() || !profileIsCurrent()) co_return;
  testing_connection_id_ = connection.id;
  test_status_.erase(connection.id);
  notifyListeners();
  const std::string result = co_await runModelTest(connection);
  if (!*alive) co_return;
  testing_connection_id_.reset();
  test_status_[connection.id] = result;
  notifyListeners();
  if (connection.provider == AiNoteProvider::codexSubscription && profileIsCurrent()) co_await refreshCodexStatus();
}

Task<std::string> AiNoteSettingsController::runModelTest(AiNoteNamedConnection connection) {
  std::shared_ptr<bool> alive = alive_;
  std::unique_ptr<AiNoteGenerationStream> stream;
  std::string result = kAiNoteTestResponded;
  try {
    std::shared_ptr<AiNoteSettingsRepository> repository = options_.repository;
    std::optional<AiNoteModelSelection> selection = AiNoteModelSelection{connection.id, connection.defaultModelId};
    std::optional<AiNoteGenerationConnection> resolved = co_await repository->generationConnectionFor(selection);
    if (!resolved || !*alive || !profileIsCurrent()) throw AiNoteGenerationException(Kind::invalidConfiguration);
    std::shared_ptr<AiNoteGenerationAdapter> adapter = options_.createGenerationAdapter();
    const AiNoteGenerationRequest request(kTestInstructions, kTestText, {});
    stream = adapter->generate(request, *resolved);
    while (true) {
      std::optional<std::string> delta = co_await withTimeout(stream->next(), options_.testSilence);
      if (!delta) {
        result = kAiNoteTestNoText;
        break;
      }
      if (!trimmedAiNoteText(*delta).empty()) break;
    }
  } catch (const AiNoteGenerationException& failure) {
    result = failure.what();
  } catch (const TimeoutError&) {
    result = kAiNoteTestSilent;
  } catch (...) {
    result = kAiNoteTestIncomplete;
  }
  // Listening stops at the first text: the rest of the answer is not wanted.
  if (stream) co_await stream->cancel();
  if (result == kAiNoteTestResponded && *alive && !profileIsCurrent()) result = kAiNoteProfileChanged;
  co_return result;
}

Task<bool> AiNoteSettingsController::refreshCodexStatus() {
  if (!profileIsCurrent()) co_return false;
  std::shared_ptr<bool> alive = alive_;
  try {
    const bool connected = co_await codex().isConnected(profileId());
    if (!*alive || !profileIsCurrent()) co_return false;
    codex_connected_ = connected;
    codex_error_.reset();
    notifyListeners();
    co_return true;
  } catch (...) {
    if (*alive && profileIsCurrent()) {
      codex_error_ = kAiNoteCodexCheckFailed;
      notifyListeners();
    }
  }
  co_return false;
}

Task<void> AiNoteSettingsController::connectCodex() {
  if (busy() || !profileIsCurrent()) co_return;
  if (profileId().empty()) {
    codex_error_ = "Codex sign-in needs an active local profile.";
    notifyListeners();
    co_return;
  }
  std::shared_ptr<bool> alive = alive_;
  codex_busy_ = true;
  codex_error_.reset();
  notifyListeners();
  auto isCurrent = [this, alive] { return *alive && profileIsCurrent(); };
  CodexAppServerService::OpenUrl open = options_.openUrl;
  CodexAppServerService::OpenUrl openUrl = [isCurrent, open](std::string url) -> Task<void> {
    if (!isCurrent() || !open) throw AiNoteGenerationException(Kind::authentication);
    try {
      co_await open(std::move(url));
    } catch (...) {
      throw AiNoteGenerationException(Kind::authentication);
    }
  };
  std::optional<std::string> failure;
  bool succeeded = false;
  try {
    co_await codex().connect(profileId(), isCurrent, openUrl);
    succeeded = true;
  } catch (const AiNoteGenerationException& error) {
    failure = error.kind() == Kind::runtimeUnavailable
                  ? std::string("Codex is unavailable. Retry sign-in or use another connection.")
                  : std::string(error.what());
  } catch (const TimeoutError&) {
    failure = "Codex sign-in did not finish. Try connecting again.";
  } catch (...) {
    failure = "Could not connect to Codex. Try again.";
  }
  if (!*alive) co_return;
  if (succeeded && profileIsCurrent()) {
    co_await refreshCodexStatus();
    if (!*alive) co_return;
    if (settings_) {
      for (const AiNoteNamedConnection& connection : settings_->connections()) {
        if (connection.provider == AiNoteProvider::codexSubscription) test_status_.erase(connection.id);
      }
    }
  }
  if (failure) codex_error_ = failure;
  codex_busy_ = false;
  notifyListeners();
}

Task<void> AiNoteSettingsController::signOutCodex() {
  if (busy() || !profileIsCurrent()) co_return;
  std::shared_ptr<bool> alive = alive_;
  codex_busy_ = true;
  codex_error_.reset();
  notifyListeners();
  bool failed = false;
  try {
    co_await codex().signOut(profileId());
  } catch (...) {
    failed = true;
  }
  if (!*alive) co_return;
  if (failed) {
    codex_error_ = "Could not sign out of Codex.";
  } else {
    codex_connected_ = false;
  }
  codex_busy_ = false;
  notifyListeners();
}

}  // namespace qv::ai
