// The timeline inspector in the real bundle, driven with the pointer and the
// keyboard only (xdotool on the real window): a suggestion split twice from
// the inspector's split-point list and the three touching pieces merged back
// into one; a merge across a 6-minute gap that asks first; a suggestion
// retitled in the inspector and accepted with Enter, then taken back with
// Undo; an Epoch's title and start edited and saved, and kept across a
// restart. The profile's raw journal holds a scripted morning written by the
// capture writer while the bundle is closed; the bundle runs in a zone where
// it is near noon, so the morning is over.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"

namespace qv::inspector_bundle_test {
namespace {

using test::Accessibility;
using test::Bundle;
using test::clockOf;
using test::localClockOf;
using test::kLabel;
using test::kMenuItem;
using test::kPushButton;
using test::kText;
using test::morningAt;
using test::movePointer;
using test::Node;
using test::runXdotool;
using test::startsWith;

constexpr unsigned kComboBox = 11;
// Wide enough for a strip beside the inspector.
constexpr int kWindowWidth = 1000;

std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

// Browser work from 01:30 to 02:30 in three captured pieces (meeting at
// 01:50 and 02:10), which the engine suggests as one entry; then six idle
// minutes and one more browser piece from 02:36 to 02:56; then a terminal.
std::string inspectorMorning() {
  struct Focus {
    int minutes;
    const char* appId;
    const char* appName;
    const char* title;
    bool idle;
  };
  const Focus focus[] = {
      {0, "browser", "Browser", "Alpha - Browser", false},   {20, "files", "Files", "Downloads - Files", false},
      {40, "browser", "Browser", "Gamma - Browser", false},  {60, "browser", "Browser", "Gamma - Browser", true},
      {66, "browser", "Browser", "Delta - Browser", false},  {86, "terminal", "Terminal", "build - Terminal", false},
  };
  std::string script;
  int sequence = 0;
  for (const Focus& each : focus) {
    ++sequence;
    nlohmann::ordered_json line;
    line["eventId"] = "inspector-" + std::to_string(sequence);
    line["observedAt"] = test::isoUtc(morningAt(each.minutes));
    line["collectorKey"] = "linux.x11";
    line["collectorSequence"] = sequence;
    line["bootSessionId"] = "b";
    line["eventType"] = "focusChanged";
    line["payload"] = {{"appId", each.appId},     {"appName", each.appName}, {"windowTitle", each.title},
                       {"isIdle", each.idle},     {"isLocked", false},       {"isFullscreen", false}};
    script += line.dump() + "\n";
  }
  return script;
}

class TimelineInspectorBundle : public test::TimelineMorningBundle {
 protected:
  static void press(const std::string& key) { ASSERT_TRUE(runXdotool({"key", "--clearmodifiers", key})); }

  static void type(const std::string& text) { ASSERT_TRUE(runXdotool({"type", "--delay", "30", text})); }

  // A click a quarter down the block, away from its captured boundaries
  // (a click on a boundary of the selected suggestion arms a split there),
  // with a modifier held when given.
  void clickBlock(Accessibility& a11y, const std::function<bool(const std::string&)>& block,
                  const std::string& modifier = "") {
    std::optional<Node> node = wheelToBlock(a11y, block);
    ASSERT_TRUE(node) << "the block never showed in\n" << a11y.describe();
    const std::array<int, 4> box = boxOf(a11y, *node);
    ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + box[3] / 4));
    if (!modifier.empty()) {
      ASSERT_TRUE(runXdotool({"keydown", modifier}));
    }
    ASSERT_TRUE(runXdotool({"click", "1"}));
    if (!modifier.empty()) {
      ASSERT_TRUE(runXdotool({"keyup", modifier}));
    }
  }

  // Clicks the block unless it is selected already.
  void select(Accessibility& a11y, const std::function<bool(const std::string&)>& block) {
    const auto selected = [&](const Node& node) { return node.selected && block(node.name); };
    if (a11y.find(kPushButton, selected)) return;
    ASSERT_NO_FATAL_FAILURE(clickBlock(a11y, block));
    ASSERT_TRUE(a11y.waitFor(kPushButton, selected)) << "the click selected nothing in\n" << a11y.describe();
  }

