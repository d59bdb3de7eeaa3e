#include "quillvane/screens/ai_note_settings/ai_connection_dialog_controller.h"

#include <utility>

#include "base/async/detach.h"
#include "base/async/sleep.h"
#include "base/text/unicode_case.h"
#include "quillvane/services/ai/ai_note_api_provider_adapter.h"
#include "quillvane/services/ai/ai_note_endpoint.h"

namespace qv::ai {

namespace {

using Kind = AiNoteGenerationFailureKind;

bool blank(const std::string& text) { return trimmedAiNoteText(text).empty(); }

// Overwrites the text's bytes before it is dropped, so a key does not linger
// in freed memory.
void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

}  // namespace

std::string aiNoteProviderName(AiNoteProvider provider) {
  switch (provider) {
    case AiNoteProvider::openAi: return "OpenAI";
    case AiNoteProvider::anthropic: return "Anthropic";
    case AiNoteProvider::openAiCompatible: return "OpenAI-compatible";
    case AiNoteProvider::codexSubscription: return "Codex subscription";
  }
  return "";
}

AiConnectionDialogController::AiConnectionDialogController(Inputs inputs, Duration discoveryDelay)
    : inputs_(std::move(inputs)), discovery_delay_(discoveryDelay), make_default_(inputs_.isDefault) {
  if (const auto& connection = inputs_.connection) {
    name_ = connection->name;
    model_ = connection->defaultModelId;
    provider_ = connection->provider;
    model_ids_by_provider_[provider_] = model_;
    if (connection->endpoint) {
      endpoint_ = *connection->endpoint;
      endpoints_by_provider_[provider_] = endpoint_;
    }
  }
  if (inputs_.savedApiKey) {
    api_key_ = *inputs_.savedApiKey;
    api_keys_by_provider_[provider_] = api_key_;
  }
}

AiConnectionDialogController::~AiConnectionDialogController() { close(); }

void AiConnectionDialogController::shown() {
  if (provider_ != AiNoteProvider::codexSubscription) return;
  detach(discoverModels());
}

void AiConnectionDialogController::close() {
  if (!*open_) return;
  *open_ = false;
  cancelDiscoveryTimer();
  wipe(api_key_);
  for (auto& [provider, key] : api_keys_by_provider_) wipe(key);
  api_keys_by_provider_.clear();
  if (inputs_.savedApiKey) wipe(*inputs_.savedApiKey);
}

void AiConnectionDialogController::setModel(std::string text) {
  model_ = std::move(text);
  model_ids_by_provider_[provider_] = model_;
}

void AiConnectionDialogController::setEndpoint(std::string text) {
  if (text == endpoint_) return;
  endpoint_ = std::move(text);
  loading_models_ = false;
  scheduleModelDiscovery();
  notifyListeners();
}

void AiConnectionDialogController::setApiKey(std::string text) {
  if (text == api_key_) return;
  api_key_ = std::move(text);
  api_keys_by_provider_[provider_] = api_key_;
  loading_models_ = false;
  api_key_error_.reset();
  scheduleModelDiscovery();
  notifyListeners();
}

void AiConnectionDialogController::changeProvider(AiNoteProvider provider) {
  if (provider == provider_) return;
  cancelDiscoveryTimer();
  ++discovery_revision_;
  api_keys_by_provider_[provider_] = api_key_;
  model_ids_by_provider_[provider_] = model_;
  endpoints_by_provider_[provider_] = endpoint_;
  clear_api_key_by_provider_[provider_] = clear_api_key_;
  provider_ = provider;
  loading_models_ = false;
  available_models_.clear();
  model_error_.reset();
  api_key_error_.reset();
  model_ = remembered(model_ids_by_provider_, provider, std::string());
  api_key_ = remembered(api_keys_by_provider_, provider, std::string());
  endpoint_ = remembered(endpoints_by_provider_, provider, std::string());
  show_api_key_ = false;
  clear_api_key_ = remembered(clear_api_key_by_provider_, provider, false);
  if (provider == AiNoteProvider::codexSubscription) {
    detach(discoverModels());
  } else {
    scheduleModelDiscovery();
  }
  notifyListeners();
}

template <class Map, class Value>
Value AiConnectionDialogController::remembered(const Map& map, AiNoteProvider provider, Value fallback) {
  const auto found = map.find(provider);
  return found == map.end() ? fallback : found->second;
}

void AiConnectionDialogController::setMakeDefault(bool value) {
  make_default_ = value;
  notifyListeners();
}

void AiConnectionDialogController::toggleShowApiKey() {
  if (clear_api_key_) return;
  show_api_key_ = !show_api_key_;
  notifyListeners();
}

void AiConnectionDialogController::toggleClearApiKey() {
  if (!showsClearApiKey()) return;
  clear_api_key_ = !clear_api_key_;
  api_key_ = clear_api_key_ ? std::string() : inputs_.savedApiKey.value_or("");
  api_keys_by_provider_[provider_] = api_key_;
  show_api_key_ = false;
  notifyListeners();
}

bool AiConnectionDialogController::providerRequiresKey() const {
  return provider_ == AiNoteProvider::openAi || provider_ == AiNoteProvider::anthropic;
}

bool AiConnectionDialogController::providerChanged() const {
  return inputs_.connection && inputs_.connection->provider != provider_;
}

bool AiConnectionDialogController::showsEndpoint() const {
  return provider_ == AiNoteProvider::openAi || provider_ == AiNoteProvider::openAiCompatible;
}

bool AiConnectionDialogController::showsClearApiKey() const {
  return provider_ == AiNoteProvider::openAiCompatible && hasSavedApiKey() && !providerChanged();
}

bool AiConnectionDialogController::mustEnterApiKey() const {
  if (!providerRequiresKey()) return false;
  if (hasSavedApiKey() && !providerChanged()) return clear_api_key_;
  return true;
}

std::string AiConnectionDialogController::endpointLabel() const {
  return endpointRequired() ? "API base URL" : "API endpoint override (optional)";
}

std::string AiConnectionDialogController::endpointHelp() const {
  return endpointRequired()
             ? "Enter the provider base URL, usually ending in /v1. Use HTTPS or HTTP on a literal loopback IP. Do not "
               "include /responses or /chat/completions."
             : "Leave blank to use the provider default. Overrides must use HTTPS or HTTP on a literal loopback IP and "
               "must be a base URL, not a request route.";
}

std::string AiConnectionDialogController::apiKeyHelp() const {
  return providerRequiresKey()
             ? "Required for this provider. Stored securely for this local profile; it is never shown unless you "
               "choose to reveal it."
             : "Optional for this provider. If provided, the key is stored securely for this local profile.";
}

std::optional<std::string> AiConnectionDialogController::apiKeyNote() const {
  if (clear_api_key_) return "Key will be deleted when you save.";
  if (providerChanged()) return "Enter a key for the selected provider.";
  return std::nullopt;
}

std::string AiConnectionDialogController::modelOptionsTooltip() const {
  return available_models_.empty() ? "Load available models" : "Show available models";
}

std::vector<AiNoteAvailableModel> AiConnectionDialogController::modelOptions() const {
  const std::string query = toLowerUnicode(trimmedAiNoteText(model_));
  std::vector<AiNoteAvailableModel> options;
  for (const AiNoteAvailableModel& model : available_models_) {
    if (options.size() == kMaxModelOptions) break;
    const bool matches = query.empty() || toLowerUnicode(model.id).find(query) != std::string::npos ||
                         (model.displayName && toLowerUnicode(*model.displayName).find(query) != std::string::npos);
    if (matches) options.push_back(model);
  }
  return options;
}

void AiConnectionDialogController::selectModel(const AiNoteAvailableModel& model) {
  setModel(model.id);
  model_error_.reset();
  notifyListeners();
}

void AiConnectionDialogController::onModelFieldFocusChanged(bool focused) {
  if (!focused || provider_ == AiNoteProvider::openAiCompatible || !available_models_.empty() || loading_models_) {
    return;
  }
  cancelDiscoveryTimer();
  detach(discoverModels());
}

void AiConnectionDialogController::pressModelOptions() {
  if (available_models_.empty()) {
    detach(discoverModels());
  } else if (notifyAutocomplete) {
    notifyAutocomplete();
  }
}

void AiConnectionDialogController::scheduleModelDiscovery() {
  cancelDiscoveryTimer();
  const int revision = ++discovery_revision_;
  if (providerRequiresKey() && blank(api_key_)) return;
  if (provider_ == AiNoteProvider::openAiCompatible) return;
  const int timer = timer_generation_;
  std::shared_ptr<bool> open = open_;
  auto fire = [](AiConnectionDialogController* self, std::shared_ptr<bool> open, int timer, int revision,
                 Duration delay) -> Task<void> {
    co_await sleepFor(delay);
    if (!*open || self->timer_generation_ != timer) co_return;
    co_await self->discoverModels(revision);
  };
  detach(fire(this, open, timer, revision, discovery_delay_));
}

std::optional<std::string> AiConnectionDialogController::endpointValue() const {
  if (!showsEndpoint()) return std::nullopt;
  std::string trimmed = trimmedAiNoteText(endpoint_);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> AiConnectionDialogController::endpointFor(AiNoteProvider provider) const {
  return provider == AiNoteProvider::openAi ? endpointValue() : std::nullopt;
}

Task<void> AiConnectionDialogController::discoverModels(std::optional<int> revision) {
  if (loading_models_ || provider_ == AiNoteProvider::openAiCompatible) co_return;
  if (revision && *revision != discovery_revision_) co_return;
  const int current = revision ? *revision : ++discovery_revision_;
  const AiNoteProvider provider = provider_;
  const std::string key = trimmedAiNoteText(api_key_);
  const std::optional<std::string> endpoint = endpointFor(provider);
  if ((provider == AiNoteProvider::openAi || provider == AiNoteProvider::anthropic) && key.empty()) {
    api_key_error_ = "An API key is required to load " + aiNoteProviderName(provider) + " models.";
    notifyListeners();
    co_return;
  }
  loading_models_ = true;
  model_error_.reset();
  api_key_error_.reset();
  notifyListeners();

  std::shared_ptr<bool> open = open_;
  std::vector<AiNoteAvailableModel> models;
  std::exception_ptr failure;
  try {
    if (provider == AiNoteProvider::codexSubscription) {
      models = co_await inputs_.loadCodexModels();
    } else {
      models = co_await inputs_.modelDiscoveryService->listModels(key, endpoint, provider);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*open) co_return;
  const bool counts = current == discovery_revision_ && provider == provider_ &&
                      key == trimmedAiNoteText(api_key_) && endpoint == endpointFor(provider_);
  if (counts) {
    if (!failure) {
      available_models_ = std::move(models);
      if (available_models_.empty()) {
        model_error_ = "No models were returned. Enter a model ID manually.";
      } else {
        model_error_.reset();
      }
      if (modelFieldHasFocus && modelFieldHasFocus() && notifyAutocomplete) notifyAutocomplete();
    } else {
      available_models_.clear();
      try {
        std::rethrow_exception(failure);
      } catch (const AiNoteModelDiscoveryException& discovery) {
        if (discovery.failure() == AiNoteModelDiscoveryFailure::missingCredentials) {
          api_key_error_ = discovery.safeMessage();
        } else {
          model_error_ = discovery.safeMessage();
        }
      } catch (...) {
        model_error_ = safeCodexModelError(std::current_exception());
      }
    }
  }
  if (current == discovery_revision_) loading_models_ = false;
  notifyListeners();
}

std::string AiConnectionDialogController::safeCodexModelError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AiNoteGenerationException& failure) {
    switch (failure.kind()) {
      case Kind::authentication:
      case Kind::signInRequired: return "Sign in to Codex before loading subscription models.";
      case Kind::network: return "Could not reach Codex. Try again or enter a model ID manually.";
      case Kind::runtimeUnavailable: return "Codex is unavailable. Enter a model ID manually.";
      default: break;
    }
  } catch (...) {
  }
  return "Codex could not list models. Enter a model ID manually.";
}

AiConnectionFieldErrors AiConnectionDialogController::validate() const {
  AiConnectionFieldErrors errors;
  if (blank(name_)) errors.name = "Enter a name.";
  if (blank(model_)) errors.model = "Enter a model ID.";
  if (showsEndpoint()) {
    const std::string endpoint = trimmedAiNoteText(endpoint_);
    if (!endpoint.empty()) {
      if (!isValidAiNoteEndpoint(endpoint)) {
        errors.endpoint = "Use HTTPS, or HTTP with a literal loopback IP address.";
      } else if (isAiNoteOpenAiRequestRoute(endpoint)) {
        errors.endpoint = "Enter the API base URL without /responses or /chat/completions.";
      }
    } else if (endpointRequired()) {
      errors.endpoint = "Enter an endpoint for this provider.";
    }
  }
  if (mustEnterApiKey() && blank(api_key_)) errors.apiKey = "Enter an API key for this provider.";
  return errors;
}

std::optional<AiNoteConnectionDraft> AiConnectionDialogController::submit() {
  errors_ = validate();
  notifyListeners();
  if (errors_.any()) return std::nullopt;
  AiNoteNamedConnection candidate;
  candidate.id = inputs_.connection ? inputs_.connection->id : "new-connection";
  candidate.name = trimmedAiNoteText(name_);
  candidate.provider = provider_;
  candidate.defaultModelId = trimmedAiNoteText(model_);
  candidate.endpoint = endpointValue();
  try {
    candidate.validate();
  } catch (const AiNoteSettingsFormatError&) {
    return std::nullopt;
  }
  AiNoteConnectionDraft draft;
  draft.name = candidate.name;
  draft.provider = provider_;
  draft.modelId = candidate.defaultModelId;
  draft.endpoint = candidate.endpoint;
  if (providerChanged() || !inputs_.savedApiKey || api_key_ != *inputs_.savedApiKey) draft.apiKey = api_key_;
  draft.clearApiKey = clear_api_key_;
  draft.makeDefault = make_default_;
  draft.clearDefault = inputs_.isDefault && !make_default_;
  return draft;
}

}  // namespace qv::ai
