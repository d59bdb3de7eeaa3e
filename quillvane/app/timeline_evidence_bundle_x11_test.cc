// Captured evidence in the real bundle, driven with the pointer (xdotool on
// the real window): the selected suggestion's card shows the screenshot the
// screenshot cache's writer stored for its activity; removing it asks
// first, says so and offers Undo; "Activity options" marks an activity's
// time as a break; hovering a block shows the hover card with its frame. The profile's raw journal holds the scripted
// morning and its screenshot cache two frames, both written while the
// bundle is closed.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/time/instant.h"
#include "quillvane/app/testing/bundle_driver.h"
#include "quillvane/app/testing/scripted_morning.h"
#include "quillvane/app/testing/timeline_morning_bundle.h"
#include "tracking_contracts/screenshot_cache_key.h"
#include "tracking_storage/screenshot_side_cache_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::Accessibility;
using test::Bundle;
using test::kLabel;
using test::kPushButton;
using test::morningAt;
using test::movePointer;
using test::Node;
using test::startsWith;

constexpr int kWindowWidth = 1200;

std::function<bool(const std::string&)> is(const std::string& wanted) {
  return [wanted](const std::string& text) { return text == wanted; };
}

// A JPEG of one colour, as the capture host stores a window.
std::string jpegOf(int width, int height, std::uint32_t rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, nullptr);
  g_object_unref(pixbuf);
  std::string bytes = saved ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return bytes;
}

class TimelineEvidenceBundle : public test::TimelineMorningBundle {
 protected:
  // The screenshot of the morning's `index`-th focus change (from 1), taken
  // a second after it, stored as the capture host's writer stores it.
  void putFrame(int index, std::uint32_t rgba) {
    const fs::path root = profile_ / "autotracking" / "screenshots";
    fs::create_directories(root);
    tracking::ScreenshotSideCacheStore cache =
        tracking::ScreenshotSideCacheStore::file(root / "index.sqlite", tracking::FileScreenshotCacheBackend(root));
    const std::string eventId = "morning-" + std::to_string(index);
    const Instant observed =
        Instant::fromMicros(morningAt(test::kMorning[index - 1].minutes) * std::int64_t{1'000'000});
    tracking::ScreenshotReference reference;
    reference.cacheKey = tracking::screenshotCacheKeyForEvent("b", "linux.x11", index, eventId);
    reference.capturedAt = observed + std::chrono::seconds(1);
    reference.windowUuid = "window-" + std::to_string(index);
    reference.eventId = eventId;
    reference.collectorKey = "linux.x11";
    reference.collectorSequence = index;
    reference.bootSessionId = "b";
    reference.observedAt = observed;
    reference.width = 320;
    reference.height = 200;
    cache.put(reference, jpegOf(320, 200, rgba), std::nullopt);
    cache.close();
  }

  // Any node on screen, whatever its role, whose name matches.
  static std::optional<Node> anyNode(Accessibility& a11y, const std::function<bool(const std::string&)>& matches) {
    for (const Node& node : a11y.read()) {
      if (node.showing && matches(node.name)) return node;
    }
    return std::nullopt;
  }
  static std::optional<Node> waitForAny(Accessibility& a11y, const std::function<bool(const std::string&)>& matches) {
    std::optional<Node> found;
    Accessibility::eventually([&] {
      found = anyNode(a11y, matches);
      return found.has_value();
    });
    return found;
  }
};