  // Turns the wheel over the inspector until the object shows whole above
  // its action shelf.
  std::optional<Node> wheelInInspector(Accessibility& a11y, unsigned role,
                                       const std::function<bool(const std::string&)>& matches) {
    const std::array<int, 4> window = x11_.geometryOf(window_);
    const int x = window[0] + window[2] - 160;
    const int top = window[1] + 40;
    const int bottom = window[1] + window[3] - 130;
    for (int turn = 0; turn < 30; ++turn) {
      std::optional<Node> node = a11y.find(role, matches);
      std::optional<std::array<int, 4>> box = node ? a11y.extents(*node) : std::nullopt;
      if (box && (*box)[1] >= top && (*box)[1] + (*box)[3] <= bottom) return node;
      const char* wheel = box && (*box)[1] < top ? "4" : "5";
      if (!movePointer(x, window[1] + window[3] / 2)) return std::nullopt;
      if (!runXdotool({"click", "--repeat", "2", "--delay", "40", wheel})) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return std::nullopt;
  }

  // Replaces the text of the inspector's Title field by typing.
  void retitle(Accessibility& a11y, const std::string& title) {
    std::optional<Node> field = a11y.waitFor(kText, "Title");
    ASSERT_TRUE(field) << "no title field in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *field));
    ASSERT_NO_FATAL_FAILURE(press("ctrl+a"));
    ASSERT_NO_FATAL_FAILURE(type(title));
    ASSERT_TRUE(Accessibility::eventually([&] { return a11y.textOf(*field) == title; }))
        << "the title field holds \"" << a11y.textOf(*field) << "\"";
  }

  // Enters split mode from the inspector's shelf, picks `at` in the split
  // point list and confirms.
  void splitAt(Accessibility& a11y, const std::function<bool(const std::string&)>& block, std::int64_t at) {
    // A click on a block in split mode arms a point: leave it first.
    for (int attempt = 0; attempt < 3 && a11y.find(kPushButton, is("Cancel")); ++attempt) {
      ASSERT_NO_FATAL_FAILURE(press("Escape"));
      Accessibility::eventually([&] { return !a11y.find(kPushButton, is("Cancel")); });
    }
    ASSERT_NO_FATAL_FAILURE(select(a11y, block));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Split"));
    std::optional<Node> chooser = a11y.waitFor(kComboBox, startsWith(""));
    ASSERT_TRUE(chooser) << "no split point list in\n" << a11y.describe();
    ASSERT_TRUE(a11y.find(kPushButton, is("Cancel"))) << "not in split mode:\n" << a11y.describe();
    const auto point = startsWith(clockOf(at) + " (UTC");
    std::optional<Node> item;
    for (int attempt = 0; attempt < 3 && !item; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *chooser));
      for (int look = 0; look < 10 && !item; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        item = a11y.find(kMenuItem, point);
      }
    }
    ASSERT_TRUE(item) << "the list offers no " << clockOf(at) << " in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *item));
    ASSERT_TRUE(a11y.waitFor(test::kStatusBar, startsWith("First entry. "))) << "no result preview in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Split"));
  }
};

