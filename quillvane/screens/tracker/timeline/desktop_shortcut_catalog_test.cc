#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

std::vector<std::string> idsFor(std::string_view query) {
  std::vector<std::string> ids;
  for (const auto& entry : desktopShortcutCatalogFor(query)) ids.push_back(entry.id);
  return ids;
}

TEST(DesktopShortcutCatalog, QueriesMatchLabelsAvailabilityContextsAndChords) {
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  const std::vector<std::string> all = {"timeline.split",           "timeline.confirm",
                                        "timeline.cancel",          "timeline.delete-selection",
                                        "timeline.previous-period", "timeline.next-period",
                                        "timeline.current-period",  "timeline.select",
                                        "timeline.toggle-selection", "timeline.extend-selection"};
  for (const Case& c : std::vector<Case>{
           {"", all},
           {"   ", all},
           {"control", {"timeline.split", "timeline.toggle-selection"}},
           {"alt", {"timeline.previous-period", "timeline.next-period", "timeline.current-period"}},
           {"  Split ", {"timeline.split", "timeline.confirm", "timeline.cancel"}},
           {"timeline navigation", {"timeline.previous-period", "timeline.next-period", "timeline.current-period"}},
           {"shift + click", {"timeline.extend-selection"}},
           {"backspace", {"timeline.delete-selection"}},
           {"zzz", {}},
       }) {
    SCOPED_TRACE(std::string("query \"") + c.query + "\"");
    EXPECT_EQ(idsFor(c.query), c.ids);
  }
}

TEST(DesktopShortcutCatalog, ChordsAreWrittenForThePlatform) {
  struct Case {
    const char* id;
    std::optional<DesktopTargetPlatform> platform;
    std::string display;
  };
  for (const Case& c : std::vector<Case>{
           {"timeline.split", std::nullopt, "S"},
           {"timeline.delete-selection", std::nullopt, "Delete / Backspace"},
           {"timeline.previous-period", std::nullopt, "Alt + Left Arrow"},
           {"timeline.current-period", DesktopTargetPlatform::macOS, "Alt + T"},
           {"timeline.select", std::nullopt, "click"},
           {"timeline.toggle-selection", std::nullopt, "Control + click"},
           {"timeline.toggle-selection", DesktopTargetPlatform::linuxDesktop, "Control + click"},
           {"timeline.toggle-selection", DesktopTargetPlatform::windows, "Control + click"},
           {"timeline.toggle-selection", DesktopTargetPlatform::macOS, "Command + click"},
           {"timeline.extend-selection", DesktopTargetPlatform::macOS, "Shift + click"},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(desktopShortcut(c.id).chord.display(c.platform), c.display);
  }
  DesktopShortcutChord everything;
  everything.keyLabel = "K";
  everything.primary = everything.shift = everything.alt = true;
  EXPECT_EQ(everything.displayParts(), (std::vector<std::string>{"Control", "Shift", "Alt", "K"}));
  EXPECT_EQ(desktopShortcut("timeline.delete-selection").chord.alternativeKeys.size(), 1u);
}

TEST(DesktopShortcutCatalog, GuidanceTextsNameTheLinuxModifiers) {
  EXPECT_EQ(desktopTimelineToggleSelectionPrompt(), "Control + click another span to select it.");
  EXPECT_EQ(desktopTimelineSelectionGuidance(),
            "Click a span to edit it. Control + click toggles and Shift + click selects a range.");
}

}  // namespace
}  // namespace qv
