#include "tracking_x11/x11_foreground.h"

#include <gtest/gtest.h>

#include "tracking_contracts/json_reading.h"

namespace qv::tracking {
namespace {

using Kind = X11SourceEventKind;

X11ForegroundSnapshot terminal() {
  X11ForegroundSnapshot s;
  s.window = 0x2a00007;
  s.processId = 311;
  s.wmClassInstance = "term";
  s.wmClass = "Term";
  s.title = "~/src";
  s.desktop = 1;
  s.clientMachine = "box";
  return s;
}

struct ChangeCase {
  std::string name;
  std::function<void(X11ForegroundSnapshot&)> change;
  std::optional<Kind> expected;
};

class ForegroundChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ForegroundChange, GivesTheFirstKindThatApplies) {
  X11ForegroundSnapshot current = terminal();
  GetParam().change(current);
  EXPECT_EQ(foregroundChangeKind(terminal(), current), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForegroundChange,
    ::testing::Values(
        ChangeCase{"Unchanged", [](auto&) {}, std::nullopt},
        ChangeCase{"OtherWindowWinsOverEverything",
                   [](auto& s) {
                     s.window = 0x2a00009;
                     s.title = "other";
                     s.fullscreen = true;
                   },
                   Kind::focusChanged},
        ChangeCase{"Title", [](auto& s) { s.title = "~/docs"; }, Kind::windowMetadataChanged},
        ChangeCase{"ProcessId", [](auto& s) { s.processId.reset(); }, Kind::windowMetadataChanged},
        ChangeCase{"ClientMachine", [](auto& s) { s.clientMachine = "other"; }, Kind::windowMetadataChanged},
        ChangeCase{"MetadataWinsOverDesktop",
                   [](auto& s) {
                     s.wmClass = "Other";
                     s.desktop = 2;
                   },
                   Kind::windowMetadataChanged},
        ChangeCase{"FullscreenAlone", [](auto& s) { s.fullscreen = true; }, Kind::fullscreenChanged},
        ChangeCase{"Desktop", [](auto& s) { s.desktop = 3; }, Kind::workspaceChanged},
        ChangeCase{"DesktopAndFullscreen",
                   [](auto& s) {
                     s.desktop = 3;
                     s.fullscreen = true;
                   },
                   Kind::workspaceChanged}),
    [](const auto& info) { return info.param.name; });

TEST(ForegroundChange, NoPreviousSnapshotIsAFocusChange) {
  EXPECT_EQ(foregroundChangeKind(std::nullopt, terminal()), Kind::focusChanged);
}

TEST(ForegroundEvent, CarriesTheSnapshotAndItsMetadataInKeyOrder) {
  const X11SourceEvent event = foregroundEvent(terminal(), Kind::focusChanged, 7, Instant::fromSeconds(100));
  EXPECT_EQ(event.id, "foreground-7");
  EXPECT_EQ(event.observedAt, Instant::fromSeconds(100));
  EXPECT_EQ(event.appId, "Term");
  EXPECT_EQ(event.appName, "Term");
  EXPECT_EQ(event.windowId, "0x2a00007");
  EXPECT_EQ(event.title, "~/src");
  EXPECT_EQ(event.workspaceId, "1");
  EXPECT_FALSE(event.idle || event.locked || event.fullscreen);
  EXPECT_EQ(event.metadataJson,
            R"({"window":"0x2a00007","processId":311,"wmClassInstance":"term","wmClass":"Term","clientMachine":"box"})");
}

TEST(ForegroundEvent, FallsBackToTheInstanceAndLeavesUnknownKeysOut) {
  X11ForegroundSnapshot s;
  s.window = 0x10;
  s.wmClassInstance = "term";
  const X11SourceEvent event = foregroundEvent(s, Kind::focusChanged, 1, Instant::fromSeconds(1));
  EXPECT_EQ(event.appId, "term");
  EXPECT_EQ(event.workspaceId, std::nullopt);
  EXPECT_EQ(event.metadataJson, R"({"window":"0x10","wmClassInstance":"term"})");
}

}  // namespace
}  // namespace qv::tracking
