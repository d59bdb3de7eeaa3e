#include "quillvane/services/profile/profile_path_resolver.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quillvane/config/app_config_errors.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const std::string kProfile = "p_0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ProfilePathResolverTest, LaysProfilesAndMigrationFilesOutUnderTheRoot) {
  ProfilePathResolver paths("/data/quillvane");
  struct Case {
    fs::path actual;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {paths.profilesRoot(), "/data/quillvane/profiles"},
      {paths.profileDirectory(kProfile), "/data/quillvane/profiles/" + kProfile},
      {paths.preferencesDirectory(kProfile), "/data/quillvane/profiles/" + kProfile + "/prefs"},
      {paths.preferenceSnapshotFile(kProfile), "/data/quillvane/profiles/" + kProfile + "/prefs/state.json"},
      {paths.legacyPreferenceSnapshotFile(kProfile), "/data/quillvane/profiles/" + kProfile + "/prefs/legacy.json"},
      {paths.migrationRoot(), "/data/quillvane/.profile-migration"},
      {paths.legacyRootImportMarker(), "/data/quillvane/.profile-migration/legacy-root-import.complete"},
      {paths.legacyRootImportJournal(), "/data/quillvane/.profile-migration/legacy-root-import.json"},
      {paths.legacyJiraDirectory(), "/data/quillvane/jira"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ProfilePathResolverTest, NoInvalidIdBecomesAPath) {
  ProfilePathResolver paths("/data/quillvane");
  const std::vector<std::string> invalid = {
      "",
      "p_",
      "..",
      "../p_0f8fad5b-d9cb-469f-a165-70867728950e",
      "p_0f8fad5b-d9cb-469f-a165-70867728950e/../..",
      "/etc",
      "p_0F8FAD5B-D9CB-469F-A165-70867728950E",  // upper case
      "p_0f8fad5b-d9cb-169f-a165-70867728950e",  // version 1
      "p_0f8fad5b-d9cb-469f-c165-70867728950e",  // wrong variant
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      std::string("p_0f8fad5b-d9cb-469f-a165-70867728950e\0x", 40),
  };
  const std::vector<std::function<fs::path(const std::string&)>> members = {
      [&](const std::string& id) { return paths.profileDirectory(id); },
      [&](const std::string& id) { return paths.preferencesDirectory(id); },
      [&](const std::string& id) { return paths.preferenceSnapshotFile(id); },
      [&](const std::string& id) { return paths.legacyPreferenceSnapshotFile(id); },
  };
  for (const std::string& id : invalid) {
    for (const auto& member : members) EXPECT_THROW(member(id), InvalidProfileIdError) << id;
  }
}

}  // namespace
}  // namespace qv
