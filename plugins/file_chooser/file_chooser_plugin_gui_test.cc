#include "plugins/file_chooser/file_chooser_plugin.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/async/detach.h"
#include "plugins/window_manager/testing/plugin_harness.h"
#include "quillvane/platform/folder_chooser_client.h"
#include "testing/fakes/temp_dir.h"

namespace qv::plugins::file_chooser {
namespace {

using engine::Value;
using testing::ApplicationEnd;
using testing::PluginHarness;
using testing::runUntil;

// Without a desktop portal the native chooser is GTK's own dialog, which the
// test answers as the user would.
GtkDialog* openChooserDialog() {
  GtkDialog* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* link = windows; link != nullptr; link = link->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(link->data) && gtk_widget_get_visible(GTK_WIDGET(link->data))) {
      found = GTK_DIALOG(link->data);
    }
  }
  g_list_free(windows);
  return found;
}

GtkDialog* waitForChooserDialog() {
  GtkDialog* dialog = nullptr;
  runUntil([&] { return (dialog = openChooserDialog()) != nullptr; });
  return dialog;
}

class FileChooserPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folders_.file("projects")); }

  test::TempDir folders_;
  PluginHarness harness_{"FileChooserPlugin", file_chooser_plugin_register_with_registrar};
  ApplicationEnd app_{harness_.messenger(), "quillvane/file_chooser"};
};

TEST_F(FileChooserPluginTest, AcceptingGivesTheChosenFolder) {
  std::string start = folders_.file("projects").string();
  ApplicationEnd::Pending chosen =
      app_.start("getDirectoryPath", {{"title", "Choose the sync folder"}, {"initialDirectory", start}});

  GtkDialog* dialog = waitForChooserDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose the sync folder");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), harness_.window());
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  ASSERT_TRUE(runUntil([&] {
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    bool there = current != nullptr && start == current;
    g_free(current);
    return there;
  }));
  gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);

  engine::MethodOutcome outcome = app_.wait(chosen);
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_EQ(outcome.value(), start);
}

TEST_F(FileChooserPluginTest, CancellingOrClosingGivesNull) {
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_DELETE_EVENT}) {
    ApplicationEnd::Pending chosen = app_.start("getDirectoryPath", {{"initialDirectory", folders_.path().string()}});
    GtkDialog* dialog = waitForChooserDialog();
    ASSERT_NE(dialog, nullptr);

    gtk_dialog_response(dialog, response);

    engine::MethodOutcome outcome = app_.wait(chosen);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), nullptr) << response;
  }
}

TEST_F(FileChooserPluginTest, AnOpenChooserGoesWithTheWindow) {
  ApplicationEnd::Pending chosen = app_.start("getDirectoryPath");
  ASSERT_NE(waitForChooserDialog(), nullptr);

  gtk_widget_destroy(GTK_WIDGET(harness_.window()));

  engine::MethodOutcome outcome = app_.wait(chosen);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "NoResponse");
  EXPECT_EQ(openChooserDialog(), nullptr);
}

// The application's client against the real plugin: the user's answer comes
// back through the task.
TEST_F(FileChooserPluginTest, TheClientGetsTheChosenFolderOrNothing) {
  platform::FolderChooserClient client(harness_.messenger());
  std::string start = folders_.file("projects").string();
  for (GtkResponseType response : {GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
    bool done = false;
    std::optional<std::string> chosen;
    platform::FolderChooserOptions options;
    options.initialDirectory = start;
    detach([](platform::FolderChooserClient& c, platform::FolderChooserOptions o, bool& finished,
              std::optional<std::string>& path) -> Task<void> {
      path = co_await c.getDirectoryPath(std::move(o));
      finished = true;
    }(client, options, done, chosen));
    GtkDialog* dialog = waitForChooserDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(runUntil([&] {
      gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
      bool there = current != nullptr && start == current;
      g_free(current);
      return there;
    }));

    gtk_dialog_response(dialog, response);

    ASSERT_TRUE(runUntil([&] { return done; }));
    EXPECT_EQ(chosen, response == GTK_RESPONSE_ACCEPT ? std::optional<std::string>(start) : std::nullopt);
  }
}

TEST_F(FileChooserPluginTest, MalformedCallsAreRefused) {
  EXPECT_EQ(app_.call("getDirectoryPath", {{"title", 5}}).error().code, "InvalidArgument");
  EXPECT_EQ(app_.call("openFile").error().code, "NotImplemented");
}

}  // namespace
}  // namespace qv::plugins::file_chooser
