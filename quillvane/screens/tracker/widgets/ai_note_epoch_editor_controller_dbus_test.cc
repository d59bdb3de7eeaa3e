// The AI note card's controller over real settings (preference store and
// keyring) and the real generation service, with a scripted provider behind
// the real router and the time limit on virtual time.
#include "quillvane/screens/tracker/widgets/ai_note_epoch_editor_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/sleep.h"
#include "base/async/virtual_scheduler.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::ai {
namespace {

using namespace std::chrono_literals;
using test::Default;
using test::withKey;
using Action = AiNoteEpochEditorController::MainAction;

const Instant kStart = Instant::fromSeconds(1'741'078'800);  // 2025-03-04T09:00:00Z

class ReviewSource final : public AiNoteEpochActivitySource,
                           public AiNoteEpochActivityRevisionSource,
                           public AiNoteEpochActivityContextChangeSource {
 public:
  Task<std::vector<AiNoteEpochActivity>> readAcceptedActivity(std::string, std::string) override {
    co_return std::vector<AiNoteEpochActivity>{{"a1", kStart, kStart + 20min, "Editing the pricing page", false, false}};
  }
  ValueNotifier<std::int64_t>& contextRevision() override { return revision; }
  ChangeNotifier& contextChanges() override { return changes; }
  ValueNotifier<std::int64_t> revision{0};
  ChangeNotifier changes;
};

class AiNoteCard : public ::testing::Test {
 public:
  void TearDown() override {
    if (card_) card_->dispose();
    spin([] { return false; }, 20ms);
  }

  void addConnection(const std::string& id, const std::string& model, Default change = Default::make) {
    AiNoteNamedConnection connection{id, "Conn " + id, AiNoteProvider::openAi, model, std::nullopt};
    runTask(repository_->saveConnection(connection, withKey("sk-" + id, change)));
  }

  AiNoteEpochNoteTarget target() const {
    AiNoteEpochNoteTarget t;
    t.profileId = world_.profile;
    t.kind = AiNoteEpochNoteTargetKind::epoch;
    t.id = "epoch-1";
    t.title = title_;
    t.start = kStart;
    t.end = kStart + 30min;
    return t;
  }

  AiNoteEpochEditorInputs inputs() {
    AiNoteEpochEditorInputs in;
    in.profileId = world_.profile;
    in.target = target();
    in.noteController = note_;
    in.isProfileActive = [flag = profile_active_] { return *flag; };
    in.isSelectionCurrent = [flag = selection_current_] { return *flag; };
    in.savedNote = saved_note_;
    in.sessionChanges = {&host_signal_};
    return in;
  }

  AiNoteEpochEditorController& open() {
    AiNoteEpochEditorServices services;
    services.createRepository = [this](const std::string& id) { return world_.repository(id); };
    services.createGenerationService = [this](std::shared_ptr<AiNoteSettingsRepository> repository) {
      return std::make_shared<AiNoteEpochNoteGenerationService>(
          std::move(repository), router_, source_,
          [attached = attached_]() -> std::optional<std::string> { return *attached; });
    };
    services.defaultSessionChanges = {&session_generation_};
    services.scheduler = &virtual_;
    card_ = std::make_unique<AiNoteEpochEditorController>(inputs(), std::move(services));
    AiNoteEpochEditorController::Hooks hooks;
    hooks.readSelection = [this] { return selection_; };
    hooks.select = [this](int from, int to) { selection_ = {from, to}; };
    hooks.copyToClipboard = [this](const std::string& text) {
      if (clipboard_fails_) throw std::runtime_error("clipboard");
      clipboard_ = text;
    };
    hooks.showNotice = [this](const std::string& text) { notices_.push_back(text); };
    hooks.openSettings = [this](std::shared_ptr<AiNoteSettingsRepository> repository) -> Task<void> {
      settings_opened_with_ = repository;
      settings_page_ = Completer<void>();
      return settings_page_->future();
    };
    card_->attach(std::move(hooks));
    spin([this] { return !card_->loadingSettings(); });
    return *card_;
  }

  template <class P>
  void spin(P done, std::chrono::milliseconds limit = 5000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) runTask(sleepFor(1ms));
  }
  void waitFor(std::function<bool()> done, const char* what) {
    spin(done);
    ASSERT_TRUE(done()) << what;
  }

  // Starts a request whose answer waits on the returned gate, and waits until
  // the request was built and sent.
  Completer<void> startHeld() {
    Completer<void> gate = adapter_->holdBefore(0);
    const int started = adapter_->startedStreams();
    card_->pressMain();
    spin([&] { return adapter_->startedStreams() > started; });
    EXPECT_GT(adapter_->startedStreams(), started) << "the request reached the provider";
    return gate;
  }

  test::AiNoteSettingsWorld world_;
  std::shared_ptr<AiNoteSettingsRepository> repository_ = world_.repository(world_.profile);
  std::shared_ptr<ReviewSource> source_ = std::make_shared<ReviewSource>();
  std::shared_ptr<qv::test::ScriptedAiNoteAdapter> adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  std::shared_ptr<AiNoteGenerationAdapterRouter> router_ = std::make_shared<AiNoteGenerationAdapterRouter>(
      AiNoteGenerationAdapterRouter::AdapterMap{{AiNoteProvider::openAi, adapter_}});
  std::shared_ptr<std::string> attached_ = std::make_shared<std::string>(world_.profile);
  std::shared_ptr<bool> profile_active_ = std::make_shared<bool>(true);
  std::shared_ptr<bool> selection_current_ = std::make_shared<bool>(true);
  std::shared_ptr<TextController> note_ = std::make_shared<TextController>();
  std::string saved_note_;
  std::string title_ = "ACME@Pricing";
  std::pair<int, int> selection_{0, 0};
  ValueNotifier<int> session_generation_{0};
  ChangeNotifier host_signal_;
  VirtualScheduler virtual_;
  std::unique_ptr<AiNoteEpochEditorController> card_;
  std::string clipboard_;
  bool clipboard_fails_ = false;
  std::vector<std::string> notices_;
  std::shared_ptr<AiNoteSettingsRepository> settings_opened_with_;
  std::optional<Completer<void>> settings_page_;
};

TEST_F(AiNoteCard, WithoutAConnectionItLeadsToTheSettingsAndBecomesReadyAfterItCloses) {
  note_->setText("  \n ");
  AiNoteEpochEditorController& card = open();
  EXPECT_EQ(card.mainLabel(), "Set up AI");
  EXPECT_EQ(card.mainTooltip(), "Set up AI");
  EXPECT_TRUE(card.mainEnabled());
  EXPECT_NE(card.contextDescription().find("Set up an AI connection before sending a note request."),
            std::string::npos);

  card.pressMain();
  ASSERT_TRUE(settings_page_) << "the settings page opened";
  EXPECT_EQ(settings_opened_with_->profileId(), world_.profile);
  addConnection("work", "gpt-test");
  EXPECT_EQ(card.mainLabel(), "Set up AI") << "nothing is read while the page is shown";
  settings_page_->complete();
  waitFor([&] { return card.mainLabel() == "Generate"; }, "ready after the page closed");
  EXPECT_EQ(card.modelController().text(), "gpt-test");
  const std::string details = card.contextDescription();
  EXPECT_NE(details.find("Sent to Conn work (OpenAI), model gpt-test: this entry\u2019s activity. "), std::string::npos)
      << details;
  EXPECT_EQ(details.find("current note"), std::string::npos) << "a blank note is not sent";

  adapter_->answerWith({"Worked on ", "the pricing page."});
  card.pressMain();
  waitFor([&] { return note_->text() == "Worked on the pricing page."; }, "the draft was written");
  ASSERT_EQ(adapter_->sent().size(), 1u);
  EXPECT_EQ(adapter_->sent()[0].request.text().find("existing_note_untrusted"), std::string::npos) << "a draft";
  EXPECT_EQ(card.mainLabel(), "Improve");
  EXPECT_EQ(selection_, std::make_pair(27, 27)) << "the caret at the end";
}

TEST_F(AiNoteCard, AnEditWhileGeneratingCancelsAndWritesNothing) {
  addConnection("work", "gpt-test");
  adapter_->answerWith({"A stale answer."});
  note_->setText("Old note");
  AiNoteEpochEditorController& card = open();
  Completer<void> gate = startHeld();
  EXPECT_EQ(card.mainLabel(), "Cancel");
  EXPECT_EQ(card.statusText(), "Generating\u2026");
  EXPECT_FALSE(card.optionsEnabled());
  EXPECT_FALSE(card.instructionsToggleEnabled());

  note_->setText("Old note, typed on");
  EXPECT_EQ(card.statusText(), kAiNoteChangedDuringGeneration);
  EXPECT_TRUE(card.statusIsError());
  EXPECT_FALSE(card.generating());
  gate.complete();
  spin([&] { return adapter_->cancelledStreams() > 0; });
  spin([] { return false; }, 50ms);
  EXPECT_EQ(note_->text(), "Old note, typed on");
  EXPECT_EQ(card.statusText(), kAiNoteChangedDuringGeneration);
  EXPECT_GE(adapter_->cancelledStreams(), 1) << "the provider's stream was closed";
}

TEST_F(AiNoteCard, AnAnswerAfterCancelTimeOutOrSelectionChangeIsDropped) {
  struct Case {
    std::string name;
    std::function<void(AiNoteCard&)> act;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"cancel", [](AiNoteCard& t) { t.card_->pressMain(); }, ""},
      {"90 s pass", [](AiNoteCard& t) { t.virtual_.advance(90s); }, kAiNoteTimedOut},
      {"another selection",
       [](AiNoteCard& t) {
         *t.selection_current_ = false;
         t.host_signal_.notifyListeners();
       },
       kAiNoteSelectionChanged},
  };
  addConnection("work", "gpt-test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *selection_current_ = true;
    note_->setText("Old note");
    saved_note_ = "Old note";
    adapter_->answerWith({"A late answer."});
    AiNoteEpochEditorController& card = open();
    Completer<void> gate = startHeld();
    virtual_.advance(89s);
    EXPECT_TRUE(card.generating()) << "still within the limit";
    c.act(*this);
    spin([&] { return !card.generating(); });
    gate.complete();
    spin([] { return false; }, 50ms);
    EXPECT_FALSE(card.generating());
    EXPECT_EQ(note_->text(), "Old note");
    EXPECT_EQ(card.statusText(), c.status);
    EXPECT_FALSE(card.undoVisible());
    card_->dispose();
  }
}

