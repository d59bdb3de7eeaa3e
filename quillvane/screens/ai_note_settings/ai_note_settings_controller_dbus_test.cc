// The AI note settings page's state over a real preference snapshot and the
// real keyring: connections with their keys and the default, the writes that
// keep or replace unsaved instructions, the model test's outcomes and the
// Codex sign-in through the Codex stand-in and the desktop's https handler.
#include "quillvane/screens/ai_note_settings/ai_note_settings_controller.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "base/async/combinators.h"
#include "base/async/run.h"
#include "base/async/sleep.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "quillvane/utils/text_pattern.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using Kind = AiNoteGenerationFailureKind;
using Fill = std::function<std::optional<AiNoteConnectionDraft>(AiConnectionDialogController&)>;

nlohmann::ordered_json signedInLater() {
  test::SignInDesktop::instance().reset();
  return {{"browser_file", test::SignInDesktop::instance().opened()}};
}

class AiNoteSettingsPage : public ::testing::Test {
 protected:
  AiNoteSettingsPage() { page_ = makePage(); }
  ~AiNoteSettingsPage() override { page_->detachView(); }

  std::shared_ptr<AiNoteSettingsController> makePage() {
    AiNoteSettingsController::Options options;
    options.repository = world_.repository(world_.profile);
    options.profileId = world_.profile;
    options.profileStillAttached = [attached = attached_] { return *attached; };
    options.codex = codex_.service.get();
    options.createGenerationAdapter = [adapter = adapter_] { return adapter; };
    options.createModelDiscoveryService = [] {
      return std::make_shared<AiNoteModelDiscoveryService>(
          std::make_shared<HttpClient>(), ApiProviderDefaults{"https://127.0.0.1:9/v1", "https://127.0.0.1:9"});
    };
    options.openUrl = test::SignInDesktop::instance().openUrl();
    options.testSilence = 300ms;
    auto page = std::make_shared<AiNoteSettingsController>(options);
    AiNoteSettingsController::Hooks hooks;
    hooks.confirm = [this](AiNoteConfirmation question) -> Task<bool> {
      questions_.push_back(question);
      bool answer = true;
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      co_return answer;
    };
    hooks.editConnection =
        [this](std::shared_ptr<AiConnectionDialogController> dialog) -> Task<std::optional<AiNoteConnectionDraft>> {
      dialogs_.push_back(dialog);
      std::optional<AiNoteConnectionDraft> draft = fill_ ? fill_(*dialog) : std::nullopt;
      co_return draft;
    };
    page->attach(hooks);
    return page;
  }

  // Adds a connection through the dialog as a person fills it in.
  std::string add(const std::string& name, AiNoteProvider provider, const std::string& model,
                  std::optional<std::string> key = {}, std::optional<std::string> endpoint = {}) {
    fill_ = [&](AiConnectionDialogController& dialog) {
      dialog.setName(name);
      dialog.changeProvider(provider);
      dialog.setModel(model);
      if (endpoint) dialog.setEndpoint(*endpoint);
      if (key) dialog.setApiKey(*key);
      return dialog.submit();
    };
    runTask(page_->editConnection(std::nullopt));
    fill_ = {};
    EXPECT_FALSE(page_->saveError()) << name;
    return page_->settings()->connections().back().id;
  }
  const AiNoteNamedConnection& connection(const std::string& id) { return *page_->settings()->connectionById(id); }

  test::AiNoteSettingsWorld world_;
  test::ServiceWorld codex_{signedInLater()};
  std::shared_ptr<qv::test::ScriptedAiNoteAdapter> adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  std::shared_ptr<bool> attached_ = std::make_shared<bool>(true);
  std::shared_ptr<AiNoteSettingsController> page_;
  std::vector<AiNoteConfirmation> questions_;
  std::deque<bool> answers_;
  std::vector<std::shared_ptr<AiConnectionDialogController>> dialogs_;
  Fill fill_;
};

