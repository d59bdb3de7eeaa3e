#include "tracking_x11/x11_foreground.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/async/virtual_scheduler.h"
#include "testing/fakes/ewmh_wm/fake_ewmh_window_manager.h"
#include "tracking_x11/x11_source_test_support.h"

namespace qv::tracking {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using Kind = X11SourceEventKind;

// The real reader, counted.
class CountingReader final : public X11ForegroundSnapshotReader {
 public:
  Task<std::optional<X11ForegroundSnapshot>> read() override {
    ++reads;
    co_return inner.readNow();
  }
  void dispose() override { inner.dispose(); }

  X11EwmhForegroundSnapshotReader inner;
  int reads = 0;
};

class ForegroundSource : public ::testing::Test {
 protected:
  ~ForegroundSource() override {
    subscription.cancel();
    scheduler.runUntilIdle();
    reader->dispose();
  }
  void listen(Duration reobserveEvery = Duration::zero()) {
    subscription = X11ForegroundEventSource(reader, scheduler.clock(), X11ForegroundEventSource::kPollInterval,
                                            reobserveEvery)
                       .events()
                       ->listen(out.listener());
    scheduler.runUntilIdle();
  }
  std::uint64_t titleReads() const { return reader->inner.client().propertyReadCount("_NET_WM_NAME"); }
  void poll() { scheduler.advance(1s); }
  std::vector<Kind> kinds() const {
    std::vector<Kind> result;
    for (const auto& e : out.values) result.push_back(e.kind);
    return result;
  }

  test::FakeEwmhWindowManager wm;
  VirtualScheduler scheduler;
  ScopedScheduler use{scheduler};
  std::shared_ptr<CountingReader> reader = std::make_shared<CountingReader>();
  Recorded<X11SourceEvent> out;
  SourceSubscription subscription;
};

std::string hex(std::uint32_t window) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", window);
  return text;
}

TEST_F(ForegroundSource, FirstPollIsAFocusChangeAndATitleChangeIsMetadata) {
  const std::uint32_t window = wm.addWindow({});
  listen();
  ASSERT_EQ(out.values.size(), 1u);
  const X11SourceEvent& first = out.values[0];
  EXPECT_EQ(first.id, "foreground-1");
  EXPECT_EQ(first.kind, Kind::focusChanged);
  EXPECT_EQ(first.appId, "Term");
  EXPECT_EQ(first.title, "Terminal");
  EXPECT_EQ(first.windowId, hex(window));
  EXPECT_EQ(first.workspaceId, "0");
  EXPECT_EQ(first.observedAt, VirtualScheduler::kDefaultStart);
  EXPECT_EQ(first.metadataJson, R"({"window":")" + hex(window) +
                                    R"(","processId":4242,"wmClassInstance":"term","wmClass":"Term",)"
                                    R"("clientMachine":"workstation"})");
  poll();
  EXPECT_EQ(out.values.size(), 1u);
  wm.setTitle(window, "vim notes.txt");
  poll();
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::focusChanged, Kind::windowMetadataChanged}));
  EXPECT_EQ(out.values[1].id, "foreground-2");
  EXPECT_EQ(out.values[1].title, "vim notes.txt");
}

TEST_F(ForegroundSource, FullscreenAloneAndDesktopMovesHaveTheirOwnKinds) {
  const std::uint32_t window = wm.addWindow({});
  listen();
  wm.setFullscreen(window, true);
  poll();
  wm.setDesktop(window, 2);
  poll();
  wm.setDesktop(window, 3);
  wm.setFullscreen(window, false);
  poll();
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::focusChanged, Kind::fullscreenChanged, Kind::workspaceChanged,
                                        Kind::workspaceChanged}));
  EXPECT_TRUE(out.values[1].fullscreen);
  EXPECT_EQ(out.values[2].workspaceId, "2");
  EXPECT_FALSE(out.values[3].fullscreen);
}

TEST_F(ForegroundSource, NoWindowForOnePollThenTheSameOneIsAFocusChange) {
  const std::uint32_t window = wm.addWindow({});
  const std::uint32_t other = wm.addWindow({.wmClassBytes = test::wmClassBytesFor("Firefox")}, /*activate=*/false);
  listen();
  wm.clearActive();
  poll();
  wm.activate(other);
  poll();
  wm.activate(window);
  poll();
  EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::focusChanged, Kind::focusChanged, Kind::focusChanged}));
  EXPECT_EQ(out.values[1].appId, "Firefox");
  EXPECT_EQ(out.values[2].windowId, out.values[0].windowId);
}

TEST_F(ForegroundSource, AWindowWithoutClassOrNetNameUsesWhatItHas) {
  const std::uint32_t window = wm.addWindow(
      {.wmClassBytes = std::nullopt, .netWmName = std::nullopt, .wmName = "legacy title", .pid = std::nullopt,
       .desktop = std::nullopt, .clientMachine = std::nullopt});
  listen();
  ASSERT_EQ(out.values.size(), 1u);
  const X11SourceEvent& event = out.values[0];
  EXPECT_EQ(event.appId, std::nullopt);
  EXPECT_EQ(event.appName, std::nullopt);
  EXPECT_EQ(event.title, "legacy title");
  EXPECT_EQ(event.workspaceId, std::nullopt);
  EXPECT_EQ(event.metadataJson, R"({"window":")" + hex(window) + R"("})");
}

