// Editing the day timeline in the real bundle, as a person does it with the
// pointer and the keyboard (xdotool on the real window): accepting a
// suggestion with Enter, splitting one at a captured boundary with S and a
// click, deleting an Epoch and taking it back, and dragging an Epoch's end
// over a suggestion. The profile's raw journal holds a scripted morning
// written by the capture writer while the bundle is closed. The bundle runs
// in a fixed-offset zone chosen so that its local time is near noon, so the
// morning is over and the day does not end during the test at any hour.
#include <gio/gio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "base/process/run_process.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/store_rows.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::inspect;
using test::isoUtc;
using test::kMorningHour;
using test::kMorningMinute;
using test::kLabel;
using test::kPushButton;
using test::movePointer;
using test::Node;
using test::NodeMatcher;
using test::runXdotool;
using test::waitForReadySnapshot;
using test::X11Client;

using test::zoneNearNoon;

class TimelineEditingBundleClock {
 public:
  explicit TimelineEditingBundleClock(const std::string& zone) : zone_(g_time_zone_new_identifier(zone.c_str())) {}
  ~TimelineEditingBundleClock() { g_time_zone_unref(zone_); }
  TimelineEditingBundleClock(const TimelineEditingBundleClock&) = delete;
  TimelineEditingBundleClock& operator=(const TimelineEditingBundleClock&) = delete;

  // A wall-clock time of today in the zone, as seconds since the epoch.
  std::int64_t todayAt(int hour, int minute) const {
    GDateTime* now = g_date_time_new_now(zone_);
    GDateTime* at = g_date_time_new(zone_, g_date_time_get_year(now), g_date_time_get_month(now),
                                    g_date_time_get_day_of_month(now), hour, minute, 0);
    const std::int64_t seconds = g_date_time_to_unix(at);
    g_date_time_unref(at);
    g_date_time_unref(now);
    return seconds;
  }
  // "HH:MM (UTC+hh:mm)" as the blocks' names write a local time.
  std::string clockOf(std::int64_t seconds) const {
    GDateTime* utc = g_date_time_new_from_unix_utc(seconds);
    GDateTime* at = g_date_time_to_timezone(utc, zone_);
    gchar* text = g_date_time_format(at, "%H:%M (UTC%:z)");
    std::string out = text;
    g_free(text);
    g_date_time_unref(at);
    g_date_time_unref(utc);
    return out;
  }
  bool validZone() const { return zone_ != nullptr; }

 private:
  GTimeZone* zone_;
};

