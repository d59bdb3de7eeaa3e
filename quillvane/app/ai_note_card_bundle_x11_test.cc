// The AI note card in the real bundle, by keyboard and pointer only: an
// OpenAI-compatible connection on a loopback provider is set up in the AI
// note settings page; a running entry opened in the task editor gets the
// provider's note with Improve, loses it with "Undo AI edit", gets it again
// and keeps it through Save and a restart; typing while the provider stalls
// cancels the request with its message, and the provider sees the client
// leave. In the timeline inspector, with screenshots allowed and a privacy
// rule that keeps only the browser's app name, a suggestion of browser and
// editor work drafts its note: the provider gets the editor's frame as the
// one image part, and neither the browser's frame nor its window title.
#include <sqlite3.h>

#include <glib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/morning_frames.h"
#include "quillvane/app/testing/screen_colour.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"
#include "testing/fakes/fake_model_provider.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/regular_expression.h"

namespace qv::ai_note_card_bundle_test {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kPushButton;
using test::kText;
using test::Node;
using test::runXdotool;

constexpr unsigned kComboBox = 11;
constexpr char kChanged[] = "The note changed during generation. Generate a new suggestion.";
// The morning's screenshots, as RGBA: the browser at 02:10 and the editor at
// 02:35 (the 02:10 suggestion's two activities), the browser at 04:30 (the
// next suggestion's).
constexpr std::uint32_t kBrowserBlue = 0x2266DDFF;
constexpr std::uint32_t kEditorGreen = 0x22AA44FF;
constexpr std::uint32_t kLaterRed = 0xDD4422FF;

std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

std::string decodeBase64(const std::string& text) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &size);
  std::string decoded(reinterpret_cast<const char*>(bytes), size);
  g_free(bytes);
  return decoded;
}

// The note of the one live entry, read past the application.
std::string storedNote(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string note;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM epochs WHERE is_deleted = 0", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      note = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return note;
}

// The fixture's bundles run in a zone where the scripted morning is over.
class AiNoteCardBundle : public test::TimelineMorningBundle {
 protected:
  // Starts the bundle and waits for its window; the entry database's path.
  fs::path start(Bundle& bundle, Accessibility& a11y) {
    const fs::path profile = test::openedProfile(bundle, home_.path(), "card.sock");
    EXPECT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    test::leaveFirstStartOffersForLater(a11y);
    window_ = x11_.waitForWindow(bundle.pid());
    EXPECT_NE(window_, static_cast<Window>(None));
    EXPECT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    const nlohmann::json state = nlohmann::json::parse(test::inspect(home_.path() / "sockets" / "card.sock"));
    return state["paths"]["database"].get<std::string>();
  }