TEST_F(ForegroundSource, TheWindowThatStaysInFrontIsObservedAgainEveryInterval) {
  const std::uint32_t window = wm.addWindow({});
  listen(30s);
  scheduler.advance(40s);
  wm.setTitle(window, "vim notes.txt");
  scheduler.advance(40s);
  ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::focusChanged, Kind::active, Kind::windowMetadataChanged, Kind::active}));
  const X11SourceEvent& again = out.values[1];
  EXPECT_EQ(again.id, "foreground-2");
  EXPECT_EQ(again.observedAt - out.values[0].observedAt, 30s);
  EXPECT_EQ(again.title, "Terminal");
  EXPECT_EQ(again.windowId, out.values[0].windowId);
  EXPECT_EQ(again.metadataJson, out.values[0].metadataJson);
  // The wait starts again from the title change.
  EXPECT_EQ(out.values[3].observedAt - out.values[2].observedAt, 30s);
  EXPECT_EQ(out.values[3].title, "vim notes.txt");
}

// A title may be megabytes long: it is read when its window comes to the
// front and when the server reports that it changed, not on every poll.
TEST_F(ForegroundSource, ATitleIsReadAgainOnlyWhenItChanges) {
  const std::string huge(5 * 1024 * 1024, 'x');
  const std::uint32_t window = wm.addWindow({.netWmName = huge});
  const std::uint32_t legacy = wm.addWindow({.netWmName = std::nullopt, .wmName = "legacy title"}, false);
  listen();
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(titleReads(), 1u);
  wm.setTitle(window, "short");
  poll();
  poll();
  EXPECT_EQ(titleReads(), 2u);
  ASSERT_EQ(out.values.size(), 2u);
  EXPECT_EQ(out.values[1].title, "short");

  // A window with WM_NAME alone: its change is noticed too.
  wm.activate(legacy);
  poll();
  wm.setBytes(legacy, "WM_NAME", "STRING", "renamed");
  poll();
  ASSERT_EQ(out.values.size(), 4u);
  EXPECT_EQ(out.values[2].title, "legacy title");
  EXPECT_EQ(out.values[3].title, "renamed");
  // Changes of a window behind it are not read.
  const std::uint64_t before = titleReads();
  wm.setTitle(window, "background");
  poll();
  EXPECT_EQ(titleReads(), before);
  wm.activate(window);
  poll();
  EXPECT_EQ(out.values.back().title, "background");
}

// A window that stays in front costs one read a poll (the active window);
// each property a snapshot holds is read again when the server reports a
// change of it, and a change of anything else reads nothing.
TEST_F(ForegroundSource, AnUnchangedWindowIsOneReadAPollAndEveryChangeOfItIsSeen) {
  const std::uint32_t window = wm.addWindow({});
  listen();
  auto reads = [this](const char* property) { return reader->inner.client().propertyReadCount(property); };
  for (int i = 0; i < 10; ++i) poll();
  EXPECT_EQ(reads("_NET_ACTIVE_WINDOW"), 11u);
  for (const char* property : {"WM_CLASS", "_NET_WM_STATE", "_NET_WM_PID", "_NET_WM_DESKTOP", "WM_CLIENT_MACHINE"}) {
    EXPECT_EQ(reads(property), 1u) << property;
  }
  ASSERT_EQ(out.values.size(), 1u);

  // The user-time stamp moves at every key press.
  wm.setCardinals(window, "_NET_WM_USER_TIME", {12345});
  poll();
  EXPECT_EQ(reads("WM_CLASS"), 1u) << "a property no snapshot holds";
  EXPECT_EQ(out.values.size(), 1u);

  struct Change {
    const char* what;
    std::function<void()> make;
    std::function<void(const X11SourceEvent&)> check;
  };
  const std::vector<Change> changes = {
      {"the class", [&] { wm.setBytes(window, "WM_CLASS", "STRING", std::string("edit\0Editor\0", 12)); },
       [](const X11SourceEvent& e) { EXPECT_EQ(e.appId, "Editor"); }},
      {"the process", [&] { wm.setCardinals(window, "_NET_WM_PID", {777}); },
       [](const X11SourceEvent& e) { EXPECT_NE(e.metadataJson.value_or("").find(R"("processId":777)"), std::string::npos); }},
      {"the client machine", [&] { wm.setBytes(window, "WM_CLIENT_MACHINE", "STRING", "laptop"); },
       [](const X11SourceEvent& e) { EXPECT_NE(e.metadataJson.value_or("").find("laptop"), std::string::npos); }},
      {"the desktop", [&] { wm.setDesktop(window, 4); },
       [](const X11SourceEvent& e) { EXPECT_EQ(e.workspaceId, "4"); }},
      {"the fullscreen state", [&] { wm.setFullscreen(window, true); },
       [](const X11SourceEvent& e) { EXPECT_TRUE(e.fullscreen); }},
  };
  const std::uint64_t titleReadsBefore = titleReads();
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::size_t before = out.values.size();
    change.make();
    poll();
    ASSERT_EQ(out.values.size(), before + 1);
    change.check(out.values.back());
    EXPECT_EQ(out.values.back().title, "Terminal");
  }
  EXPECT_EQ(titleReads(), titleReadsBefore) << "no title changed";
}

TEST_F(ForegroundSource, CancellingInTheWaitReadsNothingMore) {
  wm.addWindow({});
  listen();
  scheduler.advance(500ms);
  subscription.cancel();
  scheduler.advance(10s);
  EXPECT_EQ(reader->reads, 1);
  EXPECT_EQ(scheduler.pendingTimerCount(), 0u);
}

TEST(ForegroundReader, WithoutADisplayThrowsDisplayUnavailable) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  // Above the displays test sessions draw (1000-50999): no server holds it.
  setenv("DISPLAY", ":59093", 1);
  try {
    X11EwmhForegroundSnapshotReader reader;
    FAIL() << "opened a missing display";
  } catch (const X11ForegroundReadException& error) {
    EXPECT_EQ(error.code(), "x-display-unavailable");
    EXPECT_STREQ(error.what(), "X11 foreground read failed: x-display-unavailable");
  }
  setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace qv::tracking
