#include "quillvane/services/profile/legacy_import/legacy_file_copy.h"
#include "quillvane/services/profile/legacy_import/legacy_profile_migration_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quillvane/config/app_config_errors.h"
#include "quillvane/services/profile/legacy_import/legacy_import_test_support.h"
#include "quillvane/services/profile/registry/profile_argument_error.h"
#include "quillvane/startup/error_kinds.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kDefaultProfile;
using test::kOtherProfile;

const std::string kEvidenceKey = "profile/" + kDefaultProfile + "/personal_remote_binding_evidence_v1";
const nlohmann::json kInitialPreferences = {{"quillvane_autotracking_capture_enabled_v1", false},
                                            {"quillvane_tracking_view_v1", "timeline"}};

class LegacyImportTest : public ::testing::Test {
 protected:
  void import(const std::string& id = kDefaultProfile) { world_.run(service_.importLegacyRootIntoDefault(id)); }
  std::string importError(const std::string& id = kDefaultProfile) {
    try {
      import(id);
    } catch (const FormatError& error) {
      return error.what();
    }
    return "no FormatError";
  }
  fs::path inProfile(const std::string& name) const { return world_.profileDir() / name; }

  test::LegacyWorld world_;
  LegacyProfileMigrationService service_ = world_.makeService();
};

TEST_F(LegacyImportTest, FreshRootGetsInitialPreferencesMarkerAndNeverBoundEvidence) {
  import();
  EXPECT_EQ(world_.readJson(world_.paths.legacyPreferenceSnapshotFile(kDefaultProfile)), kInitialPreferences);
  EXPECT_EQ(world_.readJson(world_.paths.legacyRootImportMarker()),
            (nlohmann::json{{"version", 1}, {"profile_id", kDefaultProfile}, {"has_legacy_state", false}}));
  EXPECT_FALSE(fs::exists(world_.paths.legacyRootImportJournal()));
  nlohmann::json evidence = nlohmann::json::parse(*world_.secure(kEvidenceKey));
  EXPECT_EQ(evidence["profile_id"], kDefaultProfile);
  EXPECT_EQ(evidence["http_target_observed"], false);
  EXPECT_EQ(evidence["remote_publication_or_readback_observed"], false);
  EXPECT_TRUE(world_.run(service_.wasInitializedWithoutLegacyState(kDefaultProfile)));
  EXPECT_FALSE(world_.run(service_.wasInitializedWithoutLegacyState(kOtherProfile)));
}

TEST_F(LegacyImportTest, LegacyRootIsCopiedWithItsSecureValuesAndProfilePreferences) {
  // A database whose last writes sit in its write-ahead log, as after a crash.
  sqlite::Connection writer = sqlite::Connection::open(world_.root() / "local.sqlite");
  writer.enableWal();
  writer.execute("PRAGMA wal_autocheckpoint=0");
  test::createEntryDatabase(world_.root() / "local.sqlite");
  writer.execute("INSERT INTO epochs VALUES ('late')");
  ASSERT_TRUE(fs::exists(world_.root() / "local.sqlite-wal"));
  test::writeText(world_.root() / "meta.sqlite", "meta");
  test::writeText(world_.root() / "quillvane-debug.log", "log");
  test::writeText(world_.root() / "jira" / "sites" / "site.json", "{}");
  world_.run(world_.store->write("access_token", "token"));
  world_.run(world_.store->write("unknown_key", "x"));
  world_.run(world_.store->write("quillvane_local_profile_registry_v1", "{}"));
  world_.run(world_.preferences->setString("quillvane_syncPath", "/sync"));
  world_.run(world_.preferences->setBool("quillvane_autotracking_enabled_v1:" + kOtherProfile, true));
  world_.run(world_.preferences->setString("theme_mode", "dark"));

  import();

  EXPECT_FALSE(fs::exists(inProfile("local.sqlite-wal"))) << "the log is folded into the copy";
  EXPECT_EQ(test::epochCount(inProfile("local.sqlite")), 1);
  EXPECT_EQ(readFile(inProfile("meta.sqlite")), "meta");
  EXPECT_EQ(readFile(inProfile("quillvane-debug.log")), "log");
  EXPECT_EQ(readFile(inProfile("jira/sites/site.json")), "{}");
  EXPECT_EQ(world_.secure("profile/" + kDefaultProfile + "/access_token"), "token");
  EXPECT_EQ(world_.secure("profile/" + kDefaultProfile + "/unknown_key"), std::nullopt);
  EXPECT_EQ(world_.readJson(world_.paths.legacyPreferenceSnapshotFile(kDefaultProfile)),
            (nlohmann::json{{"quillvane_autotracking_enabled_v1:" + kOtherProfile, true}, {"quillvane_syncPath", "/sync"}}));
  EXPECT_EQ(world_.readJson(world_.paths.legacyRootImportMarker())["has_legacy_state"], true);
  EXPECT_EQ(world_.secure(kEvidenceKey), std::nullopt);
  EXPECT_TRUE(fs::exists(world_.root() / "local.sqlite")) << "the legacy root stays";
  EXPECT_FALSE(world_.run(service_.wasInitializedWithoutLegacyState(kDefaultProfile)));
}

