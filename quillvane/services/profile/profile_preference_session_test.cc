#include "quillvane/services/profile/profile_preference_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fs/atomic_file_hooks.h"
#include "base/fs/file_error.h"
#include "quillvane/services/profile/profile_preference_errors.h"
#include "quillvane/services/profile/testing/file_size_limit.h"
#include "quillvane/services/profile/testing/preference_world.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kProfileA;
using test::kProfileB;

const std::string kOwnSwitch = "quillvane_autotracking_enabled_v1:" + kProfileA;
const std::string kOtherSwitch = "quillvane_autotracking_enabled_v1:" + kProfileB;

// Puts values into the live store without going through a session.
void setLive(test::PreferenceWorld& world, const PreferenceMap& values) {
  world.run(SharedPreferencesProfilePreferenceStore(world.preferences).writeAll(values));
}

TEST(ProfilePreferenceSessionTest, AttachLoadsTheProfilesValuesAndLeavesDeviceKeysAlone) {
  struct Case {
    std::string name;
    PreferenceMap live;
    std::optional<std::string> legacy;
    std::optional<std::string> state;
    bool preferLiveValues;
    PreferenceMap expected;
  };
  const PreferenceMap device_wide = {{"quillvane_theme_mode", std::string("dark")}, {kOtherSwitch, true}};
  auto with = [&](PreferenceMap values) {
    values.insert(device_wide.begin(), device_wide.end());
    return values;
  };
  const std::vector<Case> cases = {
      {"no snapshots, snapshot values win: bound live values go",
       with({{"jira.sites", std::string("left behind")}, {kOwnSwitch, true}}), std::nullopt, std::nullopt, false,
       device_wide},
      {"no snapshots, live values win: bound live values stay",
       with({{"jira.sites", std::string("left behind")}, {kOwnSwitch, true}}), std::nullopt, std::nullopt, true,
       with({{"jira.sites", std::string("left behind")}, {kOwnSwitch, true}})},
      {"state.json wins over legacy.json", device_wide, R"({"jira.sites":"legacy","tracker_onboarding_version":1})",
       R"({"jira.sites":"state"})", false,
       with({{"jira.sites", std::string("state")}, {"tracker_onboarding_version", std::int64_t{1}}})},
      {"live values win over both snapshots", with({{"jira.sites", std::string("live")}}),
       R"({"jira.sites":"legacy","multica.enabled":false})", R"({"jira.sites":"state"})", true,
       with({{"jira.sites", std::string("live")}, {"multica.enabled", false}})},
      {"snapshot members that are not this profile's or not a value are skipped", device_wide, std::nullopt,
       R"({")" + kOtherSwitch + R"(":false,"quillvane_theme_mode":"light","jira.sites":[1,2],
           "multica.configuration_v2":{"a":1},"multica.server_url":null,")" +
           kOwnSwitch + R"(":true,
           "quillvane_http_sync_cursor_v2::ws":["a","b"],"quillvane_http_sync_interval_seconds":90.5})",
       false,
       with({{kOwnSwitch, true},
             {"quillvane_http_sync_cursor_v2::ws", std::vector<std::string>{"a", "b"}},
             {"quillvane_http_sync_interval_seconds", 90.5}})},
  };
  for (const Case& c : cases) {
    test::PreferenceWorld world;
    setLive(world, c.live);
    if (c.legacy) world.writeSnapshot(world.legacyFile(kProfileA), *c.legacy);
    if (c.state) world.writeSnapshot(world.snapshotFile(kProfileA), *c.state);

    world.run(world.session.attach(kProfileA, c.preferLiveValues));

    EXPECT_EQ(world.preferences->values(), c.expected) << c.name;
    world.restart();
    EXPECT_EQ(world.preferences->values(), c.expected) << c.name << ", after a restart";
    EXPECT_EQ(world.gate.profileId(), kProfileA) << c.name;
  }
}

TEST(ProfilePreferenceSessionTest, AMalformedSnapshotFailsAttachAndChangesNothing) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"(["jira.sites"])", kInvalidPreferenceSnapshot},
      {R"("text")", kInvalidPreferenceSnapshot},
      {R"({"jira.sites": )", "parse_error"},
  };
  for (const Case& c : cases) {
    test::PreferenceWorld world;
    const PreferenceMap live = {{"jira.sites", std::string("live")}, {"quillvane_theme_mode", std::string("dark")}};
    setLive(world, live);
    world.writeSnapshot(world.snapshotFile(kProfileA), c.text);

    try {
      world.run(world.session.attach(kProfileA, false));
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const ProfilePreferenceFormatError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_EQ("parse_error", c.error);
    }
    EXPECT_EQ(world.preferences->values(), live) << c.text;
    EXPECT_EQ(readFile(world.snapshotFile(kProfileA)), c.text);
    EXPECT_EQ(world.gate.profileId(), std::nullopt);
  }
}

