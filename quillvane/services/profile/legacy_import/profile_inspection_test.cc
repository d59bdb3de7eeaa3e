#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "quillvane/services/profile/legacy_import/legacy_import_test_support.h"
#include "quillvane/services/profile/legacy_import/legacy_profile_migration_service.h"
#include "quillvane/services/profile/remote_binding/personal_remote_binding_evidence_store.h"
#include "quillvane/startup/error_kinds.h"
#include "testing/fakes/in_memory_secure_storage.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kDefaultProfile;
using test::kOtherProfile;

class ProfileInspectionTest : public ::testing::Test {
 protected:
  fs::path inProfile(const std::string& name) const { return world_.profileDir() / name; }

  test::LegacyWorld world_;
  LegacyProfileMigrationService service_ = world_.makeService();
};

void initialScaffolding(const fs::path& dir) {
  fs::create_directories(dir);
  test::createEntryDatabase(dir / "local.sqlite");
  test::writeText(dir / "local.sqlite-wal", "");
  test::writeText(dir / "local.sqlite-shm", "");
  test::writeText(dir / "quillvane.log", "log");
  LegacyProfileMigrationService::writeNewProfileTrackingPreferences(dir / "prefs");
}

struct ScaffoldingCase {
  std::string name;
  std::function<void(const fs::path&)> change;
  bool onlyScaffolding;
};

class ScaffoldingTest : public ProfileInspectionTest, public ::testing::WithParamInterface<ScaffoldingCase> {};

TEST_P(ScaffoldingTest, TellsScaffoldingFromData) {
  initialScaffolding(world_.profileDir());
  GetParam().change(world_.profileDir());
  EXPECT_EQ(service_.profileContainsOnlyEmptyScaffolding(world_.profileDir()), GetParam().onlyScaffolding);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ScaffoldingTest,
    ::testing::Values(
        ScaffoldingCase{"InitialFiles", [](const fs::path&) {}, true},
        ScaffoldingCase{"EmptyPreferenceObject", [](const fs::path& d) { test::writeText(d / "prefs/legacy.json", "{}"); },
                        true},
        ScaffoldingCase{"OtherPreferenceValue",
                        [](const fs::path& d) {
                          test::writeText(d / "prefs/state.json", R"({"quillvane_tracking_view_v1":"list"})");
                        },
                        false},
        ScaffoldingCase{"ExtraPreference",
                        [](const fs::path& d) { test::writeText(d / "prefs/state.json", R"({"quillvane_syncPath":"/x"})"); },
                        false},
        ScaffoldingCase{"AutotrackingStore", [](const fs::path& d) { test::writeText(d / "autotracking/raw.sqlite", ""); },
                        false},
        ScaffoldingCase{"DatabaseWithRows", [](const fs::path& d) { test::createEntryDatabase(d / "local.sqlite", 1); },
                        false},
        ScaffoldingCase{"DatabaseNotADatabase", [](const fs::path& d) { test::writeText(d / "local.sqlite", "junk"); },
                        false},
        ScaffoldingCase{"DebugTwinLog", [](const fs::path& d) { test::writeText(d / "quillvane-debug.log", "x"); }, true},
        ScaffoldingCase{"Link", [](const fs::path& d) { fs::create_symlink("/tmp", d / "link"); }, false}),
    [](const auto& info) { return info.param.name; });

struct InspectCase {
  std::string name;
  bool meaningful;
  std::vector<std::string> evidence;
  LegacyStateClassification expected;
};

class InspectTest : public ProfileInspectionTest, public ::testing::WithParamInterface<InspectCase> {};

