// The AI note settings page in the real bundle, as a person meets it: the
// settings sheet's entry opens it; a cancelled connection dialog leaves no
// trace; an OpenAI-compatible connection on a loopback provider is added,
// becomes the default and answers the model test; the back action returns
// to the tracker. An OpenAI connection's key goes to the keyring under the
// profile and into no file; the ChatGPT sign-in runs through the Codex
// stand-in on the search path and the desktop's https handler, and quitting
// leaves no Codex child behind.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/process_test_support.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "testing/fakes/codex/installed_fake_codex.h"
#include "testing/fakes/fake_model_provider.h"
#include "testing/fakes/temp_dir.h"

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
using test::X11Client;

// AT-SPI's role of a drop-down.
constexpr unsigned kComboBox = 11;

class AiNoteSettingsBundle : public ::testing::Test {
 protected:
  AiNoteSettingsBundle() {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  // Presses an entry of the settings sheet at the window's bottom, turning
  // the wheel over the sheet until the entry is inside the window.
  static void clickSheetEntry(Accessibility& a11y, const std::string& name, int windowBottom) {
    auto entry = a11y.waitFor(kPushButton, "Export to CSV");
    ASSERT_TRUE(entry) << "the sheet is not open in\n" << a11y.describe();
    for (int attempt = 0; attempt < 12; ++attempt) {
      std::optional<Node> target = a11y.find(kPushButton, [&](const std::string& text) { return text == name; });
      std::optional<std::array<int, 4>> box = target ? a11y.extents(*target) : std::nullopt;
      if (box && (*box)[1] >= 0 && (*box)[1] + (*box)[3] < windowBottom - 4) {
        ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *target));
        return;
      }
      std::optional<std::array<int, 4>> over = a11y.extents(*entry);
      ASSERT_TRUE(over) << a11y.lastError();
      ASSERT_TRUE(test::movePointer((*over)[0] + (*over)[2] / 2, std::min((*over)[1] + (*over)[3] / 2, windowBottom - 20)));
      ASSERT_TRUE(runXdotool({"click", "--repeat", "3", "--delay", "50", "5"}));
      ASSERT_TRUE(test::step("the sheet scrolled", [&] {
        std::optional<std::array<int, 4>> now = a11y.extents(*entry);
        return !now || now != over;
      }));
    }
    FAIL() << "no \"" << name << "\" in the sheet";
  }
  static void focusDialog(const std::string& title) {
    ASSERT_TRUE(
        runXdotool({"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus", "--sync"}));
  }
  // Whether any file under `root` holds `text`.
  static bool anyFileHolds(const fs::path& root, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), {});
      if (content.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The profile's id, from the bundle's inspection socket.
  std::string profileId(const std::string& socket) const {
    return nlohmann::json::parse(test::inspect(home_.path() / "sockets" / socket))["profile"]["id"].get<std::string>();
  }
  // Starts the bundle and opens the AI note settings page from the sheet.
  void openPage(Bundle& bundle, Accessibility& a11y, const std::string& socket, fs::path* profile = nullptr) {
    const fs::path opened = test::openedProfile(bundle, home_.path(), socket);
    if (profile != nullptr) *profile = opened;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    const std::array<int, 4> frame = x11_.geometryOf(window);
    ASSERT_NO_FATAL_FAILURE(clickSheetEntry(a11y, "AI note settings", frame[1] + frame[3]));
    ASSERT_TRUE(a11y.waitFor(kLabel, "ai-note-no-default")) << a11y.describe();
  }

  test::TempDir home_;
  X11Client x11_;
};

// What the keyring holds under `key` in the application's schema, or none.
std::optional<std::string> keyringValue(const std::string& key) {
  const std::string command = "secret-tool lookup xdg:schema app.quillvane.Tracker.secrets key '" + key + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char chunk[256];
  for (size_t count; (count = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, count);
  if (pclose(pipe) != 0) return std::nullopt;
  return text;
}

void clearKeyring(const std::string& key) {
  std::system(("secret-tool clear xdg:schema app.quillvane.Tracker.secrets key '" + key + "'").c_str());
}

// The processes running the program at `executable`.
std::vector<int> processesOf(const fs::path& executable) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && exe == executable) found.push_back(std::stoi(name));
  }
  return found;
}