TEST(ProfilePreferenceSessionTest, SnapshotAndClearSavesAndRemovesOnlyTheProfilesValues) {
  test::PreferenceWorld world;
  world.run(world.session.attach(kProfileA, false));
  setLive(world, {{"quillvane_theme_mode", std::string("dark")},
                  {kOtherSwitch, false},
                  {kOwnSwitch, true},
                  {"jira.sites", std::string("[\"site\"]")},
                  {"quillvane_tracking_view_v1", std::vector<std::string>{"day", "week"}}});

  world.run(world.session.snapshotAndClear(kProfileA));

  EXPECT_EQ(readFile(world.snapshotFile(kProfileA)),
            R"({"jira.sites":"[\"site\"]",")" + kOwnSwitch + R"(":true,"quillvane_tracking_view_v1":["day","week"]})");
  const PreferenceMap device_wide = {{"quillvane_theme_mode", std::string("dark")}, {kOtherSwitch, false}};
  EXPECT_EQ(world.preferences->values(), device_wide);
  EXPECT_EQ(world.gate.profileId(), std::nullopt);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(world.paths.preferencesDirectory(kProfileA)), {}),
            std::vector<fs::path>{world.snapshotFile(kProfileA)})
      << "no temporary file is left behind";
}

// Each rename of an atomic write into the live preference file.
class LiveWriteCounter {
 public:
  explicit LiveWriteCounter(const fs::path& live) {
    fs_testing::setBeforeRenameHook([this, live](const fs::path& temporary) {
      if (temporary.parent_path() == live.parent_path() &&
          temporary.filename().string().starts_with("." + live.filename().string())) {
        ++count;
      }
    });
  }
  ~LiveWriteCounter() { fs_testing::setBeforeRenameHook({}); }
  int count = 0;
};

TEST(ProfilePreferenceSessionTest, AttachAndSnapshotOfSixtyKeysRewriteTheLiveFileOnceEach) {
  test::PreferenceWorld world;
  world.run(world.session.attach(kProfileA, false));
  PreferenceMap many;
  for (int i = 0; i < 60; ++i) {
    many.emplace("quillvane_http_sync_cursor_v2::scope-" + std::to_string(i), std::int64_t{i});
  }
  setLive(world, many);
  world.run(world.session.snapshotAndClear(kProfileA));
  {
    LiveWriteCounter writes(world.preferences->file());
    world.run(world.session.attach(kProfileA, false));
    EXPECT_LE(writes.count, 2) << "one write for the values, at most one for the stale keys";
    EXPECT_EQ(world.preferences->values().size(), 60u);
  }
  {
    LiveWriteCounter writes(world.preferences->file());
    world.run(world.session.snapshotAndClear(kProfileA));
    EXPECT_EQ(writes.count, 1);
    EXPECT_TRUE(world.preferences->values().empty());
  }
}

TEST(ProfilePreferenceSessionTest, SnapshotAndClearWritesAnEmptyObjectWhenNothingIsBound) {
  test::PreferenceWorld world;
  setLive(world, {{"quillvane_theme_mode", std::string("dark")}});
  world.run(world.session.snapshotAndClear(kProfileA));
  EXPECT_EQ(readFile(world.snapshotFile(kProfileA)), "{}");
  EXPECT_EQ(world.preferences->getString("quillvane_theme_mode"), "dark");
}

TEST(ProfilePreferenceSessionTest, IntegersAndDoublesStayApartAcrossARestart) {
  test::PreferenceWorld world;
  world.run(world.session.attach(kProfileA, false));
  setLive(world, {{"quillvane_http_sync_interval_seconds", std::int64_t{120}},
                  {"quillvane_http_sync_interval_seconds_v2::ws", 120.0}});
  world.run(world.session.snapshotAndClear(kProfileA));
  EXPECT_EQ(readFile(world.snapshotFile(kProfileA)),
            R"({"quillvane_http_sync_interval_seconds":120,"quillvane_http_sync_interval_seconds_v2::ws":120.0})");

  world.restart();
  world.run(world.session.attach(kProfileA, false));

  EXPECT_EQ(world.preferences->getInt("quillvane_http_sync_interval_seconds"), 120);
  EXPECT_EQ(world.preferences->getDouble("quillvane_http_sync_interval_seconds"), std::nullopt);
  EXPECT_EQ(world.preferences->getDouble("quillvane_http_sync_interval_seconds_v2::ws"), 120.0);
  EXPECT_EQ(world.preferences->getInt("quillvane_http_sync_interval_seconds_v2::ws"), std::nullopt);
}