TEST_P(InspectTest, ClassifiesByMeaningAndOwners) {
  initialScaffolding(world_.profileDir());
  if (GetParam().meaningful) test::createEntryDatabase(inProfile("local.sqlite"), 1);
  LegacyMigrationInspection inspection =
      world_.run(service_.inspectProfile("alice", GetParam().evidence, kDefaultProfile, false));
  EXPECT_EQ(inspection.classification, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, InspectTest,
    ::testing::Values(InspectCase{"EmptyWhateverTheEvidence", false, {"bob"}, LegacyStateClassification::empty},
                      InspectCase{"OwnedBlankIgnored", true, {"alice", "  "}, LegacyStateClassification::provenOwned},
                      InspectCase{"Unproven", true, {" "}, LegacyStateClassification::meaningfulUnproven},
                      InspectCase{"AnotherOwner", true, {"bob"}, LegacyStateClassification::conflictingOrMixed},
                      InspectCase{"Mixed", true, {"alice", "bob"}, LegacyStateClassification::conflictingOrMixed}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProfileInspectionTest, RuntimeStateOrLegacyMarkerMakeAProfileMeaningful) {
  EXPECT_EQ(world_.run(service_.inspectProfile("alice", {}, kDefaultProfile, true)).classification,
            LegacyStateClassification::meaningfulUnproven);
  test::writeText(world_.paths.legacyRootImportMarker(),
                  R"({"version":1,"profile_id":")" + kDefaultProfile + R"(","has_legacy_state":true})");
  EXPECT_EQ(world_.run(service_.inspectProfile("alice", {"alice"}, kDefaultProfile, false)).classification,
            LegacyStateClassification::provenOwned);
  EXPECT_EQ(world_.run(service_.inspectProfile("alice", {"alice"}, kOtherProfile, false)).classification,
            LegacyStateClassification::empty);
}

struct DurableCase {
  std::string name;
  std::function<void(const fs::path&)> setUp;
  bool durable;
};

class DurableTest : public ProfileInspectionTest, public ::testing::WithParamInterface<DurableCase> {};

TEST_P(DurableTest, FindsDurableTrackerData) {
  GetParam().setUp(world_.profileDir());
  EXPECT_EQ(world_.run(service_.hasDurableTrackerData(kDefaultProfile)), GetParam().durable);
}

INSTANTIATE_TEST_SUITE_P(
    Databases, DurableTest,
    ::testing::Values(
        DurableCase{"NoProfileDirectory", [](const fs::path&) {}, false},
        DurableCase{"NoDatabase", [](const fs::path& d) { fs::create_directories(d); }, false},
        DurableCase{"EmptyDatabase", [](const fs::path& d) { fs::create_directories(d); test::createEntryDatabase(d / "local.sqlite"); },
                    false},
        DurableCase{"Category", [](const fs::path& d) { fs::create_directories(d); test::createEntryDatabase(d / "local.sqlite", 0, 1); },
                    true},
        DurableCase{"DebugTwinWithEpoch",
                    [](const fs::path& d) {
                      fs::create_directories(d);
                      test::createEntryDatabase(d / "local.sqlite");
                      test::createEntryDatabase(d / "local-debug.sqlite", 1);
                    },
                    true},
        DurableCase{"NotADatabase", [](const fs::path& d) { test::writeText(d / "local.sqlite", "not a database at all"); },
                    true}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProfileInspectionTest, CleanProfileIsInitialisedOnlyWhenNew) {
  world_.run(service_.createCleanProfile(kDefaultProfile));
  EXPECT_TRUE(LegacyProfileMigrationService::isInitialTrackingPreferenceFile(inProfile("prefs/state.json"),
                                                                              "prefs/state.json"));
  const std::string evidence_key = "profile/" + kDefaultProfile + "/personal_remote_binding_evidence_v1";
  EXPECT_TRUE(world_.secure(evidence_key).has_value());

  fs::create_directories(world_.profileDir(kOtherProfile));
  test::writeText(world_.profileDir(kOtherProfile) / "local.sqlite", "");
  world_.run(service_.createCleanProfile(kOtherProfile));
  EXPECT_FALSE(fs::exists(world_.profileDir(kOtherProfile) / "prefs"));
  EXPECT_FALSE(world_.secure("profile/" + kOtherProfile + "/personal_remote_binding_evidence_v1").has_value());
}

// What a kill at each step of an earlier call leaves behind.
TEST_F(ProfileInspectionTest, HalfMadeCleanProfileIsFinishedOnTheNextCall) {
  const std::vector<std::function<void(const fs::path&)>> leftovers = {
      [](const fs::path& d) { fs::create_directories(d); },
      [](const fs::path& d) { fs::create_directories(d / "prefs"); },
      [](const fs::path& d) { test::writeText(d / "prefs" / ".state.json.tmp-a1b2c3", "{\"quill"); },
  };
  const std::string evidence_key = "profile/" + kOtherProfile + "/personal_remote_binding_evidence_v1";
  for (std::size_t i = 0; i < leftovers.size(); ++i) {
    fs::remove_all(world_.profileDir(kOtherProfile));
    leftovers[i](world_.profileDir(kOtherProfile));
    world_.run(service_.createCleanProfile(kOtherProfile));
    EXPECT_TRUE(LegacyProfileMigrationService::isInitialTrackingPreferenceFile(
        world_.profileDir(kOtherProfile) / "prefs" / "state.json", "prefs/state.json"))
        << i;
    EXPECT_TRUE(world_.secure(evidence_key).has_value()) << i;
  }
  // A finished profile is left alone: its evidence is not made again.
  const auto evidence = world_.secure(evidence_key);
  world_.run(service_.createCleanProfile(kOtherProfile));
  EXPECT_EQ(world_.secure(evidence_key), evidence);
}

TEST(RemoteBindingEvidenceTest, InitialisingKeepsAnExistingRecordAndRefusesAForeignOne) {
  VirtualScheduler scheduler;
  auto storage = std::make_shared<test::InMemorySecureStorage>();
  FakeClock clock(Instant::fromMillis(1714552200123));
  PersonalRemoteBindingEvidenceStore store(kDefaultProfile, storage, clock);
  runTaskVirtual(scheduler, store.initializeNeverBound());
  const std::string first = storage->entries().at("personal_remote_binding_evidence_v1");
  EXPECT_EQ(first, R"({"contract":"personal_remote_binding_evidence.v1","profile_id":")" + kDefaultProfile +
                       R"(","created_at_utc":"2024-05-01T08:30:00.123Z","http_target_observed":false,)"
                       R"("filesystem_target_observed":false,"node_cursor_or_request_observed":false,)"
                       R"("remote_publication_or_readback_observed":false})");
  clock.advance(std::chrono::hours(1));
  runTaskVirtual(scheduler, store.initializeNeverBound());
  EXPECT_EQ(storage->entries().at("personal_remote_binding_evidence_v1"), first);

  PersonalRemoteBindingEvidenceStore other(kOtherProfile, storage, clock);
  try {
    runTaskVirtual(scheduler, other.initializeNeverBound());
    FAIL();
  } catch (const FormatError& error) {
    EXPECT_STREQ(error.what(), "Foreign remote-binding evidence.");
  }
}

}  // namespace
}  // namespace qv
