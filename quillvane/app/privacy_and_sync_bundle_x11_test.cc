// The "Privacy and Sync" screen in the real bundle with a fresh local
// profile, by pointer only: the settings sheet opens it, the privacy status
// settles, "Copy Node ID" puts this device's node id on the X clipboard, and
// switching HTTP sync on without an account is refused and stays off, also
// after a restart.

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "testing/fakes/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::inspect;
using test::kLabel;
using test::kPushButton;
using test::kToggleButton;
using test::step;
using test::waitForReadySnapshot;
using test::X11Client;

constexpr char kUnprotected[] = "Set up encryption to protect your data before syncing.";
constexpr char kRefused[] = "Account access could not be verified. Check Data access and try again. Sync stays off.";

// The CLIPBOARD selection's text as another X client reads it.
std::optional<std::string> clipboardText() {
  if (!gtk_init_check(nullptr, nullptr)) return std::nullopt;
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (text == nullptr) return std::nullopt;
  std::string held(text);
  g_free(text);
  return held;
}

// The node id of the entry database's latest stamped row, when it has one.
std::optional<std::string> lastWriterNode(const fs::path& database) {
  std::string rows;
  for (const test::StoreRow& table : test::storeRows(
           database, "SELECT m.name FROM sqlite_schema m JOIN pragma_table_info(m.name) c "
                     "WHERE m.type = 'table' AND c.name = 'node_id'")) {
    if (!rows.empty()) rows += " UNION ALL ";
    rows += "SELECT node_id, modified FROM \"" + table.front() + "\" WHERE node_id IS NOT NULL";
  }
  if (rows.empty()) return std::nullopt;
  const std::vector<test::StoreRow> latest = test::storeRows(database, rows + " ORDER BY modified DESC LIMIT 1");
  if (latest.empty()) return std::nullopt;
  return latest.front().front();
}

class PrivacyAndSyncBundleTest : public ::testing::Test {
 protected:
  PrivacyAndSyncBundleTest() { test::makeSocketsFolder(home_.path()); }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    return test::bundleEnvironment(home_.path(), socket);
  }
  nlohmann::json snapshot(const std::string& socket) const {
    return nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
  }
  static bool labelShows(Accessibility& a11y, const std::string& text) {
    return a11y.find(kLabel, [&](const std::string& name) { return name == text; }).has_value();
  }

  // Settings, then the sheet's "Privacy and Sync" entry.
  void openScreen(Accessibility& a11y, Window window) {
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Settings"));
    std::optional<test::Node> first = a11y.waitFor(kPushButton, "Export to CSV");
    ASSERT_TRUE(first) << "the sheet is not open in\n" << a11y.describe();
    const std::array<int, 4> frame = x11_.geometryOf(window);
    const int bottom = frame[1] + frame[3];
    // The wheel over the sheet's entries until the one wanted shows whole.
    for (int turn = 0; turn < 12; ++turn) {
      std::optional<test::Node> target =
          a11y.find(kPushButton, [](const std::string& text) { return text == "Privacy and Sync"; });
      std::optional<std::array<int, 4>> box = target ? test::settledExtents(a11y, *target) : std::nullopt;
      if (box && (*box)[1] >= frame[1] && (*box)[1] + (*box)[3] < bottom - 4) {
        ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *target));
        break;
      }
      std::optional<test::Node> showing =
          a11y.find(kPushButton, [](const std::string& text) { return text == "Export to CSV" || text == "Profile" ||
                                                                      text == "Integrations"; });
      ASSERT_TRUE(showing) << "the sheet shows no entry in\n" << a11y.describe();
      std::optional<std::array<int, 4>> at = a11y.extents(*showing);
      ASSERT_TRUE(at);
      ASSERT_TRUE(test::movePointer((*at)[0] + (*at)[2] / 2, std::min((*at)[1] + (*at)[3] / 2, bottom - 20)));
      ASSERT_TRUE(test::runXdotool({"click", "--repeat", "2", "--delay", "50", "5"}));
    }
    ASSERT_TRUE(step("the page titled \"Privacy and Sync\" opens", [&] {
      return labelShows(a11y, "Privacy and Sync") && labelShows(a11y, "Shared Folder Sync");
    })) << a11y.describe();
  }

  test::TempDir home_;
  X11Client x11_;
};

TEST_F(PrivacyAndSyncBundleTest, OpensCopiesTheNodeIdAndRefusesHttpSyncWithoutAccountAccess) {
  fs::path database;
  {
    Bundle bundle(environment("first.sock"));
    ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "first.sock")) << bundle.output();
    database = snapshot("first.sock")["paths"]["database"].get<std::string>();
    Accessibility a11y;
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
    Window window = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window, static_cast<Window>(None));
    ASSERT_NO_FATAL_FAILURE(openScreen(a11y, window));
    EXPECT_TRUE(step("the status settles", [&] { return labelShows(a11y, kUnprotected); })) << a11y.describe();

    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kPushButton, "Copy Node ID", x11_.geometryOf(window)));
    ASSERT_TRUE(step("\"Node ID copied\" shows", [&] { return labelShows(a11y, "Node ID copied"); }))
        << a11y.describe();
    const std::optional<std::string> copied = clipboardText();
    ASSERT_TRUE(copied.has_value()) << "the clipboard holds no text";
    EXPECT_FALSE(copied->empty());
    EXPECT_TRUE(labelShows(a11y, *copied)) << "the screen shows another node id than " << *copied;
    if (std::optional<std::string> writer = lastWriterNode(database)) {
      EXPECT_EQ(*copied, *writer);
    }

    ASSERT_NO_FATAL_FAILURE(test::clickInView(a11y, kToggleButton, "HTTP Sync", x11_.geometryOf(window)));
    EXPECT_TRUE(step("the switch is refused", [&] { return labelShows(a11y, kRefused); })) << a11y.describe();
    EXPECT_EQ(snapshot("first.sock")["sync"]["httpEnabled"], false);
    test::closeBundle(x11_, bundle);
  }

  Bundle bundle(environment("second.sock"));
  ASSERT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
  ASSERT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / "second.sock")) << bundle.output();
  EXPECT_EQ(snapshot("second.sock")["sync"]["httpEnabled"], false);
  Accessibility a11y;
  ASSERT_TRUE(a11y.attach(bundle.pid()));
  ASSERT_NO_FATAL_FAILURE(test::leaveCaptureSetUpForLater(a11y));
  Window window = x11_.waitForWindow(bundle.pid());
  ASSERT_NO_FATAL_FAILURE(openScreen(a11y, window));
  EXPECT_TRUE(step("the status settles again", [&] { return labelShows(a11y, kUnprotected); })) << a11y.describe();
  EXPECT_FALSE(labelShows(a11y, kRefused));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Back"));
  EXPECT_TRUE(step("Back returns to the tracker", [&] { return !labelShows(a11y, "Shared Folder Sync"); }))
      << a11y.describe();
  test::closeBundle(x11_, bundle);
}

}  // namespace
}  // namespace qv
