// The AI note card in the task editor as a person meets it: pointer and
// keyboard on the real widgets, over real settings (preference store and
// keyring) and the real generation service with a scripted provider. Each
// state is saved in both themes as <build>/screenshots/ai-note-card-<state>-
// <theme>.png, with its texts, edges and size checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/screens/task_editor/testing/task_editor_world.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using autotracking::test::click;
using autotracking::test::findNamed;

class EpochActivity final : public ai::AiNoteEpochActivitySource {
 public:
  explicit EpochActivity(Instant start) : start_(start) {}
  Task<std::vector<ai::AiNoteEpochActivity>> readAcceptedActivity(std::string, std::string) override {
    co_return std::vector<ai::AiNoteEpochActivity>{{"a1", start_, start_ + 30min, "Design review notes", false, false}};
  }

 private:
  Instant start_;
};

// The visible labels under `root` with their left and right edges in it.
struct Shown {
  std::string text;
  int left = 0;
  int right = 0;
};
std::vector<Shown> labelsIn(Gtk::Widget& root) {
  std::vector<Shown> found;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (!widget.get_mapped()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
      int x = 0;
      int y = 0;
      label->translate_coordinates(root, 0, 0, x, y);
      found.push_back({label->get_text(), x, x + label->get_allocated_width()});
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return found;
}
const Shown* labelled(const std::vector<Shown>& shown, const std::string& text) {
  for (const Shown& s : shown) {
    if (s.text == text) return &s;
  }
  return nullptr;
}

class TaskEditorAiNoteTest : public test::TaskEditorWorld {
 protected:
  void SetUp() override {
    TaskEditorWorld::SetUp();
    profileId_ = ai_.profile;
    adjustOptions_ = [this](TaskEditor::Options& options) {
      ai::AiNoteEpochEditorServices services;
      services.createRepository = [this](const std::string& id) { return ai_.repository(id); };
      services.createGenerationService = [this](std::shared_ptr<ai::AiNoteSettingsRepository> repository) {
        return std::make_shared<ai::AiNoteEpochNoteGenerationService>(
            std::move(repository), router_, std::make_shared<EpochActivity>(at(9, 0)),
            [profile = ai_.profile]() -> std::optional<std::string> { return profile; });
      };
      options.aiNoteServices = std::move(services);
      options.aiNoteProfileActive = [] { return true; };
      options.openAiNoteSettings = [this](std::shared_ptr<ai::AiNoteSettingsRepository>) -> Task<void> {
        ++settings_opened_;
        co_return;
      };
    };
  }

  void addConnection() {
    ai::AiNoteNamedConnection connection{"work", "Work", ai::AiNoteProvider::openAi, "gpt-test", std::nullopt};
    runTask(ai_.repository(ai_.profile)->saveConnection(connection, ai::test::withKey("sk-test", ai::test::Default::make)));
  }

  ai::AiNoteEpochEditor& cardOf(TaskEditor& editor) {
    ai::AiNoteEpochEditor* card = editor.aiNoteCard();
    EXPECT_NE(card, nullptr);
    EXPECT_TRUE(waitFor([&] { return !card->controller().loadingSettings(); }));
    qv::testing::pumpEvents();
    return *card;
  }

  std::string themeName() const { return theme_ == ThemeMode::dark ? "dark" : "light"; }

  // Saves the window and checks what a person sees of the card: the texts,
  // the card's controls within the page's width and lined up on its left.
  void shoot(TaskEditor& editor, ai::AiNoteEpochEditor& card, const std::string& state,
             const std::vector<std::string>& texts) {
    qv::testing::waitForFrames(editor, 4);
    auto surface = qv::testing::renderWidget(*frame_);
    EXPECT_EQ(surface->get_width(), frame_->get_allocated_width());
    EXPECT_EQ(surface->get_height(), frame_->get_allocated_height());
    const auto file = qv::testing::screenshotDirectory() / ("ai-note-card-" + state + "-" + themeName() + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    const std::vector<Shown> shown = labelsIn(card);
    for (const std::string& text : texts) EXPECT_NE(labelled(shown, text), nullptr) << state << ": " << text;
    const int width = card.get_allocated_width();
    for (const Shown& s : shown) EXPECT_LE(s.right, width) << state << ": \"" << s.text << "\" past the card";
    const Shown* note = labelled(shown, "Note");
    ASSERT_NE(note, nullptr);
    int fieldX = 0;
    int y = 0;
    editor.notesField().translate_coordinates(card, 0, 0, fieldX, y);
    EXPECT_EQ(note->left, fieldX) << state << ": the heading lines up with the notes field";
    EXPECT_LE(fieldX + editor.notesField().get_allocated_width(), width);
  }

  void clickMain(ai::AiNoteEpochEditor& card) {
    qv::testing::waitForFrames(card, 2);
    click(card.mainButton());
  }

  ai::test::AiNoteSettingsWorld ai_;
  std::shared_ptr<qv::test::ScriptedAiNoteAdapter> adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  std::shared_ptr<ai::AiNoteGenerationAdapterRouter> router_ = std::make_shared<ai::AiNoteGenerationAdapterRouter>(
      ai::AiNoteGenerationAdapterRouter::AdapterMap{{ai::AiNoteProvider::openAi, adapter_}});
  int settings_opened_ = 0;
};

TEST_F(TaskEditorAiNoteTest, OnlyASavedEpochGetsTheCard) {
  TaskEditor& fresh = openEditor(this->fresh("New work"));
  EXPECT_EQ(fresh.aiNoteCard(), nullptr);
  const std::string id = add(ended(at(9, 0), 60min, "QV@Design review"));
  TaskEditor& saved = openEditor(*stored(id));
  ASSERT_NE(saved.aiNoteCard(), nullptr);
  EXPECT_EQ(saved.aiNoteCard()->get_name(), "ai-note-epoch:" + id + ":" + ai_.profile);
}

TEST_F(TaskEditorAiNoteTest, CardStatesByPointerAndKeyboardInBothThemes) {
  const std::string id = add(ended(at(9, 0), 60min, "QV@Design review", ""));
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(themeName());
    theme_ = mode;
    runTask(ai_.repository(ai_.profile)->removeConnection("work"));
    {
      TaskEditor& editor = openEditor(*stored(id));
      ai::AiNoteEpochEditor& card = cardOf(editor);
      EXPECT_EQ(card.mainButton().get_name(), "ai-note-generate");
      shoot(editor, card, "set-up", {"Note", "Set up AI", "AI options"});
      const int opened = settings_opened_;
      clickMain(card);
      EXPECT_TRUE(waitFor([&] { return settings_opened_ == opened + 1; })) << "Set up AI opens the settings";
    }
    addConnection();
    TaskEditor& editor = openEditor(*stored(id));
    ai::AiNoteEpochEditor& card = cardOf(editor);
    shoot(editor, card, "ready", {"Note", "Generate", "AI options"});

    click(card.optionsButton());
    ASSERT_TRUE(waitFor([&] { return card.optionsPanel().get_mapped(); }));
    EXPECT_FALSE(card.copyPromptButton().get_sensitive()) << "nothing built yet";
    shoot(editor, card, "options",
          {"Hide AI options", "Request options", "Connection", "Model ID for this request", "Copy full prompt",
           "AI settings"});
    click(card.optionsButton());
    ASSERT_TRUE(waitFor([&] { return !card.optionsPanel().get_mapped(); }));

    adapter_->answerWith({"Reviewed the editor design."});
    Completer<void> gate = adapter_->holdBefore(0);
    const int started = adapter_->startedStreams();
    clickMain(card);
    ASSERT_TRUE(waitFor([&] { return adapter_->startedStreams() > started; }));
    EXPECT_EQ(card.mainButton().get_name(), "ai-note-cancel");
    shoot(editor, card, "generating", {"Cancel", "Generating\u2026"});
    gate.complete();
    ASSERT_TRUE(waitFor([&] { return editor.notesController().text() == "Reviewed the editor design."; }));
    ASSERT_TRUE(waitFor([&] { return card.undoButton().get_mapped(); }));
    shoot(editor, card, "ai-edit", {"Improve", "AI edit \u00b7 Unsaved changes", "Undo AI edit"});

    adapter_->failWith(ai::AiNoteGenerationFailureKind::authentication);
    clickMain(card);
    ASSERT_TRUE(waitFor([&] { return card.statusLabel().get_text() ==
                                     ai::aiNoteGenerationFailureMessage(ai::AiNoteGenerationFailureKind::authentication); }));
    EXPECT_TRUE(card.statusLabel().get_style_context()->has_class("qv-error-text"));
    shoot(editor, card, "error", {"Improve", ai::aiNoteGenerationFailureMessage(ai::AiNoteGenerationFailureKind::authentication)});
    adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
    router_ = std::make_shared<ai::AiNoteGenerationAdapterRouter>(
        ai::AiNoteGenerationAdapterRouter::AdapterMap{{ai::AiNoteProvider::openAi, adapter_}});
  }
}

TEST_F(TaskEditorAiNoteTest, TypingWhileGeneratingCancelsAndUndoRestoresTheNote) {
  addConnection();
  const std::string id = add(ended(at(9, 0), 60min, "QV@Design review", "Old note"));
  TaskEditor& editor = openEditor(*stored(id));
  ai::AiNoteEpochEditor& card = cardOf(editor);
  EXPECT_EQ(card.mainButton().get_tooltip_text(), "Improve note");

  adapter_->answerWith({"A stale answer."});
  Completer<void> gate = adapter_->holdBefore(0);
  clickMain(card);
  ASSERT_TRUE(waitFor([&] { return adapter_->startedStreams() == 1; }));
  click(editor.notesField().inputWidget());
  ASSERT_TRUE(editor.notesField().inputWidget().has_focus());
  qv::testing::typeText(window_, "x");
  ASSERT_TRUE(waitFor([&] { return card.statusLabel().get_text() == ai::kAiNoteChangedDuringGeneration; }));
  EXPECT_EQ(card.mainButton().get_name(), "ai-note-generate");
  gate.complete();
  EXPECT_TRUE(waitFor([&] { return adapter_->cancelledStreams() >= 1; })) << "the provider's stream was closed";
  EXPECT_NE(editor.notesController().text().find('x'), std::string::npos);
  EXPECT_EQ(editor.notesController().text().find("stale"), std::string::npos);

  // Back to the stored note by keyboard, then an AI edit undone by pointer.
  click(editor.notesField().inputWidget());
  qv::testing::tapKey(window_, GDK_KEY_a, GDK_CONTROL_MASK);
  qv::testing::typeText(window_, "Old note");
  ASSERT_TRUE(waitFor([&] { return editor.notesController().text() == "Old note"; })) << editor.notesController().text();
  adapter_->answerWith({"Improved note."});
  clickMain(card);
  ASSERT_TRUE(waitFor([&] { return editor.notesController().text() == "Improved note." && card.undoButton().get_mapped(); }));
  click(card.undoButton());
  ASSERT_TRUE(waitFor([&] { return editor.notesController().text() == "Old note"; }));
  EXPECT_FALSE(card.undoButton().get_mapped());
}

}  // namespace
}  // namespace qv
