// The connection dialog's form against loopback model lists: the texts each
// provider keeps while another is chosen, when models are listed and when a
// listing is dropped, the suggestions, the validation and the draft.
#include "quillvane/screens/ai_note_settings/ai_connection_dialog_controller.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/async/run.h"
#include "base/async/sleep.h"
#include "testing/fakes/fake_model_provider.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using test::FakeModelProvider;
using Answer = FakeModelProvider::ModelsAnswer;
using Kind = AiNoteGenerationFailureKind;

// Runs the loop until `done` holds (at most 10 s).
void waitUntil(const std::function<bool()>& done) {
  auto wait = [&]() -> Task<void> {
    for (int i = 0; i < 1000 && !done(); ++i) co_await sleepFor(10ms);
  };
  runTask(wait());
  ASSERT_TRUE(done());
}

AiConnectionDialogController::Inputs inputsOf(std::optional<AiNoteNamedConnection> connection,
                                              std::optional<std::string> savedKey, bool isDefault) {
  AiConnectionDialogController::Inputs inputs;
  inputs.connection = std::move(connection);
  inputs.savedApiKey = std::move(savedKey);
  inputs.isDefault = isDefault;
  return inputs;
}

// Lets timers and replies that are due run for a while.
void runFor(Duration span) { runTask(sleepFor(span)); }

class AiConnectionDialog : public ::testing::Test {
 protected:
  AiConnectionDialog() {
    openAi_.onModels([](const FakeModelProvider::ModelsRequest&) {
      return Answer{200, FakeModelProvider::openAiModels({"gpt-a", "gpt-b"})};
    });
  }
  std::shared_ptr<AiConnectionDialogController> dialog(AiConnectionDialogController::Inputs inputs = {}) {
    inputs.modelDiscoveryService = discovery_;
    if (!inputs.loadCodexModels) {
      inputs.loadCodexModels = [this]() -> Task<std::vector<AiNoteAvailableModel>> {
        ++codexListings_;
        co_return std::vector<AiNoteAvailableModel>{{"gpt-codex", "Codex model"}};
      };
    }
    return std::make_shared<AiConnectionDialogController>(std::move(inputs), 60ms);
  }
  static AiNoteNamedConnection connection(AiNoteProvider provider, std::optional<std::string> endpoint = {}) {
    return {"c-1", "Work", provider, "model-1", std::move(endpoint)};
  }

  FakeModelProvider openAi_{FakeModelProvider::Protocol::openAi};
  FakeModelProvider anthropic_{FakeModelProvider::Protocol::anthropic};
  std::shared_ptr<AiNoteModelDiscoveryService> discovery_ = std::make_shared<AiNoteModelDiscoveryService>(
      std::make_shared<HttpClient>(), ApiProviderDefaults{openAi_.rootUrl() + "/v1", anthropic_.rootUrl()});
  int codexListings_ = 0;
};

TEST_F(AiConnectionDialog, EachProviderGetsBackItsOwnTexts) {
  auto form = dialog();
  EXPECT_EQ(form->title(), "Add connection");
  EXPECT_EQ(form->provider(), AiNoteProvider::openAi);
  form->setApiKey("sk-openai");
  form->setModel("gpt-a");
  form->setEndpoint(openAi_.rootUrl() + "/v1");
  form->changeProvider(AiNoteProvider::anthropic);
  EXPECT_EQ(form->apiKey(), "") << "Anthropic starts empty";
  EXPECT_EQ(form->model(), "");
  EXPECT_FALSE(form->showsEndpoint());
  form->setApiKey("ak-anthropic");
  form->setModel("claude-x");
  form->changeProvider(AiNoteProvider::openAi);
  EXPECT_EQ(form->apiKey(), "sk-openai");
  EXPECT_EQ(form->model(), "gpt-a");
  EXPECT_EQ(form->endpoint(), openAi_.rootUrl() + "/v1");
  form->changeProvider(AiNoteProvider::anthropic);
  EXPECT_EQ(form->apiKey(), "ak-anthropic");
  EXPECT_EQ(form->model(), "claude-x");
  EXPECT_FALSE(form->showApiKey());
}