TEST_F(AiNoteSettingsBundle, TheSheetOpensThePageWhoseDialogCancelsAndWhoseBackActionLeaves) {
  Bundle bundle(test::bundleEnvironment(home_.path(), "ai.sock"));
  const fs::path profile = test::openedProfile(bundle, home_.path(), "ai.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  const std::array<int, 4> frame = x11_.geometryOf(window);
  ASSERT_NO_FATAL_FAILURE(clickSheetEntry(a11y, "AI note settings", frame[1] + frame[3]));
  std::optional<Node> line = a11y.waitFor(kLabel, "ai-note-no-default");
  ASSERT_TRUE(line) << a11y.describe();
  EXPECT_EQ(a11y.textOf(*line), "No default connection");

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-add-connection"));
  ASSERT_NO_FATAL_FAILURE(focusDialog("Add connection"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-connection-name-field", "Dropped"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Cancel"));
  ASSERT_TRUE(a11y.waitUntilGone(kText, [](const std::string& name) { return name == "ai-note-connection-name-field"; }))
      << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, [](const std::string& name) { return name == "ai-note-no-default"; }))
      << "a cancelled dialog adds nothing";

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& name) { return name == "ai-note-add-connection"; }))
      << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "no way back in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::closeBundle(x11_, bundle));
  EXPECT_FALSE(anyFileHolds(profile, "Dropped"));
}

TEST_F(AiNoteSettingsBundle, AnOpenAiCompatibleConnectionOnALoopbackProviderIsAddedAndAnswersTheTest) {
  test::FakeModelProvider provider(test::FakeModelProvider::Protocol::openAi);
  Bundle bundle(test::bundleEnvironment(home_.path(), "ai-test.sock"));
  const fs::path profile = test::openedProfile(bundle, home_.path(), "ai-test.sock");
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window)}));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  const std::array<int, 4> frame = x11_.geometryOf(window);
  ASSERT_NO_FATAL_FAILURE(clickSheetEntry(a11y, "AI note settings", frame[1] + frame[3]));
  ASSERT_TRUE(a11y.waitFor(kLabel, "ai-note-no-default")) << a11y.describe();

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-add-connection"));
  ASSERT_NO_FATAL_FAILURE(focusDialog("Add connection"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-connection-name-field", "Loopback"));
  // OpenAI, Anthropic, OpenAI-compatible: two steps down the provider menu.
  std::optional<Node> providers = a11y.waitFor(kComboBox, "ai-note-provider-field");
  ASSERT_TRUE(providers) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *providers));
  ASSERT_TRUE(a11y.waitFor(test::kMenuItem, "OpenAI-compatible")) << a11y.describe();
  ASSERT_TRUE(runXdotool({"key", "--delay", "100", "Down", "Down", "Return"}));
  ASSERT_TRUE(a11y.waitFor(kLabel, "API base URL")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-model-field", "gpt-test"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-endpoint-field", provider.rootUrl() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-connection-save"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "ai-note-default-badge")) << a11y.describe();
  std::optional<Node> current = a11y.waitFor(kLabel, "ai-note-current-default");
  ASSERT_TRUE(current) << a11y.describe();
  EXPECT_EQ(a11y.textOf(*current), "Default: Loopback \u00b7 gpt-test");

  auto startsWith = [](std::string prefix) {
    return [prefix](const std::string& text) { return text.starts_with(prefix); };
  };
  std::optional<Node> testButton = a11y.waitFor(kPushButton, startsWith("ai-note-test-"));
  ASSERT_TRUE(testButton) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *testButton));
  ASSERT_NO_FATAL_FAILURE(focusDialog("Test this model\\?"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-confirm-model-test"));
  std::optional<Node> status = a11y.waitFor(kLabel, startsWith("ai-note-test-status-"));
  ASSERT_TRUE(status) << a11y.describe();
  EXPECT_TRUE(test::step("the test result shows",
                         [&] { return a11y.textOf(*status) == "The connection and model responded."; }))
      << a11y.textOf(*status);
  std::vector<test::FakeModelProvider::ChatRecord> chats = provider.chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_FALSE(chats[0].header("Authorization")) << "no key, no Authorization";
  EXPECT_EQ(chats[0].model(), "gpt-test");
  EXPECT_EQ(chats[0].text(), "Reply with OK.");
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  ASSERT_TRUE(a11y.waitUntilGone(kPushButton, [](const std::string& name) { return name == "ai-note-add-connection"; }))
      << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kPushButton, "Settings")) << "no way back in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::closeBundle(x11_, bundle));
  EXPECT_TRUE(anyFileHolds(profile, "Loopback")) << "the connection is in the profile's settings";
}