TEST_F(AiNoteCard, TheDefaultModelTypedForTheDefaultConnectionSendsNoSelection) {
  struct Case {
    std::string typed;
    std::optional<AiNoteModelSelection> selection;
    std::string sentModel;
  };
  const std::vector<Case> cases = {
      {"gpt-other", AiNoteModelSelection{"work", "gpt-other"}, "gpt-other"},
      {" gpt-test ", std::nullopt, "gpt-test"},
  };
  addConnection("work", "gpt-test");
  adapter_->answerWith({"Note."});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    note_->setText("");
    AiNoteEpochEditorController& card = open();
    card.modelController().setText(c.typed);
    EXPECT_EQ(card.selectionFor(*card.settings()), c.selection);
    const std::size_t sent = adapter_->sent().size();
    card.pressMain();
    waitFor([&] { return adapter_->sent().size() > sent && !card.generating(); }, "sent");
    EXPECT_EQ(adapter_->sent().back().connection.model, c.sentModel);
    card_->dispose();
  }
}

TEST_F(AiNoteCard, AConnectionDeletedInTheSettingsIsDroppedAtTheNextLoad) {
  addConnection("work", "gpt-test");
  addConnection("spare", "gpt-spare", Default::keep);
  AiNoteEpochEditorController& card = open();
  ASSERT_EQ(card.connectionItems().size(), 3u);
  EXPECT_EQ(card.connectionItems()[0].label, "Use default \u00b7 Conn work");
  EXPECT_EQ(card.connectionItems()[2].label, "Conn spare \u00b7 OpenAI");
  card.selectConnection("spare");
  EXPECT_EQ(card.modelController().text(), "gpt-spare");
  card.modelController().setText("gpt-spare-2");

  card.openSettings();
  runTask(repository_->removeConnection("spare"));
  settings_page_->complete();
  waitFor([&] { return !card.selectedConnectionId().has_value(); }, "the choice was dropped");
  EXPECT_EQ(card.modelController().text(), "gpt-test");
  EXPECT_EQ(card.connectionItems().size(), 2u);
}

