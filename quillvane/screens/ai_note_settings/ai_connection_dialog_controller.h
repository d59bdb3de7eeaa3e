// The connection dialog apart from its widgets: the fields of one named AI
// connection, the texts each provider remembers while another is chosen,
// the model listing (delayed while a key or endpoint is typed, dropped when
// its inputs changed meanwhile) and the validation that decides whether the
// dialog closes with a draft. It writes nothing: the page stores the draft.
// Closing wipes every API key text it holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/ai/ai_note_model_discovery.h"
#include "quillvane/services/ai/ai_note_settings.h"

namespace qv::ai {

// What the dialog closes with.
struct AiNoteConnectionDraft {
  std::string name;
  AiNoteProvider provider = AiNoteProvider::openAi;
  std::string modelId;
  std::optional<std::string> endpoint;
  // None: the stored key stays as it is.
  std::optional<std::string> apiKey;
  bool clearApiKey = false;
  bool makeDefault = false;
  bool clearDefault = false;
};

// The messages under the fields after "Save connection".
struct AiConnectionFieldErrors {
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> endpoint;
  std::optional<std::string> apiKey;
  bool any() const { return name || model || endpoint || apiKey; }
};

// "OpenAI", "Anthropic", "OpenAI-compatible", "Codex subscription".
std::string aiNoteProviderName(AiNoteProvider provider);

class AiConnectionDialogController : public ChangeNotifier {
 public:
  using CodexModelLoader = std::function<Task<std::vector<AiNoteAvailableModel>>()>;
  struct Inputs {
    std::optional<AiNoteNamedConnection> connection;
    std::optional<std::string> savedApiKey;
    bool isDefault = false;
    std::shared_ptr<AiNoteModelDiscoveryService> modelDiscoveryService;
    CodexModelLoader loadCodexModels;
  };
  static constexpr std::size_t kMaxModelOptions = 50;
  static constexpr Duration kDiscoveryDelay = std::chrono::milliseconds(450);

  explicit AiConnectionDialogController(Inputs inputs, Duration discoveryDelay = kDiscoveryDelay);
  ~AiConnectionDialogController() override;

  std::string title() const { return inputs_.connection ? "Edit connection" : "Add connection"; }
  bool isOpen() const { return *open_; }
  // The dialog was first shown: a Codex subscription connection lists its models.
  void shown();
  // The dialog closed (saved or not): key texts are wiped, late listings dropped.
  void close();

  // The view asks these for the model field's focus and to reopen the suggestions.
  std::function<bool()> modelFieldHasFocus;
  std::function<void()> notifyAutocomplete;

  const std::string& name() const { return name_; }
  void setName(std::string text) { name_ = std::move(text); }
  const std::string& model() const { return model_; }
  void setModel(std::string text);
  const std::string& endpoint() const { return endpoint_; }
  void setEndpoint(std::string text);
  const std::string& apiKey() const { return api_key_; }
  void setApiKey(std::string text);
  AiNoteProvider provider() const { return provider_; }
  void changeProvider(AiNoteProvider provider);
  bool makeDefault() const { return make_default_; }
  void setMakeDefault(bool value);
  bool showApiKey() const { return show_api_key_; }
  void toggleShowApiKey();
  bool clearApiKey() const { return clear_api_key_; }
  void toggleClearApiKey();

  bool hasSavedApiKey() const { return inputs_.savedApiKey && !inputs_.savedApiKey->empty(); }
  bool providerRequiresKey() const;
  bool providerChanged() const;
  bool endpointRequired() const { return provider_ == AiNoteProvider::openAiCompatible; }
  bool showsEndpoint() const;
  bool showsApiKey() const { return provider_ != AiNoteProvider::codexSubscription; }
  bool showsClearApiKey() const;
  bool mustEnterApiKey() const;
  bool keyAndEndpointReadOnly() const { return loading_models_; }

  std::string endpointLabel() const;
  std::string endpointHelp() const;
  std::string apiKeyHelp() const;
  // The line under the key field, when there is one.
  std::optional<std::string> apiKeyNote() const;
  std::string modelOptionsTooltip() const;

  bool loadingModels() const { return loading_models_; }
  const std::optional<std::string>& modelError() const { return model_error_; }
  const std::optional<std::string>& apiKeyError() const { return api_key_error_; }
  const std::vector<AiNoteAvailableModel>& availableModels() const { return available_models_; }
  // The suggestions for the model field's text, at most kMaxModelOptions.
  std::vector<AiNoteAvailableModel> modelOptions() const;
  void selectModel(const AiNoteAvailableModel& model);
  void onModelFieldFocusChanged(bool focused);
  // The model list button (after the view focused the field).
  void pressModelOptions();
  Task<void> discoverModels(std::optional<int> revision = std::nullopt);

  const AiConnectionFieldErrors& fieldErrors() const { return errors_; }
  AiConnectionFieldErrors validate() const;
  // "Save connection": the draft to close with, or none when the form stays open.
  std::optional<AiNoteConnectionDraft> submit();

  std::optional<std::string> endpointValue() const;

 private:
  void scheduleModelDiscovery();
  void cancelDiscoveryTimer() { ++timer_generation_; }
  std::optional<std::string> endpointFor(AiNoteProvider provider) const;
  static std::string safeCodexModelError(std::exception_ptr error);
  template <class Map, class Value>
  static Value remembered(const Map& map, AiNoteProvider provider, Value fallback);

  Inputs inputs_;
  Duration discovery_delay_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);

  std::string name_;
  std::string model_;
  std::string endpoint_;
  std::string api_key_;
  AiNoteProvider provider_ = AiNoteProvider::openAi;
  bool make_default_ = false;
  std::map<AiNoteProvider, std::string> model_ids_by_provider_;
  std::map<AiNoteProvider, std::string> endpoints_by_provider_;
  std::map<AiNoteProvider, std::string> api_keys_by_provider_;
  std::map<AiNoteProvider, bool> clear_api_key_by_provider_;
  bool clear_api_key_ = false;
  bool show_api_key_ = false;
  bool loading_models_ = false;
  std::optional<std::string> model_error_;
  std::optional<std::string> api_key_error_;
  std::vector<AiNoteAvailableModel> available_models_;
  int timer_generation_ = 0;
  int discovery_revision_ = 0;
  AiConnectionFieldErrors errors_;
};

}  // namespace qv::ai