TEST_F(AiNoteSettingsBundle, AnOpenAiKeyGoesToTheKeyringUnderTheProfileAndIntoNoFile) {
  constexpr char kKey[] = "sk-bundle-keyring-7f3a";
  Bundle bundle(test::bundleEnvironment(home_.path(), "ai-key.sock"));
  Accessibility a11y;
  fs::path profile;
  ASSERT_NO_FATAL_FAILURE(openPage(bundle, a11y, "ai-key.sock", &profile));
  const std::string profileKey = profileId("ai-key.sock");

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-add-connection"));
  ASSERT_NO_FATAL_FAILURE(focusDialog("Add connection"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-connection-name-field", "Keyed"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, kText, "ai-note-model-field", "gpt-4.1-mini"));
  ASSERT_NO_FATAL_FAILURE(test::typeInto(a11y, test::kPasswordText, "ai-note-api-key-field", kKey));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-connection-save"));
  ASSERT_TRUE(a11y.waitFor(kLabel, "ai-note-default-badge")) << a11y.describe();
  ASSERT_TRUE(a11y.waitFor(kLabel, "API key saved")) << a11y.describe();
  std::optional<Node> current = a11y.waitFor(kLabel, "ai-note-current-default");
  ASSERT_TRUE(current) << a11y.describe();
  EXPECT_EQ(a11y.textOf(*current), "Default: Keyed \u00b7 gpt-4.1-mini");
  std::optional<Node> testButton =
      a11y.waitFor(kPushButton, [](const std::string& name) { return name.starts_with("ai-note-test-"); });
  ASSERT_TRUE(testButton) << a11y.describe();
  const std::string connection = testButton->name.substr(std::string("ai-note-test-").size());
  const std::string entry = "profile/" + profileKey + "/ai_note_api_key_v1_" + connection;
  EXPECT_EQ(keyringValue(entry), kKey) << "the key is in the keyring under the profile";
  ASSERT_NO_FATAL_FAILURE(test::closeBundle(x11_, bundle));

  EXPECT_TRUE(anyFileHolds(profile, connection)) << "the connection is in the profile's settings";
  EXPECT_FALSE(anyFileHolds(home_.path(), kKey)) << "the key is in no file: not the settings, not a log";
  EXPECT_EQ(keyringValue(entry), kKey) << "the key outlasts the session";
  clearKeyring(entry);
}

TEST_F(AiNoteSettingsBundle, TheChatGptSignInRunsThroughCodexAndQuittingLeavesNoCodexChild) {
  // The desktop's https handler: writes the URL it is given where the Codex
  // stand-in waits for it before it completes the sign-in.
  const fs::path opened = home_.path() / "opened-url";
  const fs::path browser = home_.path() / "browser.sh";
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << ".part' && mv '" << opened.string()
                         << ".part' '" << opened.string() << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  fs::create_directories(home_.path() / "data" / "applications");
  fs::create_directories(home_.path() / "config");
  std::ofstream(home_.path() / "data" / "applications" / "qv-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(home_.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=qv-test-browser.desktop\n";
  test::InstalledFakeCodex codex(nlohmann::ordered_json{{"browser_file", opened.string()}});

  std::map<std::string, std::string> environment = test::bundleEnvironment(home_.path(), "ai-codex.sock");
  const char* path = std::getenv("PATH");
  environment["PATH"] = codex.bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  Bundle bundle(environment);
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openPage(bundle, a11y, "ai-codex.sock"));
  std::optional<Node> status = a11y.waitFor(kLabel, "ai-note-codex-status");
  ASSERT_TRUE(status) << a11y.describe();
  EXPECT_TRUE(test::step("the sign-in state is known", [&] { return a11y.textOf(*status) == "Not signed in"; }))
      << a11y.textOf(*status);
  EXPECT_FALSE(codex.records().empty()) << "the status came from the Codex on the search path";

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "ai-note-codex-connect"));
  EXPECT_TRUE(test::step("signed in", [&] { return a11y.textOf(*status) == "Signed in for this profile"; }))
      << a11y.textOf(*status) << "\n" << a11y.describe();
  EXPECT_EQ(test::contentOf(opened), "https://auth.openai.com/oauth/authorize?state=s")
      << "the sign-in page opened in the desktop's browser";
  EXPECT_TRUE(a11y.waitFor(kPushButton, "ai-note-codex-sign-out")) << a11y.describe();
  bool loggedIn = false;
  for (const auto& line : codex.received()) loggedIn = loggedIn || line.value("method", std::string()) == "account/login/start";
  EXPECT_TRUE(loggedIn) << "the sign-in went to the app server";
  ASSERT_FALSE(processesOf(codex.executable()).empty()) << "the app server runs while the page is open";

  ASSERT_NO_FATAL_FAILURE(test::closeBundle(x11_, bundle));
  EXPECT_EQ(processesOf(codex.executable()), std::vector<int>{}) << "a Codex child outlived the application";
  for (const auto& record : codex.records()) {
    EXPECT_TRUE(qv::test::processEndsWithin(record["pid"].get<int>(), std::chrono::milliseconds(0)))
        << "Codex child " << record["pid"] << " still runs";
  }
}

}  // namespace
}  // namespace qv