  // The settings sheet's "AI note settings", scrolled into the window.
  void openSettingsPage(Accessibility& a11y) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    const std::array<int, 4> frame = x11_.geometryOf(window_);
    auto entry = a11y.waitFor(kPushButton, "Export to CSV");
    ASSERT_TRUE(entry) << a11y.describe();
    for (int attempt = 0; attempt < 12; ++attempt) {
      std::optional<Node> target = a11y.find(kPushButton, [](const std::string& t) { return t == "AI note settings"; });
      std::optional<std::array<int, 4>> box = target ? a11y.extents(*target) : std::nullopt;
      if (box && (*box)[1] >= 0 && (*box)[1] + (*box)[3] < frame[1] + frame[3] - 4) {
        ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *target));
        ASSERT_TRUE(a11y.waitFor(kLabel, "ai-note-no-default")) << a11y.describe();
        return;
      }
      std::optional<std::array<int, 4>> over = a11y.extents(*entry);
      ASSERT_TRUE(over) << a11y.lastError();
      ASSERT_TRUE(test::movePointer((*over)[0] + (*over)[2] / 2,
                                    std::min((*over)[1] + (*over)[3] / 2, frame[1] + frame[3] - 20)));
      ASSERT_TRUE(runXdotool({"click", "--repeat", "3", "--delay", "50", "5"}));
      ASSERT_TRUE(test::step("the sheet scrolled", [&] { return a11y.extents(*entry) != over; }));
    }
    FAIL() << "no \"AI note settings\" in the sheet";
  }

  // With `includeScreenshots`, the page's screenshot switch is turned on too.
  void addLoopbackConnection(Accessibility& a11y, bool includeScreenshots = false) {
    ASSERT_NO_FATAL_FAILURE(openSettingsPage(a11y));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-add-connection"));
    ASSERT_TRUE(runXdotool({"search", "--sync", "--onlyvisible", "--name", "^Add connection$", "windowfocus", "--sync"}));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-connection-name-field", "Loopback"));
    std::optional<Node> providers = a11y.waitFor(kComboBox, "ai-note-provider-field");
    ASSERT_TRUE(providers) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *providers));
    ASSERT_TRUE(a11y.waitFor(test::kMenuItem, "OpenAI-compatible")) << a11y.describe();
    ASSERT_TRUE(runXdotool({"key", "--delay", "100", "Down", "Down", "Return"}));
    ASSERT_TRUE(a11y.waitFor(kLabel, "API base URL")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-model-field", "gpt-test"));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-endpoint-field", provider_.rootUrl() + "/v1"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-connection-save"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "ai-note-default-badge")) << a11y.describe();
    if (includeScreenshots) {
      ASSERT_NO_FATAL_FAILURE(switchOn(a11y, "ai-note-include-screenshots"));
    }
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << a11y.describe();
  }

  // Turns the wheel until the switch shows, clicks it and waits until it
  // reads as on.
  void switchOn(Accessibility& a11y, const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, test::kToggleButton, name, x11_.geometryOf(window_)));
    ASSERT_TRUE(Accessibility::eventually([&] {
      std::optional<Node> now = a11y.find(test::kToggleButton, [&](const std::string& text) { return text == name; });
      return now && now->checked;
    })) << "\"" << name << "\" stayed off in\n" << a11y.describe();
  }

  // In the capture settings page reached from the settings sheet: the
  // profile's consent to active-window screenshots, and on its privacy rules
  // page a rule that keeps only the app name of `app`'s activity.
  void allowScreenshotsAndTrackOnlyTheAppOf(Accessibility& a11y, const std::string& app) {
    const std::array<int, 4> frame = x11_.geometryOf(window_);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Export to CSV")) << "the sheet is not open in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Capture settings and status", frame));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Automated capture settings")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(switchOn(a11y, "Capture active-window screenshots"));

    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Manage privacy rules", frame));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Privacy rules")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Add rule"));
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "Pattern", app));
    std::optional<Node> treatment = a11y.waitFor(test::kToggleButton, test::startsWith("Treatment: "));
    ASSERT_TRUE(treatment) << "no treatment drop-down in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *treatment));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kMenuItem, "Track app only"));
    ASSERT_TRUE(a11y.waitFor(test::kToggleButton, "Treatment: Track app only")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save rule"));
    ASSERT_TRUE(a11y.waitUntilGone(kPushButton, is("Save rule"))) << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kLabel, "App name contains \u201C" + app + "\u201D")) << a11y.describe();

    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Automated capture settings")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
    ASSERT_TRUE(a11y.waitUntilGone(kLabel, is("Automated capture settings"))) << a11y.describe();
  }

  // A running entry started from the list view.
  void startEntry(Accessibility& a11y, const std::string& title) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kToggleButton, "View: Timeline"));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, test::kMenuItem, "List"));
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    std::optional<Node> input = a11y.waitFor(kText, [](const std::string&) { return true; });
    ASSERT_TRUE(input) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, *input, title));
    ASSERT_NO_FATAL_FAILURE(test::pressOn(a11y, *input, "Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << a11y.describe();
  }

  // Opens the running entry's tile in the task editor and waits for the card.
  void openEditor(Accessibility& a11y) {
    auto running = [](const std::string& text) {
      return tracking::RegularExpression("^[0-9]{1,2}:[0-9]{2}( [AP]M)? - currently tracking$").search(text);
    };
    std::optional<Node> tile = a11y.waitFor(kLabel, running);
    ASSERT_TRUE(tile) << "no running tile in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *tile));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Edit activity")) << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kPushButton, "ai-note-generate")) << "no AI note card in\n" << a11y.describe();
  }

  std::optional<Node> status(Accessibility& a11y, const std::string& text) {
    return a11y.waitFor(test::kStatusBar, text);
  }

  test::FakeModelProvider provider_{test::FakeModelProvider::Protocol::openAi};
};

