// The folder check program over the checked-in folders of earlier layouts,
// a newer version and another key.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/test_paths.h"

namespace qv::folder::sync_folder_check_test {
namespace {

std::string check(const std::string& fixture, std::vector<std::string> extra = {}) {
  std::filesystem::path root = qv::testing::sourceDirectory() / "quillvane/synchronization/testdata" / fixture;
  std::vector<std::string> argv = {(qv::testing::buildDirectory() / "tools/sync_folder_check").string(), root.string()};
  for (std::string& argument : extra) {
    argv.push_back(argument.starts_with("--") ? argument : (root / argument).string());
  }
  std::vector<char*> raw;
  for (std::string& argument : argv) raw.push_back(argument.data());
  raw.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  bool spawned = g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &status, &error);
  std::string text = out ? out : "";
  std::string diagnostics = err ? err : (error ? error->message : "");
  g_free(out);
  g_free(err);
  if (error) g_error_free(error);
  EXPECT_TRUE(spawned) << diagnostics;
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << diagnostics;
  return text;
}

TEST(SyncFolderCheck, NewerContainerGivesTheUpdateRequiredText) {
  std::string out = check("plain_v7");
  EXPECT_NE(out.find("version=7"), std::string::npos) << out;
  EXPECT_NE(out.find("verdict: SyncUpdateRequiredException: filesystem sync data uses schema v7; this app supports v6"),
            std::string::npos)
      << out;
}

TEST(SyncFolderCheck, LegacyFolderMayBeReset) {
  std::string out = check("legacy_v2");
  EXPECT_NE(out.find("writer=1b4e28ba-2fa1-41d2-883f-0016d3cca427 hlc=2021-01-01T00:00:00.000Z-0000-"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("version=2"), std::string::npos) << out;
  EXPECT_NE(out.find("verdict: reset allowed"), std::string::npos) << out;
}

TEST(SyncFolderCheck, FilesUnderAnotherKeyAreUnreadable) {
  std::string out = check("other_key", {"--key-file", "reader_key.json"});
  EXPECT_NE(out.find("version=unreadable"), std::string::npos) << out;
  EXPECT_NE(out.find("node 1b4e28ba-2fa1-41d2-883f-0016d3cca427 role=leader key=none"), std::string::npos) << out;
  EXPECT_NE(out.find("verdict: reset not allowed"), std::string::npos) << out;
  std::string withWriterKey = check("other_key", {"--key-file", "writer_key.json"});
  EXPECT_NE(withWriterKey.find("version=6"), std::string::npos) << withWriterKey;
}

TEST(SyncFolderCheck, UnencryptedLogDirectoryIsRefused) {
  std::string out = check("log_dir");
  EXPECT_NE(out.find("verdict: SyncCompatibilityException(unencrypted sync log found)"), std::string::npos) << out;
}

}  // namespace
}  // namespace qv::folder::sync_folder_check_test