// UUID version 5 (RFC 4122) of `name` in the URL namespace, lower case.
std::string uuidV5Url(const std::string& name) {
  const guint8 urlNamespace[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                   0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, urlNamespace, sizeof urlNamespace);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  guint8 digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  digest[6] = static_cast<guint8>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<guint8>((digest[8] & 0x3f) | 0x80);
  std::string out;
  char hex[3];
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

struct EpochRow {
  std::string id;
  std::string title;
  bool deleted = false;
};

std::vector<EpochRow> epochRows(const fs::path& database) {
  std::vector<EpochRow> rows;
  for (const auto& row : test::storeRows(database, "SELECT id, title, coalesce(is_deleted, 0) FROM epochs")) {
    rows.push_back({row[0], row[1], row[2] != "0"});
  }
  return rows;
}

std::function<bool(const std::string&)> startsWith(const std::string& prefix) {
  return [prefix](const std::string& text) { return text.starts_with(prefix); };
}
std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

class TimelineEditingBundle : public ::testing::Test {
 protected:
  TimelineEditingBundle() : zone_(zoneNearNoon()), clock_(zone_) {
    fs::create_directories(home_.path() / "sockets");
    fs::permissions(home_.path() / "sockets", fs::perms::owner_all, fs::perm_options::replace);
  }

  void SetUp() override { ASSERT_TRUE(clock_.validZone()) << zone_; }

  std::int64_t morningAt(int minutes) const { return clock_.todayAt(kMorningHour, kMorningMinute) + minutes * 60; }

  std::string morningScript() const {
    return test::morningScript([this](int minutes) { return morningAt(minutes); });
  }

  std::map<std::string, std::string> environment(const std::string& socket) const {
    std::map<std::string, std::string> values = test::bundleEnvironment(home_.path(), socket);
    values["TZ"] = zone_;
    return values;
  }

  // Starts the bundle and waits until it answers; the profile's directory.
  fs::path open(Bundle& bundle, const std::string& socket) {
    EXPECT_TRUE(bundle.waitForLine("QuillvaneStartup milestone=windowSetupComplete")) << bundle.output();
    EXPECT_TRUE(waitForReadySnapshot(home_.path() / "sockets" / socket)) << bundle.output();
    const nlohmann::json state = nlohmann::json::parse(inspect(home_.path() / "sockets" / socket));
    database_ = state["paths"]["database"].get<std::string>();
    if (state["profile"]["id"].is_string()) profileId_ = state["profile"]["id"].get<std::string>();
    return database_.parent_path();
  }

  void close(Bundle& bundle) { test::closeBundle(x11_, bundle); }

  // A fresh profile opened once, then the morning written into its raw journal.
  void prepareProfileWithMorning() {
    {
      Bundle bundle(environment("fresh.sock"));
      profile_ = open(bundle, "fresh.sock");
      Accessibility a11y;
      ASSERT_TRUE(a11y.attach(bundle.pid()));
      ASSERT_NO_FATAL_FAILURE(test::leaveFirstStartOffersForLater(a11y));
      ASSERT_TRUE(a11y.waitFor(kPushButton, "Refresh timeline")) << "no timeline in\n" << a11y.describe();
      close(bundle);
    }
    ASSERT_FALSE(profileId_.empty()) << "the snapshot names no attached profile";
    const fs::path script = home_.path() / "morning.jsonl";
    std::ofstream(script) << morningScript();
    ProcessSpec spec{(qv::testing::buildDirectory() / "tools" / "capture_sim").string(), "--dir",
                     (profile_ / "autotracking").string(), "--script", script.string()};
    spec.standardError = ErrorStream::kPipe;
    spec.timeout = std::chrono::seconds(120);
    const ProcessResult result = runTask(runProcess(std::move(spec)));
    ASSERT_TRUE(result.exit.succeeded()) << result.standardOutput << result.standardError;
  }

  void openMorning(Bundle& bundle, const std::string& socket, Accessibility& a11y) {
    open(bundle, socket);
    ASSERT_TRUE(a11y.attach(bundle.pid())) << "the bundle never joined the accessibility bus";
    // The fresh start skipped the timeline's walkthrough.
    ASSERT_NO_FATAL_FAILURE(test::leaveCaptureSetUpForLater(a11y));
    window_ = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    ASSERT_TRUE(runXdotool({"windowfocus", "--sync", std::to_string(window_)}));
    ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggestion, "))) << a11y.describe() << bundle.output();
  }

  // "Suggestion, <title>, identity <key>, 02:10 (UTC+01:00) to 03:00
  // (UTC+01:00)" and the like, selected or not.
  std::function<bool(const std::string&)> blockAt(const std::string& kind, std::int64_t start,
                                                  std::int64_t end) const {
    const std::string times = ", " + clock_.clockOf(start) + " to " + clock_.clockOf(end);
    return [kind, times](const std::string& name) { return name.starts_with(kind + ", ") && name.ends_with(times); };
  }
  NodeMatcher selectedBlockAt(const std::string& kind, std::int64_t start, std::int64_t end) const {
    return test::selectedNode(blockAt(kind, start, end));
  }

  // Turns the wheel over the strip until every block that `matches` names
  // shows whole inside the strip's visible part, with `roomBelow` pixels
  // under it where the strip can scroll that far.
  std::optional<Node> wheelToBlock(Accessibility& a11y, const NodeMatcher& matches,
                                   int roomBelow = 0) {
    std::optional<Node> refresh = a11y.find(kPushButton, is("Refresh timeline"));
    std::optional<Node> zoom = a11y.find(kPushButton, is("Zoom out timeline"));
    if (!refresh || !zoom) return std::nullopt;
    const std::optional<std::array<int, 4>> header = a11y.extents(*refresh);
    const std::optional<std::array<int, 4>> band = a11y.extents(*zoom);
    if (!header || !band) return std::nullopt;
    const int top = (*header)[1] + (*header)[3] + 8;
    const int bottom = (*band)[1] - 8 - roomBelow;
    std::optional<std::array<int, 4>> before;
    for (int turn = 0; turn < 40; ++turn) {
      std::optional<Node> block = a11y.find(kPushButton, matches);
      std::optional<std::array<int, 4>> box = block ? a11y.extents(*block) : std::nullopt;
      if (box && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom) return block;
      // At the end of the day the strip scrolls no further: whole is enough.
      if (box && box == before && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom + roomBelow) return block;
      before = box;
      const char* wheel = !box || (*box)[1] < top ? "4" : "5";
      if (!movePointer((*header)[0] - 60, (top + bottom) / 2)) return std::nullopt;
      if (!runXdotool({"click", "--repeat", "2", "--delay", "40", wheel})) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  // Where the object lies once it holds still.
  std::array<int, 4> boxOf(Accessibility& a11y, const Node& node) {
    std::optional<std::array<int, 4>> box = test::settledExtents(a11y, node);
    EXPECT_TRUE(box) << a11y.lastError();
    return box.value_or(std::array<int, 4>{0, 0, 0, 0});
  }

  // A pointer click at one point of a block, by its share of the height.
  static void clickAt(int x, int y) {
    ASSERT_TRUE(movePointer(x, y));
    ASSERT_TRUE(runXdotool({"click", "1"}));
  }

  static void press(const std::string& key) { ASSERT_TRUE(runXdotool({"key", "--clearmodifiers", key})); }

  // Clicks the block (in its middle) and waits until it reads as selected.
  void select(Accessibility& a11y, const NodeMatcher& block, const NodeMatcher& selected) {
    std::optional<Node> node = wheelToBlock(a11y, block);
    ASSERT_TRUE(node) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *node));
    ASSERT_TRUE(a11y.waitFor(kPushButton, selected)) << "the click selected nothing in\n" << a11y.describe();
  }

  // A mouse drag from one screen point to another, in small steps.
  static void dragWithMouse(int x, int fromY, int toY) {
    ASSERT_TRUE(movePointer(x, fromY));
    ASSERT_TRUE(runXdotool({"mousedown", "1"}));
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
      ASSERT_TRUE(runXdotool({"mousemove", std::to_string(x), std::to_string(fromY + (toY - fromY) * i / steps)}));
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    ASSERT_TRUE(runXdotool({"mouseup", "1"}));
  }

  // Selects the Epoch, then drags its end from its bottom edge to the
  // pixel under the top of the suggestion at `over` (a moment after its
  // start), well above the strip's bottom, where a drag scrolls it.
  void dragEpochEndBelow(Accessibility& a11y, const NodeMatcher& epoch, const NodeMatcher& selectedEpoch,
                         const NodeMatcher& over) {
    // Both in view: the suggestion is below the Epoch.
    if (!wheelToBlock(a11y, over, 40)) {
      std::optional<Node> shown = a11y.find(kPushButton, over);
      std::optional<std::array<int, 4>> box = shown ? a11y.extents(*shown) : std::nullopt;
      std::optional<Node> band = a11y.find(kPushButton, is("Zoom out timeline"));
      std::optional<std::array<int, 4>> bandBox = band ? a11y.extents(*band) : std::nullopt;
      FAIL() << "the suggestion never showed whole: at " << (box ? std::to_string((*box)[1]) : "-") << " height "
             << (box ? std::to_string((*box)[3]) : "-") << ", zoom band at "
             << (bandBox ? std::to_string((*bandBox)[1]) : "-") << " in\n"
             << a11y.describe();
    }
    std::optional<Node> node = a11y.find(kPushButton, epoch);
    if (!node || !a11y.find(kPushButton, selectedEpoch)) {
      ASSERT_TRUE(node) << a11y.describe();
      ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *node));
      node = a11y.waitFor(kPushButton, selectedEpoch);
      ASSERT_TRUE(node) << a11y.describe();
    }
    node = a11y.find(kPushButton, selectedEpoch);
    ASSERT_TRUE(node);
    std::optional<Node> target = a11y.find(kPushButton, over);
    ASSERT_TRUE(target) << a11y.describe();
    const std::array<int, 4> from = boxOf(a11y, *node);
    const std::array<int, 4> to = boxOf(a11y, *target);
    ASSERT_GT(to[1], from[1] + from[3]) << "the suggestion is not below the Epoch";
    ASSERT_NO_FATAL_FAILURE(dragWithMouse(from[0] + from[2] / 2, from[1] + from[3] - 2, to[1] + 1));
  }

  std::string zone_;
  TimelineEditingBundleClock clock_;
  test::TempDir home_;
  X11Client x11_;
  fs::path profile_;
  fs::path database_;
  std::string profileId_;
  Window window_ = None;
};