TEST_F(AiNoteCardBundle, ImproveUndoSaveAndRestartThenTypingWhileTheProviderStallsCancels) {
  fs::path database;
  {
    Bundle bundle(test::bundleEnvironment(home_.path(), "card.sock"));
    Accessibility a11y;
    database = start(bundle, a11y);
    ASSERT_NO_FATAL_FAILURE(addLoopbackConnection(a11y));
    ASSERT_NO_FATAL_FAILURE(startEntry(a11y, "Pricing page"));
    ASSERT_NO_FATAL_FAILURE(openEditor(a11y));

    // A blank note drafts; a hand-made entry has no tracked evidence.
    std::optional<Node> main = a11y.waitFor(kPushButton, "ai-note-generate");
    ASSERT_TRUE(main);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *main));
    ASSERT_TRUE(status(a11y, "There is not enough tracked evidence to draft this epoch.")) << a11y.describe();
    EXPECT_TRUE(provider_.chats().empty()) << "nothing was sent";

    ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "task-editor-notes", "Old note"));
    test::FakeModelProvider::ChatScript answer;
    answer.deltas = {"Updated ", "the pricing page."};
    provider_.script(answer);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-generate"));
    std::optional<Node> notes = a11y.waitFor(kText, "task-editor-notes");
    ASSERT_TRUE(notes);
    ASSERT_TRUE(test::step("the provider's note is in the field",
                           [&] { return a11y.textOf(*notes) == "Updated the pricing page."; }))
        << a11y.textOf(*notes);
    ASSERT_EQ(provider_.chats().size(), 1u);
    EXPECT_NE(provider_.chats()[0].text().find("Old note"), std::string::npos) << "improve sends the note";
    EXPECT_TRUE(status(a11y, "AI edit \u00b7 Unsaved changes")) << a11y.describe();

    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-undo"));
    ASSERT_TRUE(test::step("undo restores the old note", [&] { return a11y.textOf(*notes) == "Old note"; }))
        << a11y.textOf(*notes);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-generate"));
    ASSERT_TRUE(test::step("the note again", [&] { return a11y.textOf(*notes) == "Updated the pricing page."; }));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Stop tracking")) << "the editor did not close\n" << a11y.describe();
    EXPECT_TRUE(test::step("saved", [&] { return storedNote(database) == "Updated the pricing page."; }));
    ASSERT_NO_FATAL_FAILURE(test::closeBundle(x11_, bundle));
  }
  EXPECT_EQ(storedNote(database), "Updated the pricing page.") << "kept after the session";

  Bundle bundle(test::bundleEnvironment(home_.path(), "card.sock"));
  Accessibility a11y;
  start(bundle, a11y);
  ASSERT_NO_FATAL_FAILURE(openEditor(a11y));
  std::optional<Node> notes = a11y.waitFor(kText, "task-editor-notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(a11y.textOf(*notes), "Updated the pricing page.") << "the saved note after a restart";

  test::FakeModelProvider::ChatScript stalled;
  stalled.deltas = {"Never "};
  stalled.stall = true;
  provider_.script(stalled);
  const std::size_t sent = provider_.chats().size();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-generate"));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "ai-note-cancel")) << a11y.describe();
  ASSERT_TRUE(test::step("the request reached the provider", [&] { return provider_.chats().size() == sent + 1; }));
  ASSERT_NO_FATAL_FAILURE(test::clickUntil(a11y, *notes, "the notes field takes the keys", [&] { return a11y.focused(*notes); }));
  ASSERT_TRUE(runXdotool({"key", "End", "exclam"}));
  ASSERT_TRUE(status(a11y, kChanged)) << a11y.describe();
  EXPECT_TRUE(provider_.waitForDisconnect(std::chrono::seconds(20))) << "the client left the stalled answer";
  EXPECT_EQ(a11y.textOf(*notes), "Updated the pricing page.!") << "nothing of the answer was written";
  EXPECT_TRUE(a11y.waitFor(kPushButton, "ai-note-generate")) << "idle again";
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Cancel"));
  ASSERT_NO_FATAL_FAILURE(test::closeBundle(x11_, bundle));
}