TEST_F(AiNoteCard, UndoRestoresTextAndSelectionAndAHandEditRemovesIt) {
  addConnection("work", "gpt-test");
  adapter_->answerWith({"Improved note."});
  saved_note_ = "Old note";
  note_->setText("Old note");
  selection_ = {1, 4};
  AiNoteEpochEditorController& card = open();
  EXPECT_EQ(card.mainLabel(), "Improve");
  EXPECT_FALSE(card.statusRowVisible());
  card.pressMain();
  waitFor([&] { return note_->text() == "Improved note."; }, "the AI edit");
  EXPECT_EQ(card.statusText(), "AI edit \u00b7 Unsaved changes");
  EXPECT_FALSE(card.statusIsError());
  ASSERT_TRUE(card.undoEnabled());
  card.undoGeneration();
  EXPECT_EQ(note_->text(), "Old note");
  EXPECT_EQ(selection_, std::make_pair(1, 4));
  EXPECT_FALSE(card.undoVisible());
  EXPECT_FALSE(card.statusRowVisible()) << "back to the saved note";

  card.pressMain();
  waitFor([&] { return note_->text() == "Improved note." && !card.generating(); }, "the second AI edit");
  EXPECT_TRUE(card.undoVisible());
  note_->setText("Improved note!");
  EXPECT_FALSE(card.undoVisible());
  EXPECT_EQ(card.statusText(), "Unsaved changes");
}

