// The AI note card in the timeline inspector over the real controller and
// review service, real settings (preference store and keyring) and the real
// generation service with a scripted provider: a selected suggestion's card
// sends its eligible activity, and its states are saved light and dark as
// <build>/screenshots/inspector-ai-note-<state>-<theme>.png with their texts
// and edges checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/timeline_themed_view_world.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "quillvane/services/autotracking/review/accepted_evidence.h"
#include "quillvane/services/autotracking/review/acceptance_test_support.h"
#include "quillvane/services/autotracking/review/review_identity_test_support.h"
#include "quillvane/utils/testing/local_zone_scope.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv {
namespace {

using autotracking::review_test::dayAt;
using autotracking::review_test::kProfile;
using autotracking::review_test::piece;
using qv::testing::runUntil;

// A press and release of the first button in the middle of `widget`.
void click(Gtk::Widget& widget) {
  const double x = widget.get_allocated_width() / 2.0;
  const double y = widget.get_allocated_height() / 2.0;
  qv::testing::sendPointer(widget, GDK_BUTTON_PRESS, x, y);
  qv::testing::sendPointer(widget, GDK_BUTTON_RELEASE, x, y);
  qv::testing::pumpEvents();
}

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

// The mapped labels under `root`, with their right edges in it.
std::vector<std::pair<std::string, int>> labelsIn(Gtk::Widget& root) {
  std::vector<std::pair<std::string, int>> found;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (!widget.get_mapped()) return;
    if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) {
      int x = 0;
      int y = 0;
      label->translate_coordinates(root, 0, 0, x, y);
      found.emplace_back(label->get_text(), x + label->get_allocated_width());
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return found;
}

class TimelineInspectorAiNote : public timeline_test::TimelineThemedViewWorld {
 protected:
  void SetUp() override {
    qv::testing::initGtkForTests();
    ai::AiNoteNamedConnection connection{"work", "Work", ai::AiNoteProvider::openAi, "gpt-test", std::nullopt};
    runTask(ai_.repository(ai_.profile)->saveConnection(connection, ai::test::withKey("sk-test", ai::test::Default::make)));
    autotracking::AutotrackingSanitizedSuggestion suggestion =
        piece("draft-a", "s1", dayAt(9), dayAt(9, 40), "ev-a", "Design review");
    suggestion.constituents = {{.id = "c1", .startAt = dayAt(9), .endAt = dayAt(9, 40),
                                .displayTitle = "Design review notes", .displayApp = "Editor",
                                .visualGroupId = "group-c1"}};
    source_->drafts = {suggestion};
    adjustInputs_ = [this](ProductionDayTimelineView::Inputs& inputs) {
      inputs.attachedProfileId = []() -> std::optional<std::string> { return kProfile; };
      ai::AiNoteEpochEditorServices services;
      // The review's profile id is not one the preference store takes: its
      // settings live under the settings world's profile.
      services.createRepository = [this](const std::string&) { return ai_.repository(ai_.profile); };
      services.createGenerationService = [this](std::shared_ptr<ai::AiNoteSettingsRepository> repository) {
        return std::make_shared<ai::AiNoteEpochNoteGenerationService>(
            std::move(repository), router_, std::make_shared<autotracking::AutotrackingAcceptedEpochActivitySource>(service_),
            []() -> std::optional<std::string> { return kProfile; });
      };
      inputs.aiNoteServices = std::move(services);
    };
    open();
  }

  std::string suggestionId() {
    for (const ProductionTimelineSpan& span : controller_->spans()) {
      if (span.isSuggestion()) return span.id;
    }
    return "";
  }

  ai::AiNoteEpochEditor& openCard() {
    controller_->selectSingle(suggestionId());
    settle();
    TimelineFormDisclosure* notes = panel().notesDisclosure();
    EXPECT_NE(notes, nullptr);
    if (!notes->expanded()) click(notes->toggle());
    settle();
    ai::AiNoteEpochEditor* card = panel().aiNoteCard();
    EXPECT_NE(card, nullptr);
    EXPECT_TRUE(runUntil([&] { return card->get_mapped() && !card->controller().loadingSettings(); }));
    settle();
    return *card;
  }

  void shoot(ai::AiNoteEpochEditor& card, const std::string& state, const std::vector<std::string>& texts) {
    settle();
    auto surface = qv::testing::renderWidget(*frame_);
    const auto file =
        qv::testing::screenshotDirectory() / ("inspector-ai-note-" + state + "-" + themeName(mode_) + ".png");
    surface->write_to_png(file.string());
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(surface->get_width(), frame_->get_allocated_width());
    const auto shown = labelsIn(card);
    for (const std::string& text : texts) {
      bool found = false;
      for (const auto& [label, right] : shown) found = found || label == text;
      EXPECT_TRUE(found) << state << ": " << text;
    }
    for (const auto& [label, right] : shown) EXPECT_LE(right, card.get_allocated_width()) << state << ": " << label;
    int x = 0;
    int y = 0;
    ASSERT_TRUE(card.translate_coordinates(panel(), 0, 0, x, y));
    EXPECT_LE(x + card.get_allocated_width(), panel().get_allocated_width()) << state << ": the card fits the panel";
  }

  qv::testing::LocalZoneScope zone_{"UTC"};
  ai::test::AiNoteSettingsWorld ai_;
  std::shared_ptr<qv::test::ScriptedAiNoteAdapter> adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  std::shared_ptr<ai::AiNoteGenerationAdapterRouter> router_ = std::make_shared<ai::AiNoteGenerationAdapterRouter>(
      ai::AiNoteGenerationAdapterRouter::AdapterMap{{ai::AiNoteProvider::openAi, adapter_}});
};

TEST_F(TimelineInspectorAiNote, ASuggestionDraftsFromItsActivityLightAndDark) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    SCOPED_TRACE(themeName(mode));
    show(mode, 1000, 900);
    ai::AiNoteEpochEditor& card = openCard();
    EXPECT_EQ(card.get_name(), "ai-note-epoch:" + kProfile + ":" + suggestionId());
    EXPECT_EQ(card.controller().mainLabel(), "Generate");
    const std::string details = card.controller().contextDescription();
    EXPECT_NE(details.find("this suggestion\u2019s eligible activity"), std::string::npos) << details;
    shoot(card, "ready", {"Note", "Generate", "AI options"});

    adapter_->answerWith({"Reviewed the design."});
    Completer<void> gate = adapter_->holdBefore(0);
    const int started = adapter_->startedStreams();
    qv::testing::waitForFrames(card, 2);
    click(card.mainButton());
    ASSERT_TRUE(runUntil([&] { return adapter_->startedStreams() > started; }, std::chrono::seconds(5)))
        << card.controller().statusText();
    shoot(card, "generating", {"Cancel", "Generating\u2026"});
    EXPECT_NE(adapter_->sent().back().request.text().find("Design review notes"), std::string::npos)
        << "the suggestion's own activity is sent";
    gate.complete();
    ASSERT_TRUE(runUntil([&] { return panel().noteText() == "Reviewed the design."; })) << panel().noteText();
    close();
  }
}

}  // namespace
}  // namespace qv