TEST_F(AiNoteSettingsPage, TheFirstConnectionIsOfferedAsDefaultAndItsKeyGoesToTheKeyring) {
  runTask(page_->load());
  ASSERT_TRUE(page_->settings());
  EXPECT_EQ(page_->defaultLine(), "No default connection");
  const std::string id = add("Work", AiNoteProvider::openAi, "gpt-a", "sk-first-key");
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0]->title(), "Add connection");
  EXPECT_TRUE(dialogs_[0]->makeDefault()) << "ticked while no connection is the default";
  EXPECT_TRUE(TextPattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").matches(id)) << id;
  EXPECT_EQ(page_->defaultLine(), "Default: Work \u00b7 gpt-a");
  EXPECT_EQ(page_->keyStatus(connection(id)), "API key saved");
  EXPECT_EQ(world_.storedKey(id), "sk-first-key");
  EXPECT_EQ(world_.storedDocument()->find("sk-first-key"), std::string::npos) << "keys stay out of the document";
  EXPECT_EQ(dialogs_[0]->apiKey(), "") << "the closed dialog holds no key";

  // Editing offers the saved key; a cancelled dialog changes nothing.
  std::optional<std::string> offered;
  fill_ = [&](AiConnectionDialogController& dialog) -> std::optional<AiNoteConnectionDraft> {
    offered = dialog.apiKey();
    EXPECT_EQ(dialog.title(), "Edit connection");
    EXPECT_TRUE(dialog.makeDefault());
    return std::nullopt;
  };
  const AiNoteSettings before = *page_->settings();
  runTask(page_->editConnection(connection(id)));
  EXPECT_EQ(offered, "sk-first-key");
  EXPECT_EQ(*page_->settings(), before);

  // A second connection is not offered as the default.
  const std::string second = add("Local", AiNoteProvider::openAiCompatible, "llama", std::nullopt,
                                 "http://127.0.0.1:8080/v1");
  EXPECT_FALSE(dialogs_.back()->makeDefault());
  EXPECT_EQ(page_->keyStatus(connection(second)), "API key optional");
  EXPECT_FALSE(page_->isDefault(connection(second)));
}

TEST_F(AiNoteSettingsPage, RemovingTheDefaultLeavesNoDefault) {
  runTask(page_->load());
  const std::string first = add("Work", AiNoteProvider::anthropic, "claude", "ak-1");
  const std::string second = add("Other", AiNoteProvider::openAi, "gpt", "sk-2");
  answers_ = {false};
  runTask(page_->removeConnection(connection(first)));
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].title, "Remove connection?");
  EXPECT_EQ(questions_[0].text, "Remove Work and its saved API key from this profile?");
  EXPECT_EQ(questions_[0].confirmLabel, "Remove");
  EXPECT_EQ(page_->settings()->connections().size(), 2u) << "cancelled";

  runTask(page_->removeConnection(connection(first)));
  ASSERT_EQ(page_->settings()->connections().size(), 1u);
  EXPECT_EQ(page_->defaultLine(), "No default connection");
  EXPECT_FALSE(page_->isDefault(connection(second))) << "no other connection becomes the default";
  EXPECT_EQ(world_.storedKey(first), std::nullopt);
  EXPECT_EQ(world_.storedKey(second), "sk-2");

  runTask(page_->setDefaultConnection(second));
  EXPECT_EQ(page_->defaultLine(), "Default: Other \u00b7 gpt");
}

