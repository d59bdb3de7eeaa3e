// The workspace and project records: their fixed JSON forms, identity,
// staleness and identity colour.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "base/time/iso8601.h"
#include "quillvane/services/api/project_resolution.h"
#include "quillvane/services/workspaces/project_definition.h"
#include "quillvane/services/workspaces/workspace_color_utils.h"
#include "quillvane/services/workspaces/workspace_metadata.h"
#include "quillvane/startup/error_kinds.h"
#include "quillvane/utils/testing/local_zone_scope.h"

namespace qv {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const Instant kNoon = parseIso8601("2026-03-10T12:00:00.000Z");

json workspaceJson() {
  return json::parse(R"({"workspace_id":"ws-1","workspace_name":"Design","role":"admin","status":"active",)"
                     R"("fetched_at":"2026-03-10T12:00:00.000Z"})");
}

TEST(WorkspaceMetadataTest, JsonRoundTripKeepsKeyOrderAndUtcForm) {
  FakeClock clock(kNoon);
  const auto workspace = WorkspaceMetadata::fromJson(workspaceJson(), clock);
  EXPECT_EQ(workspace.toJson().dump(),
            R"({"workspace_id":"ws-1","workspace_name":"Design","role":"admin","status":"active",)"
            R"("fetched_at":"2026-03-10T12:00:00.000Z"})");
  EXPECT_TRUE(workspace.fetchedAt().isUtc());
  EXPECT_EQ(workspace.toString(), "WorkspaceMetadata{id: ws-1, name: Design, role: admin, status: active}");
}

TEST(WorkspaceMetadataTest, MissingFetchedAtIsNowInLocalFormAndFresh) {
  testing::LocalZoneScope tz("Australia/Adelaide");
  FakeClock clock(parseIso8601("2026-03-10T12:00:00.250Z"));
  for (const char* fetched : {"", R"(,"fetched_at":null)"}) {
    const auto text = std::string(R"({"workspace_id":"w","workspace_name":"n","role":"r","status":"s")") + fetched + "}";
    const auto workspace = WorkspaceMetadata::fromJson(json::parse(text), clock);
    EXPECT_FALSE(workspace.fetchedAt().isUtc()) << text;
    EXPECT_EQ(workspace.fetchedAt().instant(), clock.now());
    EXPECT_FALSE(workspace.isStale(clock));
    // Adelaide is UTC+10:30 in March (daylight time).
    EXPECT_EQ(workspace.toJson()["fetched_at"], "2026-03-10T22:30:00.250") << text;
    const auto again = WorkspaceMetadata::fromJson(workspace.toJson(), clock);
    EXPECT_FALSE(again.fetchedAt().isUtc()) << "a value without designator is read as local";
    EXPECT_EQ(again.fetchedAt().instant(), clock.now());
  }
}

TEST(WorkspaceMetadataTest, MalformedInputIsRefusedWhole) {
  FakeClock clock(kNoon);
  const char* broken[] = {
      R"([])",
      R"({"workspace_name":"n","role":"r","status":"s"})",
      R"({"workspace_id":null,"workspace_name":"n","role":"r","status":"s"})",
      R"({"workspace_id":7,"workspace_name":"n","role":"r","status":"s"})",
      R"({"workspace_id":"w","workspace_name":"n","status":"s"})",
      R"({"workspace_id":"w","workspace_name":"n","role":"r","status":true})",
      R"({"workspace_id":"w","workspace_name":"n","role":"r","status":"s","fetched_at":12})",
      R"({"workspace_id":"w","workspace_name":"n","role":"r","status":"s","fetched_at":"yesterday"})",
      R"({"workspace_id":"w","workspace_name":"n","role":"r","status":"s","fetched_at":"2026-13-01T00:00:00Z"})",
  };
  for (const char* text : broken) {
    EXPECT_THROW(WorkspaceMetadata::fromJson(json::parse(text), clock), FormatError) << text;
  }
}

TEST(WorkspaceMetadataTest, StaleOnceTwentyFourWholeHoursPassed) {
  const WorkspaceMetadata workspace("w", "n", "r", "active", DateTime::utc(kNoon));
  struct Case {
    Duration age;
    bool stale;
  };
  for (const Case& c : {Case{0s, false}, Case{23h + 59min, false}, Case{24h - 1us, false}, Case{24h, true},
                        Case{72h, true}, Case{-48h, false}}) {
    FakeClock clock(kNoon + c.age);
    EXPECT_EQ(workspace.isStale(clock), c.stale) << c.age.count();
  }
}

TEST(WorkspaceMetadataTest, OnlyExactlyActiveIsActive) {
  for (const auto& [status, active] : {std::pair{"active", true}, {"Active", false}, {"inactive", false},
                                       {"active ", false}, {"", false}}) {
    EXPECT_EQ(WorkspaceMetadata("w", "n", "r", status, DateTime::utc(kNoon)).isActive(), active) << status;
  }
}

TEST(WorkspaceMetadataTest, IdentityIsTheIdAlone) {
  const WorkspaceMetadata a("ws-1", "Design", "admin", "active", DateTime::utc(kNoon));
  const WorkspaceMetadata b("ws-1", "Renamed", "member", "invited", DateTime::local(kNoon + 5h));
  const WorkspaceMetadata c("ws-2", "Design", "admin", "active", DateTime::utc(kNoon));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  std::unordered_set<WorkspaceMetadata> set{a, b, c};
  EXPECT_EQ(set.size(), 2u);
}

TEST(WorkspaceColorTest, SameHueInBothThemesOnlyLightnessDiffers) {
  for (const char* id : {"ws-1", "b3c9e1f0-team", "", "Ünïcødé workspace"}) {
    const int hue = WorkspaceColorUtils::hueOf(id);
    EXPECT_GE(hue, 0);
    EXPECT_LT(hue, 360);
    EXPECT_EQ(WorkspaceColorUtils::deriveColor(id, true), rgbFromHsl(hue, 0.7, 0.6)) << id;
    EXPECT_EQ(WorkspaceColorUtils::deriveColor(id, false), rgbFromHsl(hue, 0.7, 0.4)) << id;
    EXPECT_EQ(WorkspaceColorUtils::deriveColor(id, true), WorkspaceColorUtils::deriveColor(std::string(id), true));
    const WorkspaceMetadata workspace(id, "n", "r", "active", DateTime::utc(kNoon));
    EXPECT_EQ(workspace.identityColor(false), WorkspaceColorUtils::deriveColor(id, false));
    EXPECT_EQ(workspace.identityColor(true).alpha, 255);
  }
}

TEST(WorkspaceColorTest, HslConversionMatchesKnownColours) {
  struct Case {
    double hue, saturation, lightness;
    std::uint32_t rgb;
  };
  // The last row is hsl(210, 70%, 40%), rgb(31, 102, 173).
  for (const Case& c : {Case{0, 1, 0.5, 0xFF0000}, Case{120, 1, 0.5, 0x00FF00}, Case{240, 1, 0.5, 0x0000FF},
                        Case{60, 1, 0.25, 0x808000}, Case{0, 0, 0.6, 0x999999}, Case{210, 0.7, 0.4, 0x1F66AD}}) {
    EXPECT_EQ(rgbFromHsl(c.hue, c.saturation, c.lightness), Rgba::fromRgb(c.rgb)) << c.hue;
  }
}

TEST(ProjectResolutionTest, JsonAlwaysWritesAllFiveKeysInOrder) {
  ProjectResolution bare;
  bare.taskKeyCanonical = "ABC";
  bare.fetchedAt = DateTime::utc(kNoon + 1500us);
  EXPECT_EQ(bare.toJson().dump(),
            R"({"task_key_canonical":"ABC","display_name":null,"is_billable_default":null,)"
            R"("project_definition":null,"fetched_at":"2026-03-10T12:00:00.001500Z"})");
  EXPECT_EQ(bare.toString(), "ProjectResolution{key: ABC, billable: null, definition: null}");

  const auto full = ProjectResolution::fromJson(
      json::parse(R"({"fetched_at":"2026-03-10T12:00:00Z","project_definition":{"scope":"team","name":"Alpha",)"
                  R"("id":9007199254740993},"is_billable_default":false,"display_name":"Alpha","task_key_canonical":"ABC"})"),
      kNoon);
  EXPECT_EQ(full.toJson().dump(),
            R"({"task_key_canonical":"ABC","display_name":"Alpha","is_billable_default":false,)"
            R"("project_definition":{"id":9007199254740993,"name":"Alpha","scope":"team"},)"
            R"("fetched_at":"2026-03-10T12:00:00.000Z"})");
  EXPECT_EQ(full.toString(), "ProjectResolution{key: ABC, billable: false, definition: Alpha}");
  EXPECT_EQ(full, bare) << "equal by key alone";
  EXPECT_EQ(full.projectDefinition->toString(), "ProjectDefinition{id: 9007199254740993, name: Alpha, scope: team}");
}

TEST(ProjectResolutionTest, NullsAndMissingFetchedAtReadAsAbsentAndNow) {
  const auto resolution = ProjectResolution::fromJson(
      json::parse(R"({"task_key_canonical":"K","display_name":null,"is_billable_default":null,"project_definition":null})"),
      kNoon);
  EXPECT_FALSE(resolution.displayName);
  EXPECT_FALSE(resolution.isBillableDefault);
  EXPECT_FALSE(resolution.projectDefinition);
  EXPECT_FALSE(resolution.fetchedAt.isUtc());
  EXPECT_EQ(resolution.fetchedAt.instant(), kNoon);
}

TEST(ProjectResolutionTest, MalformedInputIsRefused) {
  const char* broken[] = {
      R"({})",
      R"({"task_key_canonical":1})",
      R"({"task_key_canonical":"K","display_name":3})",
      R"({"task_key_canonical":"K","is_billable_default":"yes"})",
      R"({"task_key_canonical":"K","project_definition":[]})",
      R"({"task_key_canonical":"K","project_definition":{"id":"1","name":"n","scope":"s"}})",
      R"({"task_key_canonical":"K","project_definition":{"id":1.5,"name":"n","scope":"s"}})",
      R"({"task_key_canonical":"K","project_definition":{"id":18446744073709551615,"name":"n","scope":"s"}})",
      R"({"task_key_canonical":"K","project_definition":{"id":1,"scope":"s"}})",
      R"({"task_key_canonical":"K","fetched_at":"2026-03-10"})",
  };
  for (const char* text : broken) EXPECT_THROW(ProjectResolution::fromJson(json::parse(text), kNoon), FormatError) << text;
}

TEST(ProjectDefinitionTest, EqualByIdAlone) {
  const ProjectDefinition a{1, "Alpha", "team"};
  const ProjectDefinition b{1, "Beta", "personal"};
  const ProjectDefinition c{2, "Alpha", "team"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(ProjectDefinition::fromJson(json::parse(R"({"scope":"s","name":"n","id":-4})")).toJson().dump(),
            R"({"id":-4,"name":"n","scope":"s"})");
}

}  // namespace
}  // namespace qv