TEST_F(LegacyImportTest, MetaDatabaseComesWithWhatOnlyItsWriteAheadLogHolds) {
  sqlite::Connection writer = sqlite::Connection::open(world_.root() / "meta.sqlite");
  writer.enableWal();
  writer.execute("PRAGMA wal_autocheckpoint=0");
  writer.execute("CREATE TABLE settings (name TEXT)");
  writer.execute("INSERT INTO settings VALUES ('late')");
  ASSERT_TRUE(fs::exists(world_.root() / "meta.sqlite-wal"));

  import();

  EXPECT_FALSE(fs::exists(inProfile("meta.sqlite-wal"))) << "the log is folded into the copy";
  sqlite::Connection copy = sqlite::Connection::open(
      inProfile("meta.sqlite"), sqlite::OpenOptions{.mode = sqlite::OpenOptions::Mode::readOnly});
  EXPECT_EQ(copy.query("SELECT COUNT(*) AS n FROM settings").at(0).getInt("n"), 1);
}

TEST(LegacyFileCopyTest, OnlyAFileThatIsNoDatabaseIsCopiedRaw) {
  test::TempDir dir;
  test::writeText(dir.file("plain.sqlite"), "not a database, but sixteen bytes or more of text");
  legacy_import::copyDatabaseUnit(dir.file("plain.sqlite"), dir.file("plain-copy.sqlite"));
  EXPECT_EQ(readFile(dir.file("plain-copy.sqlite")), "not a database, but sixteen bytes or more of text");

  // A database that cannot be read for another reason is not replaced by its
  // bytes (its WAL would be lost): the error comes through.
  EXPECT_THROW(legacy_import::copyDatabaseUnit(dir.file("missing.sqlite"), dir.file("missing-copy.sqlite")),
               sqlite::SqliteError);
  EXPECT_FALSE(fs::exists(dir.file("missing-copy.sqlite")));
}

TEST_F(LegacyImportTest, SymbolicLinksAreNotFollowed) {
  const fs::path outside = world_.dir.path() / "outside";
  test::writeText(outside / "secret.txt", "secret");
  fs::create_directories(world_.root() / "jira");
  fs::create_directory_symlink(outside, world_.root() / "jira" / "linked");
  fs::create_symlink(outside / "secret.txt", world_.root() / "quillvane.log");
  import();
  EXPECT_TRUE(fs::is_directory(inProfile("jira")));
  EXPECT_FALSE(fs::exists(inProfile("jira/linked")));
  EXPECT_FALSE(fs::exists(inProfile("quillvane.log")));
}

TEST_F(LegacyImportTest, LateArtefactsAreReconciledIntoTheImportedProfile) {
  test::createEntryDatabase(world_.root() / "local-debug.sqlite", 1);
  test::writeText(world_.root() / "jira" / "first.json", "{}");
  import();
  EXPECT_EQ(test::epochCount(inProfile("local-debug.sqlite")), 1);
  EXPECT_FALSE(fs::exists(inProfile("local.sqlite")));

  test::createEntryDatabase(world_.root() / "local.sqlite", 2);
  test::writeText(world_.root() / "jira" / "late.json", "{}");
  import();
  EXPECT_EQ(test::epochCount(inProfile("local.sqlite")), 2);
  EXPECT_FALSE(fs::exists(inProfile("jira/late.json"))) << "an existing directory is skipped";
}

struct ReconcileCase {
  std::string name;
  int profileRows;
  int rootRows;
  int rowsAfter;
};