TEST_F(AiNoteSettingsPage, WritesKeepUnsavedInstructionsUntilTheyAreSavedOrRestored) {
  runTask(page_->load());
  int replaced = 0;
  page_->instructionsReplaced = [&] { ++replaced; };
  EXPECT_EQ(page_->instructions(), kDefaultAiNoteWritingInstructions);
  page_->setInstructions("Typed, not saved.");
  runTask(page_->chooseNoteStyle(AiNoteStyle::activitySummary));
  runTask(page_->saveIncludeScreenshots(true));
  add("Work", AiNoteProvider::codexSubscription, "gpt-codex");
  EXPECT_EQ(page_->instructions(), "Typed, not saved.");
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(page_->settings()->noteStyle(), AiNoteStyle::activitySummary);
  EXPECT_TRUE(page_->settings()->includeScreenshots());
  EXPECT_EQ(page_->settings()->writingInstructions(), kDefaultAiNoteWritingInstructions);

  runTask(page_->saveInstructions());
  EXPECT_EQ(page_->settings()->writingInstructions(), "Typed, not saved.");
  page_->setInstructions("Something else");
  runTask(page_->restoreDefaultInstructions());
  EXPECT_EQ(page_->instructions(), kDefaultAiNoteWritingInstructions);
  EXPECT_EQ(replaced, 2);
  page_->setInstructions("");
  runTask(page_->saveInstructions());
  EXPECT_EQ(page_->settings()->writingInstructions(), "") << "empty instructions are saved as typed";

  // A fresh page reads what was stored.
  auto reopened = makePage();
  runTask(reopened->load());
  EXPECT_EQ(reopened->instructions(), "");
  EXPECT_EQ(reopened->settings()->noteStyle(), AiNoteStyle::activitySummary);
  reopened->detachView();
}

TEST_F(AiNoteSettingsPage, TheModelTestReportsEachOutcome) {
  runTask(page_->load());
  const std::string id = add("Work", AiNoteProvider::openAi, "gpt-a", "sk-test");
  struct Row {
    const char* what;
    std::vector<std::string> deltas;
    std::optional<Kind> failure;
    bool silent;
    std::string status;
  };
  const Row rows[] = {
      {"answered", {" ", "OK"}, std::nullopt, false, kAiNoteTestResponded},
      {"blank deltas only", {"", "  ", "\n"}, std::nullopt, false, kAiNoteTestNoText},
      {"authentication", {}, Kind::authentication, false, aiNoteGenerationFailureMessage(Kind::authentication)},
      {"quota", {}, Kind::quota, false, aiNoteGenerationFailureMessage(Kind::quota)},
      {"silent", {"late"}, std::nullopt, true, kAiNoteTestSilent},
  };
  for (const Row& row : rows) {
    adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
    page_->detachView();
    page_ = makePage();
    runTask(page_->load());
    adapter_->answerWith(row.deltas);
    if (row.failure) adapter_->failWith(*row.failure);
    std::optional<Completer<void>> gate;
    if (row.silent) gate = adapter_->holdBefore(0);
    runTask(page_->testConnection(connection(id)));
    EXPECT_EQ(page_->testStatus(id), row.status) << row.what;
    EXPECT_FALSE(page_->busy()) << row.what;
    ASSERT_EQ(adapter_->sent().size(), 1u) << row.what;
    const auto& sent = adapter_->sent()[0];
    EXPECT_EQ(sent.request.baseInstructions(), "This is a connection check. Return only OK.");
    EXPECT_EQ(sent.request.text(), "Reply with OK.");
    EXPECT_EQ(sent.connection.apiKey, "sk-test");
    EXPECT_EQ(sent.connection.model, "gpt-a");
    if (gate) gate->complete();
  }
  const AiNoteConfirmation& asked = questions_.back();
  EXPECT_EQ(asked.title, "Test this model?");
  EXPECT_EQ(asked.text, "Send a short request to Work using gpt-a? Your provider may charge for it.");
  EXPECT_EQ(asked.confirmLabel, "Send test request");
  EXPECT_EQ(asked.confirmKey, "ai-note-confirm-model-test");

  // Declined: nothing is sent and the last result stays.
  answers_ = {false};
  runTask(page_->testConnection(connection(id)));
  EXPECT_EQ(adapter_->sent().size(), 1u);
  EXPECT_EQ(page_->testStatus(id), kAiNoteTestSilent);
}

