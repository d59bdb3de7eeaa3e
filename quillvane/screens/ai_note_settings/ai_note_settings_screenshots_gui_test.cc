// The AI note settings page and its connection dialog as drawn in both
// themes, in the window's size, saved as <build>/screenshots/ai-settings-
// <state>-<theme>.png and ai-connection-dialog-<state>-<theme>.png, with
// what a person sees checked on each: the texts, the left edges lining up,
// nothing past the right edge, and that the themes differ (the dialogs
// included). Each state is reached with the pointer and the keyboard over
// the real keyring, the Codex stand-in and a scripted model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/ids/uuid.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/ai_note_settings/ai_note_settings_page.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::ai {
namespace {

using autotracking::test::click;
using autotracking::test::clickNamed;
using autotracking::test::findNamed;
using autotracking::test::named;
using autotracking::test::typeInto;
using qv::testing::runUntil;
using Json = nlohmann::ordered_json;

constexpr int kWidth = 396;
constexpr int kHeight = 720;

std::string themeName(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

struct Shown {
  std::string text;
  int left = 0;
  int right = 0;
};

// The visible texts under `root`, top to bottom, with their edges in `root`.
std::vector<Shown> textsIn(Gtk::Widget& root) {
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

std::optional<int> leftOf(Gtk::Widget& root, const std::string& text) {
  for (const Shown& shown : textsIn(root)) {
    if (shown.text == text) return shown.left;
  }
  return std::nullopt;
}

// Every mapped widget under `root` that reaches past `width`, by name.
std::vector<std::string> overruns(Gtk::Widget& root, int width) {
  std::vector<std::string> found;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (!widget.get_mapped()) return;
    int x = 0;
    int y = 0;
    widget.translate_coordinates(root, 0, 0, x, y);
    if (x + widget.get_allocated_width() > width) {
      auto* label = dynamic_cast<Gtk::Label*>(&widget);
      found.push_back(std::string(G_OBJECT_TYPE_NAME(widget.gobj())) + " " + widget.get_name() +
                      (label ? " \"" + label->get_text() + "\"" : "") + " ends at " +
                      std::to_string(x + widget.get_allocated_width()));
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  return found;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// 0xRRGGBB of the surface's pixel 6 px in from its lower left corner.
guint32 cornerOf(const Cairo::RefPtr<Cairo::ImageSurface>& surface) {
  return qv::testing::pixelAt(surface, 6, surface->get_height() - 6) & 0xffffff;
}

int brightnessOf(guint32 rgb) { return (((rgb >> 16) & 0xff) + ((rgb >> 8) & 0xff) + (rgb & 0xff)) / 3; }

void save(const Cairo::RefPtr<Cairo::ImageSurface>& surface, const std::string& name) {
  const auto file = qv::testing::screenshotDirectory() / (name + ".png");
  surface->write_to_png(file.string());
  EXPECT_TRUE(std::filesystem::exists(file)) << file;
}

Gtk::Window* openWindow(const std::string& name) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_name() == name && window->get_mapped()) return window;
  }
  return nullptr;
}

Gtk::Window& waitForWindow(const std::string& name) {
  Gtk::Window* found = nullptr;
  if (!runUntil([&] { return (found = openWindow(name)) != nullptr; })) throw std::runtime_error("no " + name);
  qv::testing::giveKeyboardFocus(*found);
  qv::testing::pumpEvents();
  return *found;
}

// Clicks the button of `root` that reads `label`.
void clickLabelled(Gtk::Widget& root, const std::string& label) {
  qv::testing::waitForFrames(root, 2);
  Gtk::Button* found = nullptr;
  std::function<void(Gtk::Widget&)> walk = [&](Gtk::Widget& widget) {
    if (auto* button = dynamic_cast<Gtk::Button*>(&widget); button && button->get_mapped() && button->get_label() == label) {
      found = button;
    }
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) walk(*child);
    }
  };
  walk(root);
  ASSERT_NE(found, nullptr) << label;
  click(*found);
}

bool labelReads(Gtk::Widget& root, const std::string& name, const std::string& text) {
  auto* label = dynamic_cast<Gtk::Label*>(findNamed(root, name));
  return label != nullptr && label->get_mapped() && label->get_text() == text;
}

