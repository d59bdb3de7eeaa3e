// AI note settings over a real preference store and snapshots and the real
// keyring (the secure-storage plugin on the test session's bus).
#include "quillvane/services/ai/ai_note_settings_repository.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "quillvane/services/keys/testing/failure_text.h"
#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/profile/testing/file_size_limit.h"

namespace qv {
namespace {

using ai::AiNoteGenerationConnection;
using ai::AiNoteModelSelection;
using ai::AiNoteNamedConnection;
using ai::AiNoteProvider;
using ai::AiNoteSettingsGenerationSnapshot;
using ai::AiNoteSettingsRepository;
using ai::AiNoteStyle;
using ai::kAiNoteApiKeyPrefix;
using ai::kAiNoteSettingsKey;
using ai::kDefaultAiNoteWritingInstructions;
using ai::kLegacyAiNoteWritingInstructions;
using ai::test::Default;
using ai::test::withKey;
using keys::test::failureOf;


AiNoteNamedConnection openAi(std::string id = "work") {
  return {id, "Work OpenAI", AiNoteProvider::openAi, "gpt-test", std::nullopt};
}
AiNoteNamedConnection compatible(std::string id = "local") {
  return {id, "Local model", AiNoteProvider::openAiCompatible, "llama", "http://127.0.0.1:11434/v1"};
}

class AiNoteSettings : public ::testing::Test {
 protected:
  void attach(const std::string& profile) { world_.attach(profile); }
  std::shared_ptr<AiNoteSettingsRepository> repository(const std::string& profile) {
    return world_.repository(profile);
  }
  AiNoteSettingsRepository& repo() {
    if (!repository_) repository_ = repository(profile_);
    return *repository_;
  }
  std::optional<std::string> storedKey(const std::string& id) { return world_.storedKey(id); }
  std::optional<std::string> storedDocument() { return world_.storedDocument(); }
  void storeDocument(const std::string& text) { world_.storeDocument(text); }
  ai::test::AiNoteSettingsWorld world_;
  std::shared_ptr<qv::test::RecordingSecureStorage>& keyring_ = world_.keyring;
  const std::string profile_ = world_.profile;
  std::shared_ptr<AiNoteSettingsRepository> repository_;
};

TEST_F(AiNoteSettings, FreshProfileLoadsDefaultsAndTheFirstSaveWritesTheWholeDocument) {
  const ai::AiNoteSettings fresh = runTask(repo().load());
  EXPECT_TRUE(fresh.connections().empty());
  EXPECT_EQ(fresh.writingInstructions(), kDefaultAiNoteWritingInstructions);
  EXPECT_EQ(fresh.noteStyle(), AiNoteStyle::clientFacingTimesheet);
  EXPECT_FALSE(fresh.includeScreenshots());
  EXPECT_FALSE(storedDocument()) << "a load writes nothing";

  runTask(repo().saveConnection(compatible(), withKey(std::nullopt, Default::make)));
  EXPECT_EQ(storedDocument(),
            R"({"version":1,"connections":[{"id":"local","name":"Local model","provider":"openAiCompatible",)"
            R"("default_model_id":"llama","endpoint":"http://127.0.0.1:11434/v1"}],"default_connection_id":"local",)"
            R"("writing_instructions":")" +
                std::string(kDefaultAiNoteWritingInstructions) +
                R"(","note_style":"clientFacingTimesheet","include_screenshots":false})");
  EXPECT_FALSE(storedKey("local")) << "an optional key left out is not stored";
}