TEST_F(AiNoteSettingsPage, ARunningTestDisablesEveryActionAndAWriteClearsResults) {
  runTask(page_->load());
  const std::string id = add("Work", AiNoteProvider::openAi, "gpt-a", "sk-test");
  adapter_->answerWith({"OK"});
  Completer<void> gate = adapter_->holdBefore(0);
  auto probe = [&]() -> Task<void> {
    while (!page_->testingConnectionId()) co_await sleepFor(5ms);
    EXPECT_TRUE(page_->busy());
    co_await page_->saveIncludeScreenshots(true);
    co_await page_->connectCodex();
    co_await page_->setDefaultConnection("missing");
    EXPECT_FALSE(page_->settings()->includeScreenshots()) << "refused while busy";
    gate.complete();
  };
  auto whileTesting = [&]() -> Task<void> {
    std::vector<Task<void>> both;
    both.push_back(page_->testConnection(connection(id)));
    both.push_back(probe());
    co_await whenAll(std::move(both));
  };
  runTask(whileTesting());
  EXPECT_FALSE(test::SignInDesktop::instance().wasOpened()) << "no sign-in while a test runs";
  EXPECT_EQ(page_->testStatus(id), kAiNoteTestResponded);
  runTask(page_->saveIncludeScreenshots(true));
  EXPECT_EQ(page_->testStatus(id), std::nullopt) << "a write clears the test results";
}

TEST_F(AiNoteSettingsPage, CodexSignInShowsItsStateAndClearsOnlyCodexResults) {
  EXPECT_EQ(page_->codexStatusLine(), "Sign-in status unavailable");
  runTask(page_->load());
  EXPECT_EQ(page_->codexStatusLine(), "Not signed in");
  const std::string codexId = add("Subscription", AiNoteProvider::codexSubscription, "gpt-codex");
  const std::string apiId = add("Work", AiNoteProvider::openAi, "gpt-a", "sk-1");
  EXPECT_EQ(page_->keyStatus(connection(codexId)), "Not signed in");
  adapter_->answerWith({"OK"});
  runTask(page_->testConnection(connection(codexId)));
  runTask(page_->testConnection(connection(apiId)));
  ASSERT_TRUE(page_->testStatus(codexId));

  runTask(page_->connectCodex());
  EXPECT_FALSE(page_->codexError());
  EXPECT_EQ(test::SignInDesktop::instance().openedUrl(), "https://auth.openai.com/oauth/authorize?state=s");
  EXPECT_EQ(page_->codexStatusLine(), "Signed in for this profile");
  EXPECT_EQ(page_->keyStatus(connection(codexId)), "Signed in");
  EXPECT_EQ(page_->testStatus(codexId), std::nullopt);
  EXPECT_EQ(page_->testStatus(apiId), kAiNoteTestResponded);

  runTask(page_->signOutCodex());
  EXPECT_EQ(page_->codexStatusLine(), "Not signed in");
  EXPECT_FALSE(page_->codexBusy());
}

TEST_F(AiNoteSettingsPage, AFailedCodexCheckKeepsTheLastKnownState) {
  runTask(page_->load());
  ASSERT_EQ(page_->codexConnected(), false);
  runTask(codex_.service->closeProfile(world_.profile));
  std::filesystem::remove(codex_.fake.executable());
  EXPECT_FALSE(runTask(page_->refreshCodexStatus()));
  EXPECT_EQ(page_->codexError(), kAiNoteCodexCheckFailed);
  EXPECT_EQ(page_->codexConnected(), false);
  EXPECT_EQ(page_->codexStatusLine(), "Not signed in");
}

TEST_F(AiNoteSettingsPage, AChangedProfileOrAnUnreadableDocumentIsShownNotWritten) {
  *attached_ = false;
  runTask(page_->load());
  EXPECT_EQ(page_->loadError(), kAiNoteProfileChanged);
  EXPECT_FALSE(page_->settings());

  *attached_ = true;
  auto page = makePage();
  runTask(page->load());
  *attached_ = false;
  runTask(page->saveIncludeScreenshots(true));
  EXPECT_EQ(page->saveError(), kAiNoteProfileChanged);
  *attached_ = true;
  EXPECT_FALSE(runTask(world_.repository(world_.profile)->load()).includeScreenshots());
  page->detachView();

  world_.storeDocument("[]");
  auto unreadable = makePage();
  runTask(unreadable->load());
  EXPECT_EQ(unreadable->loadError(), "Could not load AI note settings.");
  unreadable->detachView();
}

}  // namespace
}  // namespace qv::ai