// The page for `repository` in the application's themed frame in a window of
// the application's size.
class Screen {
 public:
  Screen(ThemeMode mode, AiNoteSettingsPage::Options options)
      : frame_("Quillvane", material_.light(), material_.dark(), mode), page_(std::move(options)) {
    frame_.add(page_);
    window_.add(frame_);
    window_.showAndWait();
    qv::testing::giveKeyboardFocus(window_);
  }
  ~Screen() {
    frame_.remove();
    window_.remove();
    qv::testing::pumpEvents();
  }

  AiNoteSettingsPage& page() { return page_; }
  Gtk::Window& window() { return window_; }
  const std::string& theme() const { return frame_.activeTheme().cssClass; }

  // Once loaded, and the Codex status is known.
  ::testing::AssertionResult loaded() {
    if (!runUntil([&] {
          return page_.controller()->settings() && page_.controller()->codexConnected().has_value() &&
                 !page_.controller()->busy();
        })) {
      return ::testing::AssertionFailure() << "the page never loaded";
    }
    qv::testing::waitForFrames(page_, 3);
    return ::testing::AssertionSuccess();
  }

  // Scrolls the list to its end once its length has settled.
  void scrollToEnd() {
    auto& list = named<Gtk::ScrolledWindow>(page_, "ai-note-settings");
    Glib::RefPtr<Gtk::Adjustment> scroll = list.get_vadjustment();
    double end = -1;
    for (int turn = 0; turn < 20 && end != scroll->get_upper() - scroll->get_page_size(); ++turn) {
      end = scroll->get_upper() - scroll->get_page_size();
      scroll->set_value(end);
      qv::testing::waitForFrames(page_, 2);
    }
  }

  // Whether `widget` is wholly inside the list's visible part.
  bool inView(Gtk::Widget& widget) {
    auto& list = named<Gtk::ScrolledWindow>(page_, "ai-note-settings");
    int x = 0;
    int top = 0;
    widget.translate_coordinates(list, 0, 0, x, top);
    return top >= 0 && top + widget.get_allocated_height() <= list.get_allocated_height();
  }

  // Checks what a person sees and saves the window as drawn.
  Cairo::RefPtr<Cairo::ImageSurface> capture(const std::string& name, const std::vector<std::string>& expected) {
    qv::testing::waitForFrames(page_, 3);
    checkTexts(window_, expected, kWidth);
    // Section titles, lines and buttons start on one left edge.
    const std::optional<int> edge = leftOf(window_, "Connections");
    if (edge) {
      for (const char* text : {"Writing instructions", "Screenshots", "Note style"}) {
        if (const std::optional<int> left = leftOf(window_, text)) {
          EXPECT_EQ(*left, *edge) << text;
        }
      }
    }
    auto surface = qv::testing::renderWidget(window_);
    EXPECT_EQ(surface->get_width(), kWidth);
    EXPECT_EQ(surface->get_height(), kHeight);
    save(surface, name);
    return surface;
  }

  // Checks the open dialog as a person sees it over the page: it fits over
  // the window, wears the page's theme, and shows `expected`; saves it.
  Cairo::RefPtr<Cairo::ImageSurface> captureDialog(Gtk::Window& dialog, const std::string& name,
                                                   const std::vector<std::string>& expected) {
    qv::testing::waitForFrames(dialog, 3);
    const int width = dialog.get_allocated_width();
    EXPECT_GE(width, 320) << name;
    EXPECT_LE(width, kWidth) << name << ": the dialog fits over the window";
    checkTexts(dialog, expected, width);
    auto surface = qv::testing::renderWidget(dialog);
    checkDialogTheme(surface, name);
    save(surface, name);
    return surface;
  }

  // A dialog's surface is dark in the dark theme and light in the light one,
  // as the page behind it.
  void checkDialogTheme(const Cairo::RefPtr<Cairo::ImageSurface>& surface, const std::string& name) {
    const int inside = brightnessOf(qv::testing::pixelAt(surface, 10, 10) & 0xffffff);
    const int page = brightnessOf(cornerOf(qv::testing::renderWidget(window_)));
    if (frame_.brightness() == Brightness::dark) {
      EXPECT_LT(inside, 96) << name << ": a light dialog over the dark page";
    } else {
      EXPECT_GT(inside, 160) << name << ": a dark dialog over the light page";
    }
    EXPECT_LT(std::abs(inside - page), 48) << name << ": the dialog's surface is far from the page's";
  }