TEST_F(AiNoteCard, AProfileSwitchCancelsAndDisablesTheControls) {
  addConnection("work", "gpt-test");
  adapter_->answerWith({"Answer."});
  note_->setText("Old note");
  AiNoteEpochEditorController& card = open();
  Completer<void> gate = startHeld();
  *profile_active_ = false;
  session_generation_.setValue(1);
  EXPECT_EQ(card.statusText(), kAiNoteCardProfileChanged);
  EXPECT_FALSE(card.generating());
  EXPECT_FALSE(card.mainEnabled());
  EXPECT_FALSE(card.instructionsToggleEnabled());
  EXPECT_FALSE(card.styleMenuEnabled());
  EXPECT_FALSE(card.optionsEnabled());
  EXPECT_FALSE(card.settingsButtonEnabled());
  EXPECT_FALSE(card.copyPromptEnabled());
  gate.complete();
  spin([] { return false; }, 50ms);
  EXPECT_EQ(note_->text(), "Old note");
}

TEST_F(AiNoteCard, CopyFullPromptFollowsTheBuiltRequest) {
  addConnection("work", "gpt-test");
  addConnection("spare", "gpt-spare", Default::keep);
  adapter_->answerWith({"Note."});
  AiNoteEpochEditorController& card = open();
  EXPECT_FALSE(card.copyPromptEnabled()) << "nothing built yet";
  card.pressMain();
  waitFor([&] { return !card.generating() && card.lastRequest(); }, "built");
  ASSERT_TRUE(card.copyPromptEnabled());
  card.copyFullPrompt();
  const AiNoteGenerationRequest& sent = adapter_->sent().back().request;
  EXPECT_EQ(clipboard_, "SYSTEM\n" + sent.baseInstructions() + "\n\nUSER\n" + sent.text());
  EXPECT_EQ(notices_, std::vector<std::string>{kAiNotePromptCopied});

  clipboard_fails_ = true;
  card.copyFullPrompt();
  EXPECT_EQ(card.statusText(), kAiNoteCopyFailed);

  card.selectConnection("spare");
  EXPECT_FALSE(card.copyPromptEnabled()) << "after a connection change";
  EXPECT_EQ(card.statusText(), "AI edit \u00b7 Unsaved changes") << "the choice clears the message";
  card.pressMain();
  waitFor([&] { return !card.generating() && card.lastRequest(); }, "built again");
  card.selectNoteStyle("activitySummary");
  EXPECT_FALSE(card.copyPromptEnabled()) << "after a style change";
  EXPECT_EQ(card.styleTooltip(), "Note style: Neutral activity summary");
}