TEST_F(TimelineEditingBundle, AMorningIsAcceptedSplitDeletedAndCorrectedByPointerAndKeysAndKeptAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  const auto first = blockAt("Suggestion", morningAt(40), morningAt(90));
  const auto earlierHalf = blockAt("Suggestion", morningAt(40), morningAt(65));
  const auto laterHalf = blockAt("Suggestion", morningAt(65), morningAt(90));
  const auto second = blockAt("Suggestion", morningAt(180), morningAt(200));
  const auto third = blockAt("Suggestion", morningAt(240), morningAt(240) + 1);
  const auto accepted = blockAt("Epoch", morningAt(180), morningAt(200));
  const auto acceptedSelected = selectedBlockAt("Epoch", morningAt(180), morningAt(200));
  // The drag ends a pixel into the 05:30 suggestion, where the compressed
  // time outside working hours begins: the Epoch then ends some minutes
  // after 05:30, before 07:00.
  const std::string from = ", " + clock_.clockOf(morningAt(180)) + " to ";
  const std::string low = clock_.clockOf(morningAt(240)).substr(0, 5);
  const std::string high = clock_.clockOf(morningAt(330)).substr(0, 5);
  const auto corrected = [from, low, high](const std::string& name) {
    const std::size_t at = name.find(from);
    if (!name.starts_with("Epoch, ") || at == std::string::npos) return false;
    const std::string end = name.substr(at + from.size(), 5);
    return end >= low && end <= high;
  };
  const fs::path reviewStore = profile_ / "autotracking" / "review" / "state.sqlite";
  std::string epochId;
  std::string correctedName;
  {
    Bundle bundle(environment("edit.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "edit.sock", a11y));
    ASSERT_TRUE(a11y.waitFor(kPushButton, first)) << a11y.describe();
    ASSERT_TRUE(a11y.find(kPushButton, third)) << a11y.describe();

    // A click selects the 04:30 suggestion, Enter accepts it.
    ASSERT_NO_FATAL_FAILURE(select(a11y, second, selectedBlockAt("Suggestion", morningAt(180), morningAt(200))));
    // The profile's first selection explains the inspector first; skipped,
    // the suggestion is clicked again to take the keys back to the strip.
    ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
    ASSERT_NO_FATAL_FAILURE(select(a11y, second, selectedBlockAt("Suggestion", morningAt(180), morningAt(200))));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, accepted)) << "Enter accepted nothing in\n" << a11y.describe();
    EXPECT_FALSE(a11y.find(kPushButton, second)) << "the accepted suggestion still shows";
    std::vector<std::vector<std::string>> decisions;
    ASSERT_TRUE(Accessibility::eventually([&] {
      decisions = test::storeRows(reviewStore, "SELECT suggestion_id, epoch_id FROM review_decisions WHERE state = 'accepted'");
      return decisions.size() == 1;
    })) << "accepted decisions: " << decisions.size();
    epochId = uuidV5Url("quillvane:autotracking-acceptance:" + profileId_ + ":" + decisions[0][0]);
    EXPECT_EQ(decisions[0][1], epochId);
    ASSERT_TRUE(Accessibility::eventually([&] {
      for (const EpochRow& row : epochRows(database_)) {
        if (row.id == epochId && !row.deleted) return true;
      }
      return false;
    })) << "no live Epoch " << epochId;

    // S, a click on the captured boundary in the middle, Enter: two suggestions.
    ASSERT_NO_FATAL_FAILURE(select(a11y, first, selectedBlockAt("Suggestion", morningAt(40), morningAt(90))));
    ASSERT_NO_FATAL_FAILURE(press("s"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Cancel")) << "S did not enter split mode in\n" << a11y.describe();
    std::optional<Node> block = a11y.find(kPushButton, first);
    ASSERT_TRUE(block);
    const std::array<int, 4> box = boxOf(a11y, *block);
    // 02:35 lies 25 of the block's 50 minutes down.
    ASSERT_NO_FATAL_FAILURE(clickAt(box[0] + box[2] / 2, box[1] + box[3] / 2));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    EXPECT_TRUE(a11y.waitFor(kPushButton, earlierHalf)) << "no suggestion 02:10-02:35 in\n" << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, laterHalf)) << "no suggestion 02:35-03:00 in\n" << a11y.describe();
    EXPECT_FALSE(a11y.find(kPushButton, first)) << "the split suggestion still shows whole";

    // Delete on the Epoch deletes it; the notice's Undo brings it back.
    ASSERT_NO_FATAL_FAILURE(select(a11y, accepted, acceptedSelected));
    ASSERT_NO_FATAL_FAILURE(press("Delete"));
    EXPECT_TRUE(a11y.waitFor(kLabel, "1 Epoch deleted")) << a11y.describe();
    EXPECT_TRUE(a11y.waitUntilGone(kPushButton, accepted)) << "the deleted Epoch stays";
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, accepted)) << "Undo did not bring the Epoch back in\n" << a11y.describe();
    EXPECT_TRUE(Accessibility::eventually([&] {
      for (const EpochRow& row : epochRows(database_)) {
        if (row.id == epochId) return !row.deleted;
      }
      return false;
    })) << "the Epoch came back under another id or stays deleted";

    // Its end dragged over the 05:30 suggestion absorbs it; Undo takes the
    // correction back, a second drag makes it again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt == 0 ? "the drag undone" : "the drag kept");
      ASSERT_NO_FATAL_FAILURE(dragEpochEndBelow(a11y, accepted, acceptedSelected, third));
      EXPECT_TRUE(a11y.waitFor(kLabel, "Timeline time corrected")) << a11y.describe();
      const std::optional<Node> grown = a11y.waitFor(kPushButton, corrected);
      ASSERT_TRUE(grown) << "the Epoch did not grow over it in\n" << a11y.describe();
      EXPECT_TRUE(a11y.waitUntilGone(kPushButton, third)) << "the absorbed suggestion still shows";
      correctedName = grown->name;
      if (attempt == 1) break;
      ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Undo"));
      EXPECT_TRUE(a11y.waitFor(kPushButton, accepted)) << "Undo did not restore the Epoch in\n" << a11y.describe();
      EXPECT_TRUE(a11y.waitFor(kPushButton, third)) << "Undo did not restore the suggestion in\n" << a11y.describe();
    }
    close(bundle);
  }
  {
    Bundle bundle(environment("again.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "again.sock", a11y));
    EXPECT_TRUE(a11y.waitFor(kPushButton, is(correctedName))) << "no \"" << correctedName << "\" after a restart in\n"
                                                              << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, earlierHalf)) << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, laterHalf)) << a11y.describe();
    EXPECT_FALSE(a11y.find(kPushButton, first));
    EXPECT_FALSE(a11y.find(kPushButton, third)) << "the absorbed suggestion came back";
    close(bundle);
  }
  int live = 0;
  for (const EpochRow& row : epochRows(database_)) live += !row.deleted ? 1 : 0;
  EXPECT_EQ(live, 1);
  for (const EpochRow& row : epochRows(database_)) {
    if (!row.deleted) {
      EXPECT_EQ(row.id, epochId) << "the corrected Epoch keeps its id";
    }
  }
}

}  // namespace
}  // namespace qv