  static void checkTexts(Gtk::Widget& root, const std::vector<std::string>& expected, int width) {
    for (const std::string& text : expected) {
      const std::optional<int> left = leftOf(root, text);
      EXPECT_TRUE(left) << "no \"" << text << "\" shown";
      if (left) {
        EXPECT_GE(*left, 8) << text;
      }
    }
    const std::vector<std::string> past = overruns(root, width);
    EXPECT_TRUE(past.empty()) << "past the right edge (" << width << " px):\n" << joined(past);
  }

 private:
  MaterialTheme material_;
  AppFrame frame_;
  qv::testing::TestWindow window_;
  AiNoteSettingsPage page_;
};

class AiNoteSettingsScreenshots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  AiNoteSettingsScreenshots() { Di::resetForTesting(); }
  ~AiNoteSettingsScreenshots() override { Di::resetForTesting(); }

  AiNoteSettingsPage::Options options(test::ServiceWorld& codex) {
    AiNoteSettingsPage::Options options;
    options.repository = world_.repository(world_.profile);
    options.adjust = [&codex, adapter = adapter_](AiNoteSettingsController::Options o) {
      o.codex = codex.service.get();
      o.createGenerationAdapter = [adapter] { return adapter; };
      // No provider answers here: a listing fails rather than leave the machine.
      o.createModelDiscoveryService = [] {
        return std::make_shared<AiNoteModelDiscoveryService>(
            std::make_shared<HttpClient>(), ApiProviderDefaults{"https://127.0.0.1:9/v1", "https://127.0.0.1:9"});
      };
      return o;
    };
    return options;
  }

  std::string store(const std::string& name, AiNoteProvider provider, const std::string& model,
                    std::optional<std::string> key = {}, std::optional<std::string> endpoint = {},
                    test::Default change = test::Default::keep) {
    AiNoteNamedConnection connection{generateUuidV4(), name, provider, model, std::move(endpoint)};
    runTask(world_.repository(world_.profile)->saveConnection(connection, test::withKey(std::move(key), change)));
    return connection.id;
  }

  // The three API connections of a person who uses them all, the first the
  // default; its name is long enough to be cut.
  void storeApiConnections() {
    work_ = store("Client reporting for the quarterly timesheets", AiNoteProvider::openAi, "gpt-4.1-mini",
                  "sk-shot-key", {}, test::Default::make);
    local_ = store("Local", AiNoteProvider::openAiCompatible,
                   "a-locally-served-model-with-a-rather-long-identifier-q4-k-m-gguf", {}, "http://127.0.0.1:8080/v1");
    claude_ = store("Claude", AiNoteProvider::anthropic, "claude-sonnet-4", "sk-ant-shot");
    // Its key was since removed from the keyring.
    runTask(world_.keyring->remove("profile/" + world_.profile + "/" + kAiNoteApiKeyPrefix + claude_));
  }

  test::AiNoteSettingsWorld world_;
  std::shared_ptr<qv::test::ScriptedAiNoteAdapter> adapter_ = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  std::string work_;
  std::string local_;
  std::string claude_;
};