TEST_F(AiNoteCard, TheStyleMenuListsTheProfileDefaultAndEachStyle) {
  addConnection("work", "gpt-test");
  AiNoteEpochEditorController& card = open();
  const auto items = card.styleItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].label, "Default (Work-focused)");
  EXPECT_TRUE(items[0].checked);
  EXPECT_EQ(items[1].label, "Work-focused");
  EXPECT_EQ(items[2].label, "Neutral activity summary");
  card.selectNoteStyle("activitySummary");
  EXPECT_TRUE(card.styleItems()[2].checked);
  EXPECT_FALSE(card.styleItems()[0].checked);
  adapter_->answerWith({"Note."});
  card.pressMain();
  waitFor([&] { return !adapter_->sent().empty() && !card.generating(); }, "sent");
  EXPECT_NE(adapter_->sent().back().request.baseInstructions(), "");
  card.selectNoteStyle(kAiNoteUseDefaultStyle);
  EXPECT_EQ(card.styleTooltip(), "Note style: Work-focused");
}

TEST_F(AiNoteCard, SignalsAndRebuildsInvalidateAsTheirRulesSay) {
  struct Case {
    std::string name;
    std::function<void(AiNoteCard&)> act;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"evidence revised", [](AiNoteCard& t) { t.source_->revision.setValue(t.source_->revision.value() + 1); },
       kAiNoteEvidenceChanged},
      {"another saved note",
       [](AiNoteCard& t) {
         auto in = t.inputs();
         in.savedNote = "Stored elsewhere";
         t.card_->update(std::move(in));
       },
       "Unsaved changes"},
      {"another title for the same item",
       [](AiNoteCard& t) {
         t.title_ = "ACME@Other";
         t.card_->update(t.inputs());
       },
       kAiNoteContextChanged},
      {"another notes controller",
       [](AiNoteCard& t) {
         auto in = t.inputs();
         in.noteController = std::make_shared<TextController>("Old note");
         t.card_->update(std::move(in));
       },
       ""},
  };
  addConnection("work", "gpt-test");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    title_ = "ACME@Pricing";
    note_ = std::make_shared<TextController>("Old note");
    saved_note_ = "Old note";
    adapter_->answerWith({"Answer."});
    AiNoteEpochEditorController& card = open();
    Completer<void> gate = startHeld();
    c.act(*this);
    EXPECT_FALSE(card.generating());
    EXPECT_EQ(card.statusText(), c.status);
    gate.complete();
    spin([] { return false; }, 50ms);
    EXPECT_EQ(note_->text(), "Old note");
    card_->dispose();
  }
}

TEST_F(AiNoteCard, FailuresShowTheirFixedMessageAndLeaveTheNote) {
  addConnection("work", "gpt-test");
  adapter_->failWith(AiNoteGenerationFailureKind::authentication);
  note_->setText("Old note");
  AiNoteEpochEditorController& card = open();
  card.pressMain();
  waitFor([&] { return !card.generating() && !card.statusText().empty(); }, "failed");
  EXPECT_EQ(card.statusText(), aiNoteGenerationFailureMessage(AiNoteGenerationFailureKind::authentication));
  EXPECT_TRUE(card.statusIsError());
  EXPECT_EQ(note_->text(), "Old note");
}

TEST_F(AiNoteCard, UnreadableSettingsShowTheLoadError) {
  world_.storeDocument("{not json");
  AiNoteEpochEditorController& card = open();
  EXPECT_EQ(card.statusText(), kAiNoteSettingsLoadFailed);
  EXPECT_TRUE(card.statusIsError());
  EXPECT_EQ(card.mainLabel(), "Set up AI");
  EXPECT_EQ(card.styleTooltip(), "Note style: unavailable");
}

}  // namespace
}  // namespace qv::ai
