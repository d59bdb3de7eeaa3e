// The AI note settings page under Xvfb, worked with the pointer and the
// keyboard: without a profile only its sentence; with one, a connection is
// added through the dialog, lands in the keyring and shows as the default,
// and its model test is confirmed and answered.
#include "quillvane/screens/ai_note_settings/ai_note_settings_page.h"

#include <gtest/gtest.h>

#include "quillvane/di/di.h"
#include "quillvane/screens/integrations/testing/privacy_gui_driver.h"
#include "quillvane/services/ai/codex/testing/codex_service_world.h"
#include "quillvane/services/ai/testing/ai_note_settings_world.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "quillvane/widgets/testing/themed_screenshot.h"
#include "testing/fakes/scripted_ai_note_adapter.h"

namespace qv::ai {
namespace {

using autotracking::test::click;
using autotracking::test::clickNamed;
using autotracking::test::findNamed;
using autotracking::test::named;
using autotracking::test::typeInto;
using qv::testing::runUntil;

template <class W>
W* openWindow(const std::string& name) {
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window->get_name() == name && window->get_mapped()) return dynamic_cast<W*>(window);
  }
  return nullptr;
}

template <class W>
W& waitForWindow(const std::string& name) {
  W* found = nullptr;
  if (!runUntil([&] { return (found = openWindow<W>(name)) != nullptr; })) throw std::runtime_error("no " + name);
  qv::testing::giveKeyboardFocus(*found);
  qv::testing::pumpEvents();
  return *found;
}

class AiNoteSettingsScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qv::testing::initGtkForTests(); }
  AiNoteSettingsScreen() { Di::resetForTesting(); }
  ~AiNoteSettingsScreen() override { Di::resetForTesting(); }
};

TEST_F(AiNoteSettingsScreen, WithoutAProfileOnlyItsSentenceShows) {
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    AiNoteSettingsPage page({});
    Gtk::Label& text = named<Gtk::Label>(page, "ai-note-settings-no-profile");
    EXPECT_EQ(text.get_text(), "AI note settings require an active local profile.");
    EXPECT_EQ(findNamed(page, "ai-note-add-connection"), nullptr);
    EXPECT_EQ(findNamed(page, "ai-note-settings"), nullptr);
    qv::testing::captureThemed(page, std::string("ai-settings-no-profile-") + (mode == ThemeMode::light ? "light" : "dark"),
                               mode);
  }
}

TEST_F(AiNoteSettingsScreen, AConnectionIsAddedAsDefaultAndItsModelAnswersTheTest) {
  test::AiNoteSettingsWorld world;
  test::ServiceWorld codex;
  auto adapter = std::make_shared<qv::test::ScriptedAiNoteAdapter>();
  adapter->answerWith({"OK"});
  AiNoteSettingsPage::Options options;
  options.repository = world.repository(world.profile);
  options.adjust = [&](AiNoteSettingsController::Options o) {
    o.codex = codex.service.get();
    o.createGenerationAdapter = [adapter] { return adapter; };
    return o;
  };
  qv::testing::TestWindow window;
  AiNoteSettingsPage page(options);
  window.add(page);
  window.showAndWait();
  qv::testing::giveKeyboardFocus(window);
  ASSERT_TRUE(runUntil([&] { return findNamed(page, "ai-note-add-connection") != nullptr; }));
  EXPECT_EQ(named<Gtk::Label>(page, "ai-note-no-default").get_text(), "No default connection");
  ASSERT_TRUE(runUntil([&] { return named<Gtk::Label>(page, "ai-note-codex-status").get_text() == "Not signed in"; }));

  clickNamed(page, "ai-note-add-connection");
  auto& dialog = waitForWindow<AiConnectionDialog>("ai-note-connection-dialog");
  EXPECT_EQ(dialog.get_title(), "Add connection");
  EXPECT_TRUE(named<Gtk::CheckButton>(dialog, "ai-note-make-default").get_active());
  auto& key = named<Gtk::Entry>(dialog, "ai-note-api-key-field");
  EXPECT_FALSE(key.get_visibility()) << "the key is hidden while typed";
  typeInto(dialog, named<Gtk::Entry>(dialog, "ai-note-connection-name-field"), "Work");
  typeInto(dialog, named<Gtk::Entry>(dialog, "ai-note-model-field"), "gpt-a");
  typeInto(dialog, key, "sk-gui-key");
  clickNamed(dialog, "ai-note-connection-save");
  ASSERT_TRUE(runUntil([&] { return page.controller()->settings() && !page.controller()->settings()->connections().empty(); }));
  const std::string id = page.controller()->settings()->connections()[0].id;
  EXPECT_EQ(key.get_text(), "") << "the closed dialog's field holds no key";
  ASSERT_TRUE(runUntil([&] { return findNamed(page, "ai-note-connection-" + id) != nullptr; }));
  EXPECT_EQ(named<Gtk::Label>(page, "ai-note-default-badge").get_text(), "Default");
  EXPECT_EQ(named<Gtk::Label>(page, "ai-note-current-default").get_text(), "Default: Work \u00b7 gpt-a");
  EXPECT_EQ(world.storedKey(id), "sk-gui-key");

  clickNamed(page, "ai-note-test-" + id);
  auto& question = waitForWindow<Gtk::Dialog>("ai-note-confirmation");
  EXPECT_EQ(question.get_title(), "Test this model?");
  clickNamed(question, "ai-note-confirm-model-test");
  ASSERT_TRUE(runUntil([&] {
    auto* status = dynamic_cast<Gtk::Label*>(findNamed(page, "ai-note-test-status-" + id));
    return status != nullptr && status->get_text() == "The connection and model responded.";
  }));
  ASSERT_EQ(adapter->sent().size(), 1u);
  EXPECT_EQ(adapter->sent()[0].request.text(), "Reply with OK.");
  window.remove();
}

}  // namespace
}  // namespace qv::ai
