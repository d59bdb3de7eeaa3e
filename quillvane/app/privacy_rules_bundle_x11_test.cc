// The privacy rules page in the real bundle, as a person edits it with the
// pointer and the keyboard: two rules added through the rule dialog, the
// first turned off with its switch and the second edited through its card.
// The cards keep their order on the accessibility bus throughout, so the
// next click lands on the card that was under the pointer before.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "quillvane/app/testing/bundle_driver.h"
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

constexpr char kTitlePrefix[] = "App name contains \u201C";

std::function<bool(const std::string&)> is(const std::string& name) {
  return [name](const std::string& text) { return text == name; };
}
std::string titleOf(const std::string& pattern) { return kTitlePrefix + pattern + "\u201D"; }

// Whether the object is checked (ATSPI_STATE_CHECKED), read from the
// accessibility bus; null when it cannot be read.
std::optional<bool> isChecked(const Node& node) {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (session == nullptr) return std::nullopt;
  GVariant* address = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(session);
  if (address == nullptr) return std::nullopt;
  const gchar* text = nullptr;
  g_variant_get(address, "(&s)", &text);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      text,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_variant_unref(address);
  if (bus == nullptr) return std::nullopt;
  GVariant* states = g_dbus_connection_call_sync(bus, node.bus.c_str(), node.path.c_str(), "org.a11y.atspi.Accessible",
                                                 "GetState", nullptr, G_VARIANT_TYPE("(au)"), G_DBUS_CALL_FLAGS_NONE,
                                                 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (states == nullptr) return std::nullopt;
  GVariantIter* words = nullptr;
  g_variant_get(states, "(au)", &words);
  guint32 first = 0;
  const bool read = g_variant_iter_next(words, "u", &first);
  g_variant_iter_free(words);
  g_variant_unref(states);
  if (!read) return std::nullopt;
  return (first & (1u << 4)) != 0;
}

class PrivacyRulesBundle : public ::testing::Test {
 protected:
  PrivacyRulesBundle() {
    test::makeSocketsFolder(home_.path());
  }

  // The rule titles as the page lists them, top to bottom.
  static std::vector<std::string> listedRules(Accessibility& a11y) {
    std::vector<std::string> titles;
    for (const Node& node : a11y.read()) {
      if (node.role == kLabel && node.name.starts_with(kTitlePrefix)) titles.push_back(node.name);
    }
    return titles;
  }
  static bool listsExactly(Accessibility& a11y, const std::vector<std::string>& titles) {
    return Accessibility::eventually([&] { return listedRules(a11y) == titles; });
  }

  // Types `pattern` into the open rule dialog's Pattern field and saves.
  static void fillPatternAndSave(Accessibility& a11y, const std::string& pattern) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kText, "Pattern"));
    ASSERT_TRUE(test::runXdotool({"key", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(test::runXdotool({"type", "--delay", "30", pattern}));
    ASSERT_TRUE(a11y.waitForTextHolding(pattern)) << "the pattern went elsewhere";
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save rule"));
    ASSERT_TRUE(a11y.waitUntilGone(kPushButton, is("Save rule"))) << a11y.describe();
  }

  // The card's switch (before its title on the bus) or its delete button
  // (after it).
  static std::optional<Node> switchOf(Accessibility& a11y, const std::string& title) {
    std::optional<Node> candidate;
    for (const Node& node : a11y.read()) {
      if (node.role == test::kToggleButton && node.name == "Rule enabled") candidate = node;
      if (node.role == kLabel && node.name == title) return candidate;
    }
    return std::nullopt;
  }
  static std::optional<Node> deleteButtonOf(Accessibility& a11y, const std::string& title) {
    bool seen = false;
    for (const Node& node : a11y.read()) {
      if (node.role == kLabel && node.name == title) seen = true;
      if (seen && node.role == kPushButton && node.name == "Delete rule") return node;
    }
    return std::nullopt;
  }

  test::TempDir home_;
  test::X11Client x11_;
};

TEST_F(PrivacyRulesBundle, ATurnedOffAndAnEditedRuleKeepTheirPlaces) {
  Bundle bundle(test::bundleEnvironment(home_.path(), "rules.sock"));
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(test::waitForReadySnapshot(home_.path() / "sockets" / "rules.sock")) << bundle.output();
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
  const Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NE(window, static_cast<Window>(None));
  const std::array<int, 4> frame = x11_.geometryOf(window);

  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Capture settings and status", frame));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Automated capture settings")) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Manage privacy rules", frame));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Privacy rules")) << a11y.describe();
  for (const char* pattern : {"Alpha", "Beta"}) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Add rule"));
    ASSERT_NO_FATAL_FAILURE(fillPatternAndSave(a11y, pattern));
    ASSERT_TRUE(a11y.waitFor(kLabel, titleOf(pattern))) << a11y.describe();
  }
  ASSERT_TRUE(listsExactly(a11y, {titleOf("Alpha"), titleOf("Beta")})) << a11y.describe();

  // Alpha's switch: the rule turns off where it is.
  std::optional<Node> alphaSwitch = switchOf(a11y, titleOf("Alpha"));
  ASSERT_TRUE(alphaSwitch) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *alphaSwitch));
  ASSERT_TRUE(Accessibility::eventually([&] {
    std::optional<Node> now = switchOf(a11y, titleOf("Alpha"));
    return now && isChecked(*now) == false;
  })) << "the switch did not turn off";
  EXPECT_TRUE(listsExactly(a11y, {titleOf("Alpha"), titleOf("Beta")})) << a11y.describe();

  // Beta's card opens the dialog; the edited rule stays second.
  std::optional<Node> betaTitle = a11y.waitFor(kLabel, titleOf("Beta"));
  ASSERT_TRUE(betaTitle) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *betaTitle));
  ASSERT_TRUE(a11y.waitFor(kPushButton, "Save rule")) << "the card opens no dialog in\n" << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(fillPatternAndSave(a11y, "Gamma"));
  ASSERT_TRUE(listsExactly(a11y, {titleOf("Alpha"), titleOf("Gamma")})) << a11y.describe();

  // The first card's delete button deletes the first rule.
  std::optional<Node> alphaDelete = deleteButtonOf(a11y, titleOf("Alpha"));
  ASSERT_TRUE(alphaDelete) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *alphaDelete));
  EXPECT_TRUE(listsExactly(a11y, {titleOf("Gamma")})) << a11y.describe();
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