TEST_F(AiNoteSettingsScreenshots, EmptyAndWithConnections) {
  test::ServiceWorld codex;
  std::map<ThemeMode, guint32> corners;
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Screen screen(mode, options(codex));
    ASSERT_TRUE(screen.loaded());
    // The instructions field is as tall as the default text, up to its ten lines.
    auto& view = named<Gtk::TextView>(screen.page(), "ai-note-writing-instructions");
    auto* frame = dynamic_cast<Gtk::ScrolledWindow*>(view.get_parent());
    ASSERT_NE(frame, nullptr);
    EXPECT_LE(frame->get_vadjustment()->get_upper(), frame->get_vadjustment()->get_page_size())
        << "the default instructions are cut off";
    corners[mode] = cornerOf(screen.capture("ai-settings-empty-" + themeName(mode),
                                            {"Connections", "No default connection", "Add connection",
                                             "Codex \u00b7 ChatGPT subscription", "Not signed in",
                                             "Sign in with ChatGPT", "Writing instructions", "Note style"}));
  }
  EXPECT_NE(corners[ThemeMode::light], corners[ThemeMode::dark]) << "the themes differ";
  storeApiConnections();
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Screen screen(mode, options(codex));
    ASSERT_TRUE(screen.loaded());
    Gtk::Widget& page = screen.page();
    ASSERT_TRUE(findNamed(page, "ai-note-connection-" + claude_));
    screen.capture("ai-settings-connections-" + themeName(mode),
                   {"Default: Client reporting for the quarterly timesheets \u00b7 gpt-4.1-mini", "Default",
                    "OpenAI \u00b7 gpt-4.1-mini", "API key saved", "Local", "API key optional", "Claude",
                    "Anthropic \u00b7 claude-sonnet-4", "API key required", "Test model"});
    // The long name is cut rather than pushing its badge away.
    auto& badge = named<Gtk::Label>(page, "ai-note-default-badge");
    int badgeX = 0;
    int unused = 0;
    badge.translate_coordinates(screen.window(), 0, 0, badgeX, unused);
    EXPECT_LT(badgeX + badge.get_allocated_width(), kWidth - 8);
    EXPECT_NE(findNamed(page, "ai-note-endpoint-help-" + local_), nullptr) << "the endpoint's help on its row";
    EXPECT_EQ(findNamed(page, "ai-note-make-default-" + work_), nullptr) << "no star on the default";
    EXPECT_NE(findNamed(page, "ai-note-make-default-" + claude_), nullptr);
  }
}

TEST_F(AiNoteSettingsScreenshots, AModelTestRunning) {
  test::ServiceWorld codex;
  storeApiConnections();
  adapter_->answerWith({"OK"});
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Screen screen(mode, options(codex));
    ASSERT_TRUE(screen.loaded());
    Gtk::Widget& page = screen.page();
    Completer<void> gate = adapter_->holdBefore(0);
    clickNamed(page, "ai-note-test-" + local_);
    Gtk::Window& question = waitForWindow("ai-note-confirmation");
    qv::testing::waitForFrames(question, 3);
    Screen::checkTexts(question, {"Test this model?", "Cancel", "Send test request"}, question.get_allocated_width());
    screen.checkDialogTheme(qv::testing::renderWidget(question), "the question");
    clickNamed(question, "ai-note-confirm-model-test");
    ASSERT_TRUE(runUntil([&] { return page.get_mapped() && openWindow("ai-note-confirmation") == nullptr; }));
    ASSERT_TRUE(runUntil([&] { return adapter_->startedStreams() > 0 && screen.page().controller()->busy(); }));
    // Only the tested row turns; every action waits.
    qv::testing::waitForFrames(page, 3);
    Gtk::Widget& tested = named<Gtk::Widget>(page, "ai-note-test-" + local_);
    std::vector<Gtk::Spinner*> spinners;
    std::function<void(Gtk::Widget&)> collect = [&](Gtk::Widget& widget) {
      if (auto* spinner = dynamic_cast<Gtk::Spinner*>(&widget); spinner && spinner->get_mapped()) spinners.push_back(spinner);
      if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
        for (Gtk::Widget* child : container->get_children()) collect(*child);
      }
    };
    collect(page);
    ASSERT_EQ(spinners.size(), 1u);
    EXPECT_TRUE(spinners[0]->is_ancestor(tested));
    for (const std::string& key : {"ai-note-test-" + work_, "ai-note-edit-" + claude_, "ai-note-remove-" + local_,
                                   "ai-note-make-default-" + claude_, std::string("ai-note-add-connection"),
                                   std::string("ai-note-codex-connect")}) {
      EXPECT_FALSE(named<Gtk::Widget>(page, key).is_sensitive()) << key;
    }
    screen.capture("ai-settings-testing-" + themeName(mode),
                   {"Default: Client reporting for the quarterly timesheets \u00b7 gpt-4.1-mini", "Local",
                    "Test model"});
    gate.complete();
    ASSERT_TRUE(runUntil([&] { return labelReads(page, "ai-note-test-status-" + local_, kAiNoteTestResponded); }));
    EXPECT_TRUE(named<Gtk::Widget>(page, "ai-note-test-" + work_).is_sensitive());
  }
}