TEST_F(AiConnectionDialog, TypingAKeyListsOnceAfterTheLastChange) {
  auto form = dialog();
  form->setApiKey("s");
  form->setApiKey("sk");
  form->setApiKey("sk-1");
  EXPECT_TRUE(openAi_.modelsRequests().empty()) << "nothing is listed while typing";
  waitUntil([&] { return !form->availableModels().empty(); });
  runFor(150ms);
  ASSERT_EQ(openAi_.modelsRequests().size(), 1u);
  EXPECT_EQ(openAi_.modelsRequests()[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(form->availableModels().size(), 2u);
  EXPECT_FALSE(form->modelError());
  EXPECT_EQ(form->modelOptionsTooltip(), "Show available models");
}

TEST_F(AiConnectionDialog, OpenAiCompatibleNeverAsksForModels) {
  auto form = dialog();
  form->changeProvider(AiNoteProvider::openAiCompatible);
  form->setEndpoint(openAi_.rootUrl() + "/v1");
  form->setApiKey("key");
  form->onModelFieldFocusChanged(true);
  form->pressModelOptions();
  runTask(form->discoverModels());
  runFor(200ms);
  EXPECT_TRUE(openAi_.modelsRequests().empty());
  EXPECT_FALSE(form->loadingModels());
  EXPECT_TRUE(form->availableModels().empty());
}

TEST_F(AiConnectionDialog, AListingWhoseKeyChangedMeanwhileIsDropped) {
  openAi_.onModels([](const FakeModelProvider::ModelsRequest& request) {
    if (request.header("Authorization") == "Bearer old") {
      std::this_thread::sleep_for(400ms);
      return Answer{200, FakeModelProvider::openAiModels({"from-old-key"})};
    }
    return Answer{200, FakeModelProvider::openAiModels({"from-new-key"})};
  });
  auto form = dialog();
  form->setApiKey("old");
  waitUntil([&] { return form->loadingModels(); });
  form->setApiKey("new");
  waitUntil([&] { return openAi_.modelsRequests().size() == 2; });
  runFor(600ms);
  ASSERT_EQ(form->availableModels().size(), 1u);
  EXPECT_EQ(form->availableModels()[0].id, "from-new-key");
  EXPECT_FALSE(form->loadingModels());
}

TEST_F(AiConnectionDialog, ListingMessagesAreTheFixedOnes) {
  auto form = dialog();
  runTask(form->discoverModels());
  EXPECT_EQ(form->apiKeyError(), "An API key is required to load OpenAI models.");
  form->changeProvider(AiNoteProvider::anthropic);
  runTask(form->discoverModels());
  EXPECT_EQ(form->apiKeyError(), "An API key is required to load Anthropic models.");

  form->changeProvider(AiNoteProvider::openAi);
  openAi_.onModels([](const FakeModelProvider::ModelsRequest&) {
    return Answer{401, std::string(R"({"error":{"message":")") + test::kFakeProviderErrorText + R"("}})"};
  });
  form->setApiKey("sk-bad");
  waitUntil([&] { return form->modelError().has_value(); });
  EXPECT_EQ(form->modelError()->find(test::kFakeProviderErrorText), std::string::npos);
  EXPECT_EQ(form->modelError()->find("401"), std::string::npos);
  EXPECT_TRUE(form->availableModels().empty());

  openAi_.onModels([](const FakeModelProvider::ModelsRequest&) { return Answer{200, R"({"data":[]})"}; });
  form->setApiKey("sk-empty");
  waitUntil([&] { return form->modelError() == "No models were returned. Enter a model ID manually."; });
}

TEST_F(AiConnectionDialog, CodexModelsAreListedOnceWhenTheDialogOpens) {
  auto form = dialog(inputsOf(connection(AiNoteProvider::codexSubscription), std::nullopt, false));
  EXPECT_EQ(form->title(), "Edit connection");
  EXPECT_FALSE(form->showsApiKey());
  form->shown();
  waitUntil([&] { return !form->availableModels().empty(); });
  form->onModelFieldFocusChanged(true);
  runFor(150ms);
  EXPECT_EQ(codexListings_, 1);
  EXPECT_EQ(form->availableModels(), (std::vector<AiNoteAvailableModel>{{"gpt-codex", "Codex model"}}));
}

TEST_F(AiConnectionDialog, CodexListingFailuresShowTheirFixedTexts) {
  struct Row {
    Kind kind;
    const char* text;
  };
  for (const Row& row : {Row{Kind::signInRequired, "Sign in to Codex before loading subscription models."},
                         Row{Kind::authentication, "Sign in to Codex before loading subscription models."},
                         Row{Kind::network, "Could not reach Codex. Try again or enter a model ID manually."},
                         Row{Kind::runtimeUnavailable, "Codex is unavailable. Enter a model ID manually."},
                         Row{Kind::provider, "Codex could not list models. Enter a model ID manually."}}) {
    AiConnectionDialogController::Inputs inputs = inputsOf(connection(AiNoteProvider::codexSubscription), std::nullopt, false);
    inputs.loadCodexModels = [kind = row.kind]() -> Task<std::vector<AiNoteAvailableModel>> {
      throw AiNoteGenerationException(kind);
      co_return std::vector<AiNoteAvailableModel>{};
    };
    auto form = dialog(std::move(inputs));
    form->shown();
    waitUntil([&] { return form->modelError().has_value(); });
    EXPECT_EQ(form->modelError(), row.text);
    EXPECT_FALSE(form->loadingModels());
  }
}

TEST_F(AiConnectionDialog, SuggestionsKeepListingOrderAndStopAtFifty) {
  std::vector<std::string> ids;
  for (int i = 0; i < 80; ++i) ids.push_back("model-" + std::to_string(i));
  ids.push_back("other");
  openAi_.onModels([ids](const FakeModelProvider::ModelsRequest&) {
    return Answer{200, FakeModelProvider::openAiModels(ids)};
  });
  auto form = dialog();
  form->setApiKey("sk");
  waitUntil([&] { return form->availableModels().size() == ids.size(); });
  std::vector<AiNoteAvailableModel> offered = form->modelOptions();
  ASSERT_EQ(offered.size(), 50u);
  EXPECT_EQ(offered.front().id, "model-0");
  EXPECT_EQ(offered.back().id, "model-49");
  form->setModel("  MODEL-7 ");
  offered = form->modelOptions();
  ASSERT_EQ(offered.size(), 11u) << "model-7 and model-70 to 79";
  EXPECT_EQ(offered[1].id, "model-70");
  form->selectModel(offered[0]);
  EXPECT_EQ(form->model(), "model-7");
}

TEST_F(AiConnectionDialog, AnotherProviderForASavedConnectionNeedsANewKey) {
  auto form = dialog(inputsOf(connection(AiNoteProvider::openAi), std::string("sk-saved"), true));
  EXPECT_EQ(form->apiKey(), "sk-saved");
  EXPECT_FALSE(form->mustEnterApiKey());
  EXPECT_FALSE(form->apiKeyNote());
  EXPECT_FALSE(form->showsClearApiKey()) << "only OpenAI-compatible connections delete a saved key";
  form->setApiKey("");
  EXPECT_FALSE(form->validate().apiKey) << "an emptied field keeps the stored key";

  form->changeProvider(AiNoteProvider::anthropic);
  EXPECT_EQ(form->apiKeyNote(), "Enter a key for the selected provider.");
  EXPECT_TRUE(form->mustEnterApiKey());
  EXPECT_EQ(form->validate().apiKey, "Enter an API key for this provider.");
  form->changeProvider(AiNoteProvider::openAiCompatible);
  EXPECT_FALSE(form->mustEnterApiKey());
  EXPECT_FALSE(form->showsClearApiKey());
}

TEST_F(AiConnectionDialog, ASavedCompatibleKeyCanBeDeletedOnSave) {
  auto form = dialog(inputsOf(connection(AiNoteProvider::openAiCompatible, "https://models.example.invalid/v1"),
                      std::string("sk-saved"), false));
  ASSERT_TRUE(form->showsClearApiKey());
  form->toggleShowApiKey();
  EXPECT_TRUE(form->showApiKey());
  form->toggleClearApiKey();
  EXPECT_EQ(form->apiKey(), "");
  EXPECT_FALSE(form->showApiKey());
  EXPECT_EQ(form->apiKeyNote(), "Key will be deleted when you save.");
  form->toggleShowApiKey();
  EXPECT_FALSE(form->showApiKey()) << "nothing to reveal while the key goes";
  std::optional<AiNoteConnectionDraft> draft = form->submit();
  ASSERT_TRUE(draft);
  EXPECT_TRUE(draft->clearApiKey);
  form->toggleClearApiKey();
  EXPECT_EQ(form->apiKey(), "sk-saved");
  draft = form->submit();
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->apiKey) << "an unchanged key is not sent again";
  EXPECT_FALSE(draft->clearApiKey);
}

TEST_F(AiConnectionDialog, ValidationMessages) {
  struct Row {
    const char* what;
    AiNoteProvider provider;
    std::string name, model, endpoint, key;
    AiConnectionFieldErrors errors;
  };
  const std::string ok = "https://models.example.invalid/v1";
  const Row rows[] = {
      {"blank name and model", AiNoteProvider::openAi, "  ", " ", "", "sk", {"Enter a name.", "Enter a model ID.", {}, {}}},
      {"http to a name", AiNoteProvider::openAi, "n", "m", "http://models.example.invalid/v1", "sk",
       {{}, {}, "Use HTTPS, or HTTP with a literal loopback IP address.", {}}},
      {"not a URL", AiNoteProvider::openAiCompatible, "n", "m", "models", "",
       {{}, {}, "Use HTTPS, or HTTP with a literal loopback IP address.", {}}},
      {"a request route", AiNoteProvider::openAiCompatible, "n", "m", ok + "/chat/completions", "",
       {{}, {}, "Enter the API base URL without /responses or /chat/completions.", {}}},
      {"responses route", AiNoteProvider::openAi, "n", "m", ok + "/responses", "sk",
       {{}, {}, "Enter the API base URL without /responses or /chat/completions.", {}}},
      {"compatible without endpoint", AiNoteProvider::openAiCompatible, "n", "m", " ", "",
       {{}, {}, "Enter an endpoint for this provider.", {}}},
      {"openAi without key", AiNoteProvider::openAi, "n", "m", "", " ", {{}, {}, {}, "Enter an API key for this provider."}},
      {"anthropic without key", AiNoteProvider::anthropic, "n", "m", "", "", {{}, {}, {}, "Enter an API key for this provider."}},
      {"loopback http", AiNoteProvider::openAiCompatible, "n", "m", "http://127.0.0.1:9/v1", "", {}},
      {"codex needs no key", AiNoteProvider::codexSubscription, "n", "m", "", "", {}},
  };
  for (const Row& row : rows) {
    auto form = dialog();
    form->changeProvider(row.provider);
    form->setName(row.name);
    form->setModel(row.model);
    form->setEndpoint(row.endpoint);
    form->setApiKey(row.key);
    const std::optional<AiNoteConnectionDraft> draft = form->submit();
    const AiConnectionFieldErrors& errors = form->fieldErrors();
    EXPECT_EQ(errors.name, row.errors.name) << row.what;
    EXPECT_EQ(errors.model, row.errors.model) << row.what;
    EXPECT_EQ(errors.endpoint, row.errors.endpoint) << row.what;
    EXPECT_EQ(errors.apiKey, row.errors.apiKey) << row.what;
    EXPECT_EQ(draft.has_value(), !row.errors.any()) << row.what;
  }
}

TEST_F(AiConnectionDialog, TheDraftCarriesTrimmedFieldsAndTheDefaultChoice) {
  auto form = dialog(inputsOf(std::nullopt, std::nullopt, true));
  EXPECT_TRUE(form->makeDefault()) << "the first connection is offered as the default";
  form->setName("  Team  ");
  form->setModel(" gpt-a ");
  form->setEndpoint(" " + openAi_.rootUrl() + "/v1 ");
  form->setApiKey("sk-typed");
  form->setMakeDefault(false);
  std::optional<AiNoteConnectionDraft> draft = form->submit();
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->name, "Team");
  EXPECT_EQ(draft->modelId, "gpt-a");
  EXPECT_EQ(draft->endpoint, openAi_.rootUrl() + "/v1");
  EXPECT_EQ(draft->apiKey, "sk-typed");
  EXPECT_FALSE(draft->makeDefault);
  EXPECT_TRUE(draft->clearDefault);
  form->close();
  EXPECT_EQ(form->apiKey(), "") << "closing wipes the typed key";
}

}  // namespace
}  // namespace qv::ai