TEST_F(AiNoteSettings, StoredDocumentsAreReadLenientlyPerElement) {
  const std::string good = R"({"id":"a","name":"A","provider":"openAiCompatible","default_model_id":"m",)"
                           R"("endpoint":"https://a.example.com/v1"})";
  struct Case {
    std::string name;
    std::string document;
    std::vector<std::string> ids;
    std::optional<std::string> defaultId;
    std::string instructions = kDefaultAiNoteWritingInstructions;
    AiNoteStyle style = AiNoteStyle::clientFacingTimesheet;
    bool screenshots = false;
  };
  const std::string legacy = kLegacyAiNoteWritingInstructions;
  const std::vector<Case> cases = {
      {"legacy instructions are replaced", R"({"version":1,"writing_instructions":")" + legacy + R"("})", {}, {}},
      {"one character off the legacy text is kept",
       R"({"version":1,"writing_instructions":")" + legacy + R"(!"})", {}, {}, legacy + "!"},
      {"style in other letter case, screenshots as text",
       R"({"version":1,"note_style":"ActivitySummary","include_screenshots":"true"})", {}, {}},
      {"style and screenshots as stored", R"({"version":1,"note_style":"activitySummary","include_screenshots":true})",
       {}, {}, kDefaultAiNoteWritingInstructions, AiNoteStyle::activitySummary, true},
      {"repeated id: the first wins",
       R"({"version":1,"connections":[)" + good +
           R"(,{"id":"a","name":"Second","provider":"anthropic","default_model_id":"m","endpoint":null}]})",
       {"a"}, {}},
      {"a lower-case provider skips that element only",
       R"({"version":1,"connections":[{"id":"b","name":"B","provider":"openai","default_model_id":"m"},)" + good +
           "]}",
       {"a"}, {}},
      {"elements that are not objects or break a rule are skipped",
       R"({"version":1,"connections":[7,{"id":"c d","name":"C","provider":"openAi","default_model_id":"m"},)"
       R"({"id":"e","name":"E","provider":"anthropic","default_model_id":"m","endpoint":"https://x.example.com"},)"
       R"({"id":"f","name":"F","provider":"openAi","default_model_id":"m","endpoint":5},)" +
           good + "]}",
       {"a"}, {}},
      {"a default naming a skipped connection is none",
       R"({"version":1,"connections":[)" + good + R"(],"default_connection_id":"b"})", {"a"}, {}},
      {"a default naming a kept connection", R"({"version":1,"connections":[)" + good + R"(],"default_connection_id":"a"})",
       {"a"}, "a"},
      {"connections that are not an array", R"({"version":1,"connections":{"a":1}})", {}, {}},
  };
  for (const Case& c : cases) {
    storeDocument(c.document);
    const ai::AiNoteSettings settings = runTask(repo().load());
    std::vector<std::string> ids;
    for (const auto& connection : settings.connections()) ids.push_back(connection.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    EXPECT_EQ(settings.defaultConnectionId(), c.defaultId) << c.name;
    EXPECT_EQ(settings.writingInstructions(), c.instructions) << c.name;
    EXPECT_EQ(settings.noteStyle(), c.style) << c.name;
    EXPECT_EQ(settings.includeScreenshots(), c.screenshots) << c.name;
    EXPECT_EQ(storedDocument(), c.document) << c.name << ": a load never rewrites";
  }
}

TEST_F(AiNoteSettings, AnUnreadableDocumentFailsEveryOperationThatLoads) {
  for (const std::string document : {R"({"version":2})", "not json", "[1]", R"({"connections":[]})"}) {
    storeDocument(document);
    EXPECT_EQ(failureOf(repo().load()), "Invalid AI note settings.") << document;
    EXPECT_EQ(failureOf(repo().saveIncludeScreenshots(true)), "Invalid AI note settings.") << document;
    EXPECT_EQ(storedDocument(), document);
  }
  runTask(world_.preferences.preferences->setBool(kAiNoteSettingsKey, true));
  EXPECT_EQ(failureOf(repo().load()), "Invalid AI note settings.");
}

TEST_F(AiNoteSettings, KeysFollowTheProviderRules) {
  EXPECT_EQ(failureOf(repo().saveConnection(openAi())), "This provider requires an API key.");
  EXPECT_FALSE(storedDocument());
  EXPECT_FALSE(storedKey("work"));

  runTask(repo().saveConnection(openAi(), withKey("  sk-first  ")));
  EXPECT_EQ(storedKey("work"), "sk-first") << "stored trimmed";
  runTask(repo().saveConnection(openAi(), withKey("   ")));
  EXPECT_EQ(storedKey("work"), "sk-first") << "a blank new key keeps the stored one";
  EXPECT_TRUE(runTask(repo().hasApiKey("work")));

  AiNoteNamedConnection anthropic = openAi();
  anthropic.provider = AiNoteProvider::anthropic;
  const std::optional<std::string> before = storedDocument();
  EXPECT_EQ(failureOf(repo().saveConnection(anthropic)), "This provider requires an API key.");
  EXPECT_EQ(storedKey("work"), "sk-first");
  EXPECT_EQ(storedDocument(), before);
  runTask(repo().saveConnection(anthropic, withKey(" sk-claude ")));
  EXPECT_EQ(storedKey("work"), "sk-claude");

  AiNoteNamedConnection moved = compatible("work");
  runTask(repo().saveConnection(moved));
  EXPECT_FALSE(storedKey("work")) << "a changed provider without a new key drops the old one";

  runTask(repo().saveConnection(openAi("codex-check"), withKey("sk-x")));
  AiNoteNamedConnection codex{"codex-check", "Codex", AiNoteProvider::codexSubscription, "gpt-5", std::nullopt};
  runTask(repo().saveConnection(codex, withKey("sk-ignored")));
  EXPECT_FALSE(storedKey("codex-check")) << "codexSubscription never keeps a key";
  EXPECT_EQ(runTask(repo().readApiKey("unknown")), std::nullopt);
}

TEST_F(AiNoteSettings, SaveRefusesEndpointsThatBreakTheRules) {
  struct Case {
    AiNoteNamedConnection connection;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"a", "A", AiNoteProvider::openAi, "m", "https://api.example.com/v1/chat/completions/"},
       "Enter the API base URL without /responses or /chat/completions."},
      {{"a", "A", AiNoteProvider::openAiCompatible, "m", "http://127.0.0.1/v1/responses"},
       "Enter the API base URL without /responses or /chat/completions."},
      {{"a", "A", AiNoteProvider::anthropic, "m", "https://api.example.com/v1/responses"},
       "Anthropic endpoint overrides are unsupported."},
      {{"a", "A", AiNoteProvider::openAi, "m", "http://localhost/v1"}, "Invalid endpoint."},
      {{"a", "A", AiNoteProvider::openAiCompatible, "m", std::nullopt}, "A valid endpoint is required."},
      {{"a", "A", AiNoteProvider::codexSubscription, "m", "https://x.example.com"},
       "Codex app-server does not support endpoint overrides."},
      {{"a b", "A", AiNoteProvider::openAiCompatible, "m", "https://x.example.com"}, "Invalid connection ID."},
      {{"a", "  ", AiNoteProvider::openAiCompatible, "m", "https://x.example.com"}, "Name is required."},
      {{"a", "A", AiNoteProvider::openAiCompatible, " ", "https://x.example.com"}, "Model ID is required."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureOf(repo().saveConnection(c.connection, withKey("sk"))), c.message) << c.message;
  }
  EXPECT_FALSE(storedDocument());
}