TEST_F(AiNoteSettingsScreenshots, CodexSignedIn) {
  test::ServiceWorld codex(Json{{"account", "chatgpt"}});
  const std::string subscription = store("Subscription", AiNoteProvider::codexSubscription, "gpt-5-codex", {}, {},
                                         test::Default::make);
  store("Work", AiNoteProvider::openAi, "gpt-4.1-mini", "sk-shot-key");
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    Screen screen(mode, options(codex));
    ASSERT_TRUE(screen.loaded());
    ASSERT_TRUE(labelReads(screen.page(), "ai-note-codex-status", "Signed in for this profile"));
    screen.capture("ai-settings-codex-signed-in-" + themeName(mode),
                   {"Default: Subscription \u00b7 gpt-5-codex", "Codex subscription \u00b7 gpt-5-codex", "Signed in",
                    "Signed in for this profile", "Sign in again", "Sign out of Codex", "API key saved"});
    EXPECT_EQ(leftOf(screen.window(), "Sign in again"), leftOf(screen.window(), "Add connection"))
        << "the Codex buttons start where the page's others do";
  }
}

TEST_F(AiNoteSettingsScreenshots, ASaveThatFails) {
  test::ServiceWorld codex;
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    world_.attach(world_.profile);
    Screen screen(mode, options(codex));
    ASSERT_TRUE(screen.loaded());
    // Another profile's preferences are live now: the page's writes fail.
    world_.attach("p_" + generateUuidV4());
    screen.scrollToEnd();
    auto& include = named<Gtk::Switch>(screen.page(), "ai-note-include-screenshots");
    click(include);
    ASSERT_TRUE(runUntil([&] { return labelReads(screen.page(), "ai-note-settings-error", kAiNoteSaveFailed); }));
    ASSERT_TRUE(runUntil([&] { return !screen.page().controller()->busy(); }));
    EXPECT_FALSE(include.get_active()) << "the stored value stays shown";
    screen.scrollToEnd();
    EXPECT_TRUE(screen.inView(named<Gtk::Widget>(screen.page(), "ai-note-settings-error")));
    screen.capture("ai-settings-save-error-" + themeName(mode), {"Screenshots", "Include screenshots", kAiNoteSaveFailed});
  }
  world_.attach(world_.profile);
}