// A write that fails part-way (the disk fills up) must not cost the profile
// the values it left live: they are the only copy when its last session ended
// without a snapshot.
TEST(ProfilePreferenceSessionTest, AttachWithAFailingWriteLosesNoLiveValue) {
  test::PreferenceWorld world;
  const PreferenceMap live = {{"jira.sites", std::string("live sites")},
                              {"multica.enabled", true},
                              {"tracker_onboarding_completed", true},
                              {"quillvane_theme_mode", std::string("dark")}};
  setLive(world, live);
  world.writeSnapshot(world.snapshotFile(kProfileA),
                      R"({"jira.sites":"saved","multica.server_url":"https://multica.example/)" +
                          std::string(300, 'x') + R"(","tracker_onboarding_version":4})");
  const std::size_t live_file_size = readFile(world.preferences->file()).size();

  try {
    test::FileSizeLimit full_disk(live_file_size);
    world.run(world.session.attach(kProfileA, true));
    ADD_FAILURE() << "attach succeeded on a full disk";
  } catch (const ProfilePreferenceStateError& error) {
    EXPECT_EQ(std::string(error.what()), kHydrationWriteFailed);
  }

  EXPECT_EQ(world.preferences->values(), live);
  EXPECT_EQ(world.gate.profileId(), std::nullopt);
  world.restart();
  EXPECT_EQ(world.preferences->values(), live);

  world.run(world.session.attach(kProfileA, true));
  PreferenceMap expected = live;
  expected.emplace("multica.server_url", "https://multica.example/" + std::string(300, 'x'));
  expected.emplace("tracker_onboarding_version", std::int64_t{4});
  EXPECT_EQ(world.preferences->values(), expected);
}

TEST(ProfilePreferenceSessionTest, AFailedSnapshotWriteKeepsThePreviousSnapshotAndTheLiveValues) {
  test::PreferenceWorld world;
  world.writeSnapshot(world.snapshotFile(kProfileA), R"({"jira.sites":"old"})");
  world.run(world.session.attach(kProfileA, false));
  setLive(world, {{"jira.sites", std::string("new and longer")}});

  {
    test::FileSizeLimit full_disk(4);
    EXPECT_THROW(world.run(world.session.snapshotAndClear(kProfileA)), FileError);
  }

  EXPECT_EQ(readFile(world.snapshotFile(kProfileA)), R"({"jira.sites":"old"})");
  EXPECT_EQ(world.preferences->getString("jira.sites"), "new and longer");
  EXPECT_EQ(world.gate.profileId(), kProfileA);
}

// The child detaches the profile and stops between the synced temporary
// snapshot and its rename; the parent kills it there, as a crash would.
TEST(ProfilePreferenceSessionTest, KilledBetweenSnapshotWriteAndRenameKeepsTheOldSnapshotAndTheLiveValues) {
  test::PreferenceWorld world;
  world.run(world.session.attach(kProfileA, false));
  setLive(world, {{"jira.sites", std::string("first")}});
  world.run(world.session.snapshotAndClear(kProfileA));
  const std::string old_snapshot = readFile(world.snapshotFile(kProfileA));
  world.run(world.session.attach(kProfileA, false));
  setLive(world, {{"jira.sites", std::string("second")}});

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    fs_testing::setBeforeRenameHook([&](const fs::path& temporary) {
      if (temporary.filename().string().find("state.json") == std::string::npos) return;
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();
    });
    test::PreferenceWorld* same_root = &world;
    same_root->restart();
    try {
      same_root->run(same_root->session.snapshotAndClear(kProfileA));
    } catch (...) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never reached the rename";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  EXPECT_EQ(readFile(world.snapshotFile(kProfileA)), old_snapshot);
  world.restart();
  EXPECT_EQ(world.preferences->getString("jira.sites"), "second");
  // The next start finds the profile's values still live and keeps them.
  world.run(world.session.attach(kProfileA, true));
  EXPECT_EQ(world.preferences->getString("jira.sites"), "second");
}

TEST(ProfilePreferenceSessionTest, NeedsTheDeviceConfiguration) {
  try {
    ProfilePreferenceSession::forDeviceConfiguration(nullptr, nullptr);
    ADD_FAILURE() << "a session without a configuration";
  } catch (const ProfilePreferenceStateError& error) {
    EXPECT_EQ(std::string(error.what()), "Device app configuration is not initialized.");
  }
}

}  // namespace
}  // namespace qv
