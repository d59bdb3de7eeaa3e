// The update-required tracker as sequences of what the pipe and the governor
// hand it, and the exception's text form.
#include "quillvane/synchronization/sync_update_required.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillvane_schema/sync/sync_exceptions.h"

namespace qv {
namespace {

constexpr auto kNetwork = SyncEventSource::network;
constexpr auto kFolder = SyncEventSource::filesystem;

// One thing the tracker is handed: an event, or a folder path from the
// governor with the answer it must give.
struct Step {
  std::optional<SyncEvent> event;
  std::string path = {};
  std::optional<bool> answer = std::nullopt;
};

Step on(SyncEvent event) { return Step{std::move(event)}; }
Step netStart() { return on(SyncEvent{SyncEventType::start, kNetwork}); }
Step netStop() { return on(SyncEvent{SyncEventType::stop, kNetwork}); }
Step netSync(bool fullCycle) { return on(SyncEvent::sync(kNetwork, 3, {.isFullCycle = fullCycle})); }
Step netUpdate(std::int64_t version) {
  return on(SyncEvent::exception(kNetwork, std::make_exception_ptr(SyncUpdateRequiredException(kNetwork, version))));
}
template <class E>
Step folderFailure(std::string path, E error) {
  return on(SyncEvent::exception(kFolder, std::make_exception_ptr(std::move(error)), std::move(path)));
}
Step folderUpdate(std::string path, std::int64_t version) {
  return folderFailure(std::move(path), SyncUpdateRequiredException(kFolder, version));
}
Step folderUnreadable(std::string path) {
  return folderFailure(std::move(path), schema::SyncDataFormatException("Unexpected payload format."));
}
Step folderIncompatible(std::string path) {
  return folderFailure(std::move(path), schema::SyncCompatibilityException("Missing meta section in sync payload"));
}
Step folderSync(std::string path) { return on(SyncEvent::sync(kFolder, 2, {.filesystemPath = std::move(path)})); }
Step setPath(std::string path, bool answer) { return Step{std::nullopt, std::move(path), answer}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The current requirement: its transport and remote version.
  std::optional<std::pair<SyncEventSource, std::int64_t>> current;
  bool network;
  bool folder;
  std::optional<std::string> resetPath;
};

TEST(SyncUpdateRequiredTrackerTest, FollowsTheEventsOfBothTransports) {
  const Case cases[] = {
      {"a folder event of another path changes nothing",
       {setPath("/a", false), folderUpdate("/b", 7), folderUnreadable("/b")}, std::nullopt, false, false, std::nullopt},
      {"the folder's record comes first when it came first",
       {setPath("/a", false), folderUpdate("/a", 8), netUpdate(7)}, {{kFolder, 8}}, true, true, std::nullopt},
      {"the network's record comes first when it came first",
       {netUpdate(7), setPath("/a", false), folderUpdate("/a", 8)}, {{kNetwork, 7}}, true, true, std::nullopt},
      {"a replaced record keeps its place", {setPath("/a", false), folderUpdate("/a", 7), netUpdate(8),
                                             folderUpdate("/a", 9)}, {{kFolder, 9}}, true, true, std::nullopt},
      {"after a network stop nothing is recorded", {netStop(), netUpdate(7)}, std::nullopt, false, false,
       std::nullopt},
      {"the next network start records again", {netStop(), netUpdate(7), netStart(), netUpdate(9)},
       {{kNetwork, 9}}, true, false, std::nullopt},
      {"a network stop drops its record", {netUpdate(7), netStop()}, std::nullopt, false, false, std::nullopt},
      {"a pass that is not a full cycle keeps the record", {netUpdate(7), netSync(false)}, {{kNetwork, 7}}, true,
       false, std::nullopt},
      {"a full cycle drops both transports' records",
       {setPath("/a", false), folderUnreadable("/a"), netUpdate(7), netSync(true)}, std::nullopt, false, false,
       std::nullopt},
      {"the same path again answers false and keeps the diagnosis",
       {setPath("/a", false), folderUnreadable("/a"), setPath("/a", false)}, std::nullopt, false, false, "/a"},
      {"a new path drops the diagnosis and says so",
       {setPath("/a", false), folderUnreadable("/a"), setPath("/b", true)}, std::nullopt, false, false, std::nullopt},
      {"an incompatible folder needs a reset", {setPath("/a", false), folderIncompatible("/a")}, std::nullopt, false,
       false, "/a"},
      {"a folder pass of the path clears its diagnosis",
       {setPath("/a", false), folderUnreadable("/a"), folderUpdate("/a", 7), folderSync("/a")}, std::nullopt, false,
       false, std::nullopt},
      {"an update required by the folder hides the reset offer",
       {setPath("/a", false), folderUnreadable("/a"), folderUpdate("/a", 7)}, {{kFolder, 7}}, false, true,
       std::nullopt},
      {"a network start drops the folder's diagnosis",
       {setPath("/a", false), folderUnreadable("/a"), folderUpdate("/a", 7), netStart()}, std::nullopt, false, false,
       std::nullopt},
      {"no folder configured hears no folder event", {setPath("", false), folderUnreadable(""), folderUpdate("", 7)},
       std::nullopt, false, false, std::nullopt},
      {"other folder failures are no diagnosis",
       {setPath("/a", false), folderFailure("/a", std::runtime_error("disk full"))}, std::nullopt, false, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncUpdateRequiredTracker tracker;
    for (const Step& step : c.steps) {
      if (step.event) {
        tracker.onEvent(*step.event);
      } else {
        EXPECT_EQ(tracker.setFilesystemPath(step.path), *step.answer) << step.path;
      }
    }
    const std::optional<SyncUpdateRequiredException> current = tracker.current();
    ASSERT_EQ(current.has_value(), c.current.has_value());
    if (current) {
      EXPECT_EQ(current->source(), c.current->first);
      EXPECT_EQ(current->remoteSchemaVersion(), c.current->second);
    }
    EXPECT_EQ(tracker.isSetFor(kNetwork), c.network);
    EXPECT_EQ(tracker.isSetFor(kFolder), c.folder);
    EXPECT_EQ(tracker.filesystemResetPath(), c.resetPath);
  }
}

TEST(SyncUpdateRequiredTrackerTest, ClearingTheDiagnosisSaysWhetherThereWasOne) {
  SyncUpdateRequiredTracker tracker;
  EXPECT_FALSE(tracker.clearFilesystemDiagnosis());
  ASSERT_FALSE(tracker.setFilesystemPath("/a"));
  tracker.onEvent(*folderUpdate("/a", 7).event);
  EXPECT_TRUE(tracker.clearFilesystemDiagnosis());
  EXPECT_FALSE(tracker.clearFilesystemDiagnosis());
}

TEST(SyncUpdateRequiredForTest, OnlyANewerVersionRequiresAnUpdate) {
  EXPECT_FALSE(syncUpdateRequiredFor(6, kNetwork).has_value());
  EXPECT_FALSE(syncUpdateRequiredFor(std::nullopt, kNetwork).has_value());
  EXPECT_FALSE(syncUpdateRequiredFor(2, kFolder).has_value());

  const std::optional<SyncUpdateRequiredException> required = syncUpdateRequiredFor(7, kFolder);
  ASSERT_TRUE(required.has_value());
  EXPECT_EQ(required->source(), kFolder);
  EXPECT_EQ(required->remoteSchemaVersion(), 7);
  EXPECT_EQ(required->supportedSchemaVersion(), 6);
  EXPECT_STREQ(required->what(), "SyncUpdateRequiredException: filesystem sync data uses schema v7; this app supports v6");
  EXPECT_STREQ(SyncUpdateRequiredException(kNetwork, 7).what(),
               "SyncUpdateRequiredException: network sync data uses schema v7; this app supports v6");
}

}  // namespace
}  // namespace qv