TEST_F(AiNoteSettingsScreenshots, TheConnectionDialog) {
  test::ServiceWorld codex(Json{
      {"account", "chatgpt"},
      {"model_pages",
       {{"",
         {{"data",
           {{{"id", "gpt-5-codex"}, {"model", "gpt-5-codex"}, {"displayName", "GPT-5 Codex"}},
            {{"id", "gpt-5"}, {"model", "gpt-5"}, {"displayName", "gpt-5"}},
            {{"id", "gpt-5-mini"}, {"model", "gpt-5-mini"}, {"displayName", "GPT-5 mini, the small and quick model for short notes"}},
            {{"id", "hidden-model"}, {"model", "hidden-model"}, {"hidden", true}}}},
          {"nextCursor", nullptr}}}}}});
  const std::string work = store("Work", AiNoteProvider::openAi, "gpt-4.1-mini", "sk-shot-key", {}, test::Default::make);
  const std::string subscription = store("Subscription", AiNoteProvider::codexSubscription, "gpt-5-codex");
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    const std::string theme = themeName(mode);
    Screen screen(mode, options(codex));
    ASSERT_TRUE(screen.loaded());
    Gtk::Widget& page = screen.page();

    clickNamed(page, "ai-note-add-connection");
    {
      Gtk::Window& dialog = waitForWindow("ai-note-connection-dialog");
      EXPECT_TRUE(named<Gtk::Entry>(dialog, "ai-note-connection-name-field").has_focus());
      screen.captureDialog(dialog, "ai-connection-dialog-add-" + theme,
                           {"Add connection", "Connection name", "Provider", "Model",
                            "API endpoint override (optional)", "API key", "Use as the default for notes", "Cancel",
                            "Save connection"});
      EXPECT_EQ(leftOf(dialog, "Connection name"), leftOf(dialog, "Model"));
      EXPECT_EQ(leftOf(dialog, "Connection name"), leftOf(dialog, "API key"));
      EXPECT_FALSE(named<Gtk::CheckButton>(dialog, "ai-note-make-default").get_active()) << "a default exists";

      // Saving the empty form with a plain-http endpoint: every field says what it needs.
      typeInto(dialog, named<Gtk::Entry>(dialog, "ai-note-endpoint-field"),
               "http://models.example/v1");
      clickNamed(dialog, "ai-note-connection-save");
      ASSERT_TRUE(runUntil([&] { return leftOf(dialog, "Enter a name.").has_value(); }));
      screen.captureDialog(dialog, "ai-connection-dialog-errors-" + theme,
                           {"Enter a name.", "Enter a model ID.", "Use HTTPS, or HTTP with a literal loopback IP address.",
                            "Enter an API key for this provider."});
      EXPECT_EQ(leftOf(dialog, "Enter a name."), leftOf(dialog, "Connection name")) << "messages sit under their fields";
      clickLabelled(dialog, "Cancel");
      ASSERT_TRUE(runUntil([&] { return openWindow("ai-note-connection-dialog") == nullptr; }));
    }
    EXPECT_EQ(screen.page().controller()->settings()->connections().size(), 2u) << "a cancelled dialog adds nothing";

    clickNamed(page, "ai-note-edit-" + work);
    {
      Gtk::Window& dialog = waitForWindow("ai-note-connection-dialog");
      auto& key = named<Gtk::Entry>(dialog, "ai-note-api-key-field");
      EXPECT_EQ(key.get_text(), "sk-shot-key") << "the saved key, from the keyring";
      EXPECT_FALSE(key.get_visibility()) << "shown masked";
      EXPECT_EQ(named<Gtk::Entry>(dialog, "ai-note-connection-name-field").get_text(), "Work");
      EXPECT_TRUE(named<Gtk::CheckButton>(dialog, "ai-note-make-default").get_active());
      screen.captureDialog(dialog, "ai-connection-dialog-edit-openai-" + theme,
                           {"Edit connection", "Connection name", "API endpoint override (optional)", "API key",
                            "Save connection"});
      clickLabelled(dialog, "Cancel");
      ASSERT_TRUE(runUntil([&] { return openWindow("ai-note-connection-dialog") == nullptr; }));
    }

    clickNamed(page, "ai-note-edit-" + subscription);
    {
      Gtk::Window& dialog = waitForWindow("ai-note-connection-dialog");
      // Listed once on open; the field's focus shows them.
      ASSERT_TRUE(runUntil([&] { return codex.requestsOf("model/list").size() >= (mode == ThemeMode::light ? 1u : 2u); }));
      auto& model = named<Gtk::Entry>(dialog, "ai-note-model-field");
      typeInto(dialog, model, "gpt-5");
      auto& list = named<Gtk::Widget>(dialog, "ai-note-model-autocomplete");
      ASSERT_TRUE(runUntil([&] { return list.get_mapped(); })) << "no suggestions";
      EXPECT_FALSE(findNamed(dialog, "ai-note-endpoint-field") && named<Gtk::Widget>(dialog, "ai-note-endpoint-field").get_mapped());
      EXPECT_FALSE(findNamed(dialog, "ai-note-api-key-field") && named<Gtk::Widget>(dialog, "ai-note-api-key-field").get_mapped());
      screen.captureDialog(dialog, "ai-connection-dialog-codex-models-" + theme,
                           {"Edit connection", "GPT-5 Codex", "gpt-5-codex", "gpt-5",
                            "GPT-5 mini, the small and quick model for short notes"});
      EXPECT_FALSE(leftOf(dialog, "hidden-model")) << "hidden models are not offered";
      clickLabelled(dialog, "Cancel");
      ASSERT_TRUE(runUntil([&] { return openWindow("ai-note-connection-dialog") == nullptr; }));
    }
  }
}

}  // namespace
}  // namespace qv::ai