TEST_F(AiNoteCardBundle, InTheInspectorASuggestionSendsOnlyItsEligibleFramesAndNothingOfAHiddenActivity) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  test::putMorningFrame(profile_, 2, kBrowserBlue, test::morningAt);
  test::putMorningFrame(profile_, 3, kEditorGreen, test::morningAt);
  test::putMorningFrame(profile_, 6, kLaterRed, test::morningAt);
  Bundle bundle(environment("inspector.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "inspector.sock", a11y, 1200));
  // As tall as the screen allows, so the inspector's notes show above its
  // action shelf.
  ASSERT_TRUE(runXdotool({"windowsize", std::to_string(window_), "1200", "1000"}));
  ASSERT_TRUE(Accessibility::eventually([&] { return x11_.geometryOf(window_)[3] == 1000; }));
  ASSERT_NO_FATAL_FAILURE(addLoopbackConnection(a11y, true));
  // The browser's window titles and screenshots are kept out from now on;
  // its activity stays in the 02:10 suggestion under its app name.
  ASSERT_NO_FATAL_FAILURE(allowScreenshotsAndTrackOnlyTheAppOf(a11y, "Browser"));

  std::optional<Node> block =
      wheelToBlock(a11y, blockAt("Suggestion", test::morningAt(40), test::morningAt(90)));
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  ASSERT_TRUE(a11y.waitFor(kLabel, is("Hidden by a privacy rule"))) << "the rule hides nothing in\n" << a11y.describe();

  // The suggestion's notes, drafted with Generate.
  std::optional<Node> notesToggle = a11y.waitFor(kPushButton, is("Add notes, Optional"));
  ASSERT_TRUE(notesToggle) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *notesToggle));
  std::optional<Node> generate = a11y.waitFor(kPushButton, "ai-note-generate");
  ASSERT_TRUE(generate) << "no AI note card in\n" << a11y.describe();
  test::FakeModelProvider::ChatScript answer;
  answer.deltas = {"Reviewed ", "the report."};
  provider_.script(answer);
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *generate));
  std::optional<Node> notes = a11y.waitFor(kText, "Notes (optional)");
  ASSERT_TRUE(notes) << a11y.describe();
  ASSERT_TRUE(test::step("the provider's note is in the field",
                         [&] { return a11y.textOf(*notes) == "Reviewed the report."; }))
      << a11y.textOf(*notes) << "\n" << provider_.chats().size() << " requests\n" << a11y.describe();

  const std::vector<test::FakeModelProvider::ChatRecord> chats = provider_.chats();
  ASSERT_EQ(chats.size(), 1u);
  const std::string text = chats[0].text();
  EXPECT_NE(text.find("report.md - Editor"), std::string::npos) << "the editor's activity is sent";
  EXPECT_EQ(chats[0].body.dump().find("Release notes"), std::string::npos) << "the browser's window title is not sent";
  const std::vector<std::pair<std::string, std::string>> images = chats[0].images();
  ASSERT_EQ(images.size(), 1u) << "only the editor's frame; the browser's is hidden, the 04:30 one outside";
  EXPECT_EQ(images[0].first, "image/jpeg");
  const std::optional<test::DecodedPicture> picture = test::decodePicture(decodeBase64(images[0].second));
  ASSERT_TRUE(picture) << "the image part is no picture";
  EXPECT_EQ(picture->width, 320);
  EXPECT_EQ(picture->height, 200);
  EXPECT_TRUE(test::closeTo(picture->middle, kEditorGreen >> 8)) << "the frame sent shows " << std::hex << picture->middle;
  close(bundle);
}

}  // namespace
}  // namespace qv::ai_note_card_bundle_test