TEST_F(TimelineEvidenceBundle, TheCardShowsAFrameThatIsRemovedAndRestoredAndAHoveredBlockShowsItsCard) {
  ASSERT_NO_FATAL_FAILURE(prepareProfileWithMorning());
  putFrame(2, 0x2266DDFF);  // the browser at 02:10
  putFrame(6, 0x22AA44FF);  // the browser at 04:30
  Bundle bundle(environment("evidence.sock"));
  Accessibility a11y;
  ASSERT_NO_FATAL_FAILURE(openMorning(bundle, "evidence.sock", a11y, kWindowWidth));

  // A click selects the 02:10 suggestion; its heading opens the evidence.
  std::optional<Node> block = wheelToBlock(a11y, blockAt("Suggestion", morningAt(40), morningAt(90)));
  ASSERT_TRUE(block) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *block));
  // The profile's first selection explains the inspector first.
  ASSERT_NO_FATAL_FAILURE(test::skipInspectorStep(a11y));
  // Off the strip the hover card above the inspector goes, and the
  // inspector moves up: look for the heading after that.
  std::optional<Node> heading =
      a11y.waitFor(kPushButton, [](const std::string& name) { return name.ends_with(", Evidence collapsed"); });
  ASSERT_TRUE(heading) << "no evidence toggle in\n" << a11y.describe();
  const std::array<int, 4> near = boxOf(a11y, *heading);
  ASSERT_TRUE(movePointer(near[0] + near[2] / 2, near[1] + near[3] + 200));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, startsWith("Pointing at "))) << a11y.describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  heading = a11y.waitFor(kPushButton, [](const std::string& name) { return name.ends_with(", Evidence collapsed"); });
  ASSERT_TRUE(heading) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *heading));
  ASSERT_TRUE(a11y.waitFor(kLabel, is("Screenshot evidence"))) << a11y.describe();
  EXPECT_TRUE(a11y.waitFor(kLabel, is("Frame 1/2"))) << a11y.describe();
  ASSERT_TRUE(waitForAny(a11y, is("Representative screenshot")))
      << "the card shows no screenshot in\n" << a11y.describe() << bundle.output();
  EXPECT_FALSE(anyNode(a11y, is("Screenshot unavailable")));

  // Remove, confirm: the notice, and the frame is gone from the session.
  std::optional<Node> remove = a11y.waitFor(kPushButton, "Remove from this session");
  ASSERT_TRUE(remove) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *remove));
  std::optional<Node> confirm = a11y.waitFor(kPushButton, "Remove");
  ASSERT_TRUE(confirm) << "no confirmation in\n" << a11y.describe();
  EXPECT_TRUE(a11y.find(kLabel, startsWith("This removes the selected screenshot from this review session.")));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *confirm));
  ASSERT_TRUE(a11y.waitFor(kLabel, "Screenshot removed from this session")) << a11y.describe() << bundle.output();
  ASSERT_TRUE(waitForAny(a11y, is("Screenshot unavailable"))) << "the removed frame still shows\n" << a11y.describe();

  // Undo is offered and taken; that the frame comes back is checked on the
  // controller over the real engine.
  std::optional<Node> undo = a11y.waitFor(kPushButton, "Undo");
  ASSERT_TRUE(undo) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *undo));
  ASSERT_TRUE(a11y.waitUntilGone(kLabel, is("Screenshot removed from this session"))) << "Undo was not pressed";

  // On the 04:30 suggestion "Activity options" makes the browser's time a
  // break, with Undo.
  std::optional<Node> other = wheelToBlock(a11y, blockAt("Suggestion", morningAt(180), morningAt(200)));
  ASSERT_TRUE(other) << a11y.describe();
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, *other));
  ASSERT_TRUE(a11y.waitFor(kPushButton, startsWith("Suggested entry, " + test::clockOf(morningAt(180)))))
      << a11y.describe();
  const std::array<int, 4> otherBox = boxOf(a11y, *other);
  ASSERT_TRUE(movePointer(otherBox[0] + otherBox[2] / 2, otherBox[1] + otherBox[3] + 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Activity options"));
  ASSERT_NO_FATAL_FAILURE(test::clickOn(a11y, kPushButton, "Mark its time as a break"));
  ASSERT_TRUE(a11y.waitFor(kLabel, startsWith("Browser counted as break · ")))
      << a11y.describe() << bundle.output();
  EXPECT_TRUE(a11y.find(kPushButton, is("Undo"))) << a11y.describe();

  // Hovering the 02:10 suggestion's first activity shows it and its frame.
  std::optional<Node> first = wheelToBlock(a11y, blockAt("Suggestion", morningAt(40), morningAt(90)));
  ASSERT_TRUE(first) << a11y.describe();
  const std::array<int, 4> box = boxOf(a11y, *first);
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2, box[1] + 6));
  ASSERT_TRUE(movePointer(box[0] + box[2] / 2 + 2, box[1] + 8));
  std::optional<Node> card = waitForAny(a11y, startsWith("Release notes - Browser, Browser · "));
  ASSERT_TRUE(card) << "no hover card in\n" << a11y.describe();
  EXPECT_TRUE(anyNode(a11y, startsWith("Pointing at "))) << a11y.describe();
  EXPECT_TRUE(anyNode(a11y, startsWith("Frame 1/"))) << a11y.describe();
  close(bundle);
}

}  // namespace
}  // namespace qv