TEST_F(TimelineInspectorBundle, SplitMergeAcceptUndoAndAnEpochEditKeptAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning(inspectorMorning()));
  const auto whole = blockAt("Suggestion", morningAt(0), morningAt(60));
  const auto first = blockAt("Suggestion", morningAt(0), morningAt(20));
  const auto rest = blockAt("Suggestion", morningAt(20), morningAt(60));
  const auto second = blockAt("Suggestion", morningAt(20), morningAt(40));
  const auto third = blockAt("Suggestion", morningAt(40), morningAt(60));
  const auto after = blockAt("Suggestion", morningAt(66), morningAt(86));
  const std::string edited = "Mail triage";
  const auto editedEpoch = blockAt("Epoch", morningAt(70), morningAt(86));
  {
    Bundle bundle(environment("inspector.sock"));
    Accessibility a11y;
    ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "inspector.sock", a11y, kWindowWidth));
    ASSERT_TRUE(a11y.waitFor(kPushButton, whole)) << a11y.describe();
    ASSERT_TRUE(a11y.find(kPushButton, after)) << a11y.describe();

    // The profile's first selection explains the inspector first.
    ASSERT_NO_FATAL_FAILURE(select(a11y, whole));
    ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));

    // Split twice at the captured boundaries: three touching suggestions.
    ASSERT_NO_FATAL_FAILURE(splitAt(a11y, whole, morningAt(20)));
    ASSERT_TRUE(a11y.waitFor(kPushButton, first)) << "no 01:30-01:50 piece in\n" << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kPushButton, rest)) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(splitAt(a11y, rest, morningAt(40)));
    ASSERT_TRUE(a11y.waitFor(kPushButton, third)) << "no 02:10-02:30 piece in\n" << a11y.describe();
    ASSERT_TRUE(a11y.find(kPushButton, second)) << a11y.describe();
    ASSERT_TRUE(a11y.find(kPushButton, first)) << a11y.describe();

    // Shift-click selects the three; Merge makes them one again.
    ASSERT_NO_FATAL_FAILURE(select(a11y, first));
    ASSERT_NO_FATAL_FAILURE(clickBlock(a11y, third, "shift"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Merge suggestions")) << "three selected, no merge in\n" << a11y.describe();
    EXPECT_TRUE(a11y.find(kLabel, startsWith("3 suggestions · 1h"))) << a11y.describe();
    EXPECT_TRUE(a11y.find(kLabel, is("No uncovered time will be included."))) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Merge"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, whole)) << "the merge made no 01:30-02:30 suggestion in\n"
                                                  << a11y.describe();
    EXPECT_FALSE(a11y.find(kPushButton, second)) << "a merged piece still shows";
    EXPECT_TRUE(a11y.waitFor(kLabel, "Entries merged")) << a11y.describe();

    // Across the six idle minutes the merge asks first; Cancel keeps merge mode.
    ASSERT_NO_FATAL_FAILURE(select(a11y, whole));
    ASSERT_NO_FATAL_FAILURE(clickBlock(a11y, after, "shift"));
    ASSERT_TRUE(a11y.waitFor(kLabel, "Merge suggestions")) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Merge"));
    EXPECT_TRUE(Accessibility::eventually([&] {
      for (const Node& node : a11y.read()) {
        if (node.name == "Include uncovered time?") return true;
      }
      return false;
    })) << "no large-gap question in\n" << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Merge and include 6m gap")) << a11y.describe();
    std::optional<Node> cancel = a11y.findLast(kPushButton, "Cancel");
    ASSERT_TRUE(cancel);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *cancel));
    EXPECT_TRUE(a11y.waitUntilGone(kPushButton, is("Merge and include 6m gap")));
    EXPECT_TRUE(a11y.find(kLabel, is("Merge suggestions"))) << "declining left merge mode:\n" << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, whole)) << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, after)) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(press("Escape"));
    ASSERT_TRUE(a11y.waitUntilGone(kLabel, is("Merge suggestions"))) << "Escape kept the selection";

    // Retitled in the inspector, Enter accepts it with that title; Undo takes it back.
    ASSERT_NO_FATAL_FAILURE(select(a11y, after));
    ASSERT_NO_FATAL_FAILURE(retitle(a11y, "Inbox review"));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    EXPECT_TRUE(a11y.waitFor(kLabel, "Suggestion accepted")) << a11y.describe();
    ASSERT_TRUE(a11y.waitFor(kPushButton, [](const std::string& name) {
      return name.starts_with("Epoch, Inbox review, ") && name.find(", " + localClockOf(morningAt(66)) + " to ") != std::string::npos;
    }))
        << "Enter accepted nothing in\n" << a11y.describe();
    EXPECT_FALSE(a11y.find(kPushButton, after)) << "the accepted suggestion still shows";
    // The notice floats clear of the Epoch's shelf.
    std::optional<Node> undo = a11y.find(kPushButton, is("Undo"));
    std::optional<Node> shelf = a11y.waitFor(kPushButton, "Close details");
    ASSERT_TRUE(undo && shelf) << a11y.describe();
    EXPECT_LT(boxOf(a11y, *undo)[1] + boxOf(a11y, *undo)[3], boxOf(a11y, *shelf)[1]);
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *undo));
    ASSERT_TRUE(a11y.waitFor(kPushButton, after)) << "Undo did not bring the suggestion back in\n" << a11y.describe();
    EXPECT_TRUE(a11y.waitUntilGone(kPushButton, startsWith("Epoch, Inbox review, ")));

    // Accepted again (clicks give the strip the keys; a click on the
    // selected suggestion would cut it there), then the Epoch's title and
    // start edited and saved.
    ASSERT_NO_FATAL_FAILURE(select(a11y, whole));
    ASSERT_NO_FATAL_FAILURE(select(a11y, after));
    ASSERT_NO_FATAL_FAILURE(press("Return"));
    const auto accepted = blockAt("Epoch", morningAt(66), morningAt(86));
    ASSERT_TRUE(a11y.waitFor(kPushButton, accepted)) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(select(a11y, accepted));
    ASSERT_TRUE(a11y.waitFor(kPushButton, "Save")) << "no Epoch form in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(retitle(a11y, edited));
    std::optional<Node> details = wheelInInspector(a11y, kPushButton, startsWith("Time & billing"));
    ASSERT_TRUE(details) << "no Time & billing section in\n" << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *details));
    std::optional<Node> startButton = wheelInInspector(a11y, kPushButton, startsWith("Start time, "));
    ASSERT_TRUE(startButton) << "no start time in\n" << a11y.describe();
    const bool twelveHour = startButton->name.ends_with("M");
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *startButton));
    std::optional<Node> typed;
    ASSERT_TRUE(Accessibility::eventually([&] {
      typed = a11y.find(kText, is("Enter time"));
      return typed || a11y.find(kPushButton, is("Switch to text input"));
    })) << a11y.describe();
    if (!typed) {
      ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Switch to text input"));
      typed = a11y.waitFor(kText, "Enter time");
    }
    ASSERT_TRUE(typed) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *typed));
    ASSERT_NO_FATAL_FAILURE(press("ctrl+a"));
    GDateTime* local = g_date_time_new_from_unix_local(morningAt(70));
    gchar* text = g_date_time_format(local, twelveHour ? "%l:%M %p" : "%H:%M");
    std::string newStart = text;
    g_free(text);
    g_date_time_unref(local);
    if (newStart.starts_with(" ")) newStart.erase(0, 1);
    ASSERT_NO_FATAL_FAILURE(type(newStart));
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "OK"));
    ASSERT_TRUE(a11y.waitUntilGone(kText, is("Enter time")));
    ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Start time, " + newStart))) << a11y.describe();
    ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Save"));
    ASSERT_TRUE(a11y.waitFor(kPushButton, [&](const std::string& name) {
      return editedEpoch(name) && name.starts_with("Epoch, " + edited + ", ");
    })) << "the saved Epoch does not read \"" << edited << "\" from " << clockOf(morningAt(70)) << " in\n"
        << a11y.describe();
    close(bundle);
  }
  {
    Bundle bundle(environment("again.sock"));
    Accessibility a11y;
    open(bundle, "again.sock");
    ASSERT_TRUE(a11y.attach(bundle.pid()));
    window_ = x11_.waitForWindow(bundle.pid());
    ASSERT_NE(window_, static_cast<Window>(None));
    EXPECT_TRUE(a11y.waitFor(kPushButton, [&](const std::string& name) {
      return editedEpoch(name) && name.starts_with("Epoch, " + edited + ", ");
    })) << "the edit did not survive a restart:\n" << a11y.describe();
    EXPECT_TRUE(a11y.find(kPushButton, whole)) << a11y.describe();
    close(bundle);
  }
}

}  // namespace
}  // namespace qv::inspector_bundle_test
