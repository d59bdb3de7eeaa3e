// The AI note card in the real bundle, by keyboard and pointer only: an
// OpenAI-compatible connection on a loopback provider is set up in the AI
// note settings page; a running entry opened in the task editor gets the
// provider's note with Improve, loses it with "Undo AI edit", gets it again
// and keeps it through Save and a restart; typing while the provider stalls
// cancels the request with its message, and the provider sees the client
// leave.
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/fake_model_provider.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/regular_expression.h"

namespace qv {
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

class AiNoteCardBundle : public ::testing::Test {
 protected:
  AiNoteCardBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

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

  void addLoopbackConnection(Accessibility& a11y) {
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
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Settings")) << a11y.describe();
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

  test::TempDir home_;
  test::X11Client x11_;
  Window window_ = None;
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

}  // namespace
}  // namespace qv