class ReconcileDatabaseTest : public LegacyImportTest, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(ReconcileDatabaseTest, ProfileDatabaseIsReplacedOnlyWhenEmptyAndTheRootsIsNot) {
  import();
  test::createEntryDatabase(inProfile("local.sqlite"), GetParam().profileRows);
  test::writeText(inProfile("local.sqlite-wal"), "");  // the profile's own side file
  test::createEntryDatabase(world_.root() / "local.sqlite", GetParam().rootRows);
  import();
  EXPECT_EQ(test::epochCount(inProfile("local.sqlite")), GetParam().rowsAfter);
  EXPECT_EQ(fs::exists(inProfile("local.sqlite-wal")), GetParam().rowsAfter == GetParam().profileRows);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReconcileDatabaseTest,
                         ::testing::Values(ReconcileCase{"EmptyProfileFullRoot", 0, 3, 3},
                                           ReconcileCase{"FullProfileFullRoot", 1, 3, 1},
                                           ReconcileCase{"EmptyProfileEmptyRoot", 0, 0, 0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(LegacyImportTest, MarkerOfAnotherProfileStopsEveryLaterImport) {
  import(kOtherProfile);
  test::createEntryDatabase(world_.root() / "local.sqlite", 1);
  import(kDefaultProfile);
  EXPECT_FALSE(fs::exists(inProfile("local.sqlite")));
}

TEST_F(LegacyImportTest, MalformedJournalOrMarkerIsAFormatError) {
  test::writeText(world_.paths.legacyRootImportJournal(),
                  R"({"version":1,"profile_id":")" + kOtherProfile + R"(","phase":"prepared"})");
  EXPECT_EQ(importError(), "Invalid legacy-root import journal.");
  test::writeText(world_.paths.legacyRootImportMarker(), R"({"version":1,"profile_id":7,"has_legacy_state":true})");
  EXPECT_EQ(importError(), "Invalid legacy-root import marker.");
  test::writeText(world_.paths.legacyRootImportMarker(), "{torn");
  EXPECT_EQ(importError(), "Invalid legacy-root import marker.");
}

TEST_F(LegacyImportTest, InterruptedImportResumesFromTheStart) {
  test::writeText(world_.paths.legacyRootImportJournal(),
                  R"({"version":1,"profile_id":")" + kDefaultProfile + R"(","phase":"files_copied"})");
  test::writeText(world_.root() / "meta.sqlite", "meta");
  import();
  EXPECT_EQ(readFile(inProfile("meta.sqlite")), "meta");
  EXPECT_TRUE(fs::exists(world_.paths.legacyRootImportMarker()));
  EXPECT_FALSE(fs::exists(world_.paths.legacyRootImportJournal()));
}

TEST_F(LegacyImportTest, BlankProfileIdIsAnArgumentError) {
  try {
    import("  ");
    FAIL();
  } catch (const ProfileArgumentError& error) {
    EXPECT_EQ(error.name(), "profileId");
  }
  EXPECT_THROW(import("p_not-an-id"), InvalidProfileIdError);
}

// ---- killed imports ---------------------------------------------------

class KilledImportTest : public ::testing::TestWithParam<std::string> {};

TEST_P(KilledImportTest, NextStartCompletesTheImport) {
  test::LegacyWorld world;
  test::writeText(world.root() / "meta.sqlite", "meta");
  test::createEntryDatabase(world.root() / "local.sqlite", 2);
  world.run(world.store->write("refresh_token", "r"));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    LegacyProfileMigrationService service = world.makeService();
    const std::string stop_at = GetParam();
    const int signal_fd = ready[1];
    service.setPhaseObserver([stop_at, signal_fd](std::string_view phase) {
      if (phase != stop_at) return;
      char byte = 1;
      if (write(signal_fd, &byte, 1) != 1) _exit(3);
      for (;;) pause();
    });
    try {
      world.run(service.importLegacyRootIntoDefault(kDefaultProfile));
    } catch (...) {
      _exit(2);
    }
    _exit(1);
  }
  close(ready[1]);
  char byte = 0;
  const bool reached = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(reached) << "the child never reached " << GetParam();
  ASSERT_TRUE(WIFSIGNALED(status));

  world.preferences = std::make_shared<PreferenceStore>(PreferenceStore::fileIn(world.root()));
  LegacyProfileMigrationService service = world.makeService();
  world.run(service.importLegacyRootIntoDefault(kDefaultProfile));

  EXPECT_EQ(world.readJson(world.paths.legacyRootImportMarker())["has_legacy_state"], true);
  EXPECT_FALSE(fs::exists(world.paths.legacyRootImportJournal()));
  EXPECT_EQ(test::epochCount(world.profileDir() / "local.sqlite"), 2);
  EXPECT_EQ(readFile(world.profileDir() / "meta.sqlite"), "meta");
  EXPECT_EQ(world.secure("profile/" + kDefaultProfile + "/refresh_token"), "r");
  EXPECT_TRUE(fs::exists(world.paths.legacyPreferenceSnapshotFile(kDefaultProfile)));
}

INSTANTIATE_TEST_SUITE_P(Phases, KilledImportTest,
                         ::testing::Values("prepared", "files_copied", "secure_storage_copied", "preferences_copied",
                                           "marker_written"));

TEST(KilledFreshImportTest, KilledAfterTheMarkerStillGetsNeverBoundEvidence) {
  test::LegacyWorld world;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LegacyProfileMigrationService service = world.makeService();
    service.setPhaseObserver([](std::string_view phase) {
      if (phase == kMarkerWritten) raise(SIGKILL);
    });
    try {
      world.run(service.importLegacyRootIntoDefault(kDefaultProfile));
    } catch (...) {
    }
    _exit(1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(world.paths.legacyRootImportJournal()));

  LegacyProfileMigrationService service = world.makeService();
  world.run(service.importLegacyRootIntoDefault(kDefaultProfile));
  EXPECT_FALSE(fs::exists(world.paths.legacyRootImportJournal()));
  EXPECT_TRUE(world.secure(kEvidenceKey).has_value());
}

}  // namespace
}  // namespace qv