TEST_F(AiNoteSettings, DefaultsAndRemovalKeepTheRestAndTheirKeys) {
  runTask(repo().saveConnection(openAi("one"), withKey("sk-1", Default::make)));
  runTask(repo().saveConnection(compatible("two"), withKey("sk-2")));
  EXPECT_EQ(runTask(repo().load()).defaultConnectionId(), "one");
  EXPECT_EQ(failureOf(repo().setDefaultConnection("three")), "The selected connection is unavailable.");
  runTask(repo().saveConnection(openAi("one"), withKey(std::nullopt, Default::clear)));
  EXPECT_EQ(runTask(repo().load()).defaultConnectionId(), std::nullopt);
  runTask(repo().setDefaultConnection("one"));

  const std::optional<std::string> before = storedDocument();
  const std::size_t calls = keyring_->callCount();
  const ai::AiNoteSettings unchanged = runTask(repo().removeConnection("three"));
  EXPECT_EQ(storedDocument(), before);
  EXPECT_EQ(keyring_->callCount(), calls) << "an unknown id touches no key";
  EXPECT_EQ(unchanged.connections().size(), 2u);

  const ai::AiNoteSettings removed = runTask(repo().removeConnection("one"));
  EXPECT_EQ(removed.defaultConnectionId(), std::nullopt);
  ASSERT_EQ(removed.connections().size(), 1u);
  EXPECT_EQ(removed.connections()[0].id, "two");
  EXPECT_FALSE(storedKey("one"));
  EXPECT_EQ(storedKey("two"), "sk-2");
}

TEST_F(AiNoteSettings, AFailedPreferenceWriteRestoresTheKey) {
  runTask(repo().saveConnection(openAi(), withKey("sk-old")));
  const std::optional<std::string> before = storedDocument();
  {
    test::FileSizeLimit full_disk(16);
    AiNoteNamedConnection renamed = openAi();
    renamed.name = "Renamed";
    EXPECT_EQ(failureOf(repo().saveConnection(renamed, withKey("sk-new"))), kHydrationWriteFailed);
    EXPECT_EQ(failureOf(repo().removeConnection("work")), kHydrationWriteFailed);
  }
  EXPECT_EQ(storedKey("work"), "sk-old");
  EXPECT_EQ(storedDocument(), before);

  runTask(repo().saveConnection(compatible("fresh"), withKey("sk-fresh")));
  {
    test::FileSizeLimit full_disk(16);
    AiNoteNamedConnection codex{"fresh", "Codex", AiNoteProvider::codexSubscription, "gpt-5", std::nullopt};
    EXPECT_EQ(failureOf(repo().saveConnection(codex)), kHydrationWriteFailed);
  }
  EXPECT_EQ(storedKey("fresh"), "sk-fresh") << "a deletion is undone too";
}

TEST_F(AiNoteSettings, GenerationResolvesTheSelectionOrTheDefaultInOneRead) {
  runTask(repo().saveConnection(openAi(), withKey("sk-work", Default::make)));
  runTask(repo().saveConnection(
      {"codex", "Codex", AiNoteProvider::codexSubscription, "gpt-5", std::nullopt}));

  const AiNoteSettingsGenerationSnapshot by_default = runTask(repo().resolveGeneration(std::nullopt));
  ASSERT_TRUE(by_default.connection);
  EXPECT_EQ(by_default.connection->provider, AiNoteProvider::openAi);
  EXPECT_EQ(by_default.connection->model, "gpt-test");
  EXPECT_EQ(by_default.connection->apiKey, "sk-work");
  EXPECT_EQ(by_default.connection->profileId, profile_);
  EXPECT_EQ(by_default.settings.connections().size(), 2u);

  const auto codex = runTask(repo().generationConnectionFor(AiNoteModelSelection{"codex", " gpt-5-mini "}));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->model, " gpt-5-mini ") << "the adapters trim, not the repository";
  EXPECT_EQ(codex->apiKey, std::nullopt);
  EXPECT_FALSE(runTask(repo().generationConnectionFor(AiNoteModelSelection{"work", "   "})));
  EXPECT_FALSE(runTask(repo().generationConnectionFor(AiNoteModelSelection{"gone", "m"})));
  EXPECT_FALSE(runTask(repo().resolveGeneration(AiNoteModelSelection{"gone", "m"})).connection);
}

TEST_F(AiNoteSettings, AnOperationQueuedAcrossAProfileSwitchFailsAndTheNewProfilesRepositoryWorks) {
  runTask(repo().saveIncludeScreenshots(true));
  const std::string other = "p_" + generateUuidV4();
  auto attempt = [](Task<ai::AiNoteSettings> task, std::string* outcome) -> Task<void> {
    try {
      co_await std::move(task);
      *outcome = "no failure";
    } catch (const std::exception& e) {
      *outcome = e.what();
    }
  };
  std::string outcome;
  std::vector<Task<void>> queued;
  queued.push_back(world_.preferences.session.snapshotAndClear(profile_));
  queued.push_back(world_.preferences.session.attach(other, false));
  queued.push_back(attempt(repo().saveNoteStyle(AiNoteStyle::activitySummary), &outcome));
  runTask(whenAll(std::move(queued)));
  EXPECT_EQ(outcome, kActiveProfileChanged);

  auto fresh = repository(other);
  EXPECT_FALSE(runTask(fresh->load()).includeScreenshots()) << "the other profile's own settings";
  EXPECT_TRUE(runTask(fresh->saveIncludeScreenshots(true)).includeScreenshots());
}

}  // namespace
}  // namespace qv
