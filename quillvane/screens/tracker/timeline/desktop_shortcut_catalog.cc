#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"

#include <gdk/gdk.h>
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "quillvane/screens/tracker/timeline/production_timeline_span.h"

namespace qv {

bool DesktopShortcutChord::matchesModifiers(unsigned state) const {
  const bool control = (state & GDK_CONTROL_MASK) != 0;
  const bool meta = (state & (GDK_SUPER_MASK | GDK_META_MASK)) != 0;
  const bool shifted = (state & GDK_SHIFT_MASK) != 0;
  const bool alted = (state & GDK_MOD1_MASK) != 0;
  return control == primary && !meta && shifted == shift && alted == alt;
}

bool DesktopShortcutChord::matchesKeyEvent(const GdkEventKey& event) const {
  if (!key) return false;
  // Shift turns "s" into "S"; the logical key is the same.
  const guint pressed = gdk_keyval_to_lower(event.keyval);
  const bool sameKey = pressed == *key ||
                       std::find(alternativeKeys.begin(), alternativeKeys.end(), pressed) != alternativeKeys.end();
  return sameKey && matchesModifiers(event.state);
}

namespace {

DesktopShortcutChord keyChord(unsigned key, std::string label, bool alt = false, std::vector<unsigned> alternatives = {}) {
  DesktopShortcutChord chord;
  chord.key = key;
  chord.keyLabel = std::move(label);
  chord.alternativeKeys = std::move(alternatives);
  chord.alt = alt;
  return chord;
}

DesktopShortcutChord clickChord(bool primary = false, bool shift = false) {
  DesktopShortcutChord chord;
  chord.pointerLabel = "click";
  chord.primary = primary;
  chord.shift = shift;
  return chord;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

constexpr const char* kNavigationAvailability =
    "Available outside text editing, menus, and dialogs. Moves by the active Day, Week, or Month resolution.";

}  // namespace

const char* displayNameOf(DesktopShortcutContext context) {
  switch (context) {
    case DesktopShortcutContext::timeline:
      return "Timeline";
    case DesktopShortcutContext::timelineNavigation:
      return "Timeline navigation";
    case DesktopShortcutContext::timelineSelection:
      return "Timeline selection";
  }
  return "Timeline";
}

std::vector<std::string> DesktopShortcutChord::displayParts(std::optional<DesktopTargetPlatform> platform) const {
  std::vector<std::string> parts;
  if (primary) parts.push_back(platform == DesktopTargetPlatform::macOS ? "Command" : "Control");
  if (shift) parts.push_back("Shift");
  if (alt) parts.push_back("Alt");
  if (pointerLabel) {
    parts.push_back(*pointerLabel);
  } else if (!keyLabel.empty()) {
    parts.push_back(keyLabel);
  }
  return parts;
}

std::string DesktopShortcutChord::display(std::optional<DesktopTargetPlatform> platform) const {
  std::string text;
  for (const auto& part : displayParts(platform)) {
    if (!text.empty()) text += " + ";
    text += part;
  }
  return text;
}

const std::vector<DesktopShortcutDefinition>& desktopShortcutCatalog() {
  using Context = DesktopShortcutContext;
  static const std::vector<DesktopShortcutDefinition> catalog = {
      {"timeline.split", "Split suggestion", Context::timeline, keyChord(GDK_KEY_s, "S"),
       "Available when one splittable suggestion is selected. Text fields and controls keep the key."},
      {"timeline.confirm", "Confirm suggestion or split", Context::timeline, keyChord(GDK_KEY_Return, "Enter"),
       "Available for a selected suggestion or valid split. Text fields keep Enter."},
      {"timeline.cancel", "Cancel mode or clear selection", Context::timeline, keyChord(GDK_KEY_Escape, "Escape"),
       "Cancels an active editor or split before clearing the selection. Text fields keep Escape."},
      {"timeline.delete-selection", "Delete selected entries", Context::timeline,
       keyChord(GDK_KEY_Delete, "Delete / Backspace", false, {GDK_KEY_BackSpace}),
       "Available when entries are selected. Text fields, dialogs, and menus keep Delete."},
      {"timeline.previous-period", "Previous timeline period", Context::timelineNavigation,
       keyChord(GDK_KEY_Left, "Left Arrow", true), kNavigationAvailability},
      {"timeline.next-period", "Next timeline period", Context::timelineNavigation,
       keyChord(GDK_KEY_Right, "Right Arrow", true), kNavigationAvailability},
      {"timeline.current-period", "Return to the current timeline period", Context::timelineNavigation,
       keyChord(GDK_KEY_t, "T", true),
       "Available outside text editing, menus, and dialogs. Returns to Today, This week, or This month."},
      {"timeline.select", "Select one timeline entry", Context::timelineSelection, clickChord(),
       "Selects one entry without changing its data."},
      {"timeline.toggle-selection", "Add or remove an entry from the selection", Context::timelineSelection,
       clickChord(true),
       "Command-click on macOS or Control-click on Windows/Linux. This does not change entry data."},
      {"timeline.extend-selection", "Extend selection to an entry", Context::timelineSelection,
       clickChord(false, true), "Shift-click adds the range from the selection anchor through the clicked entry."},
  };
  return catalog;
}

std::vector<DesktopShortcutDefinition> desktopShortcutCatalogFor(std::string_view query) {
  const std::string wanted = lowered(timelineTrim(query));
  if (wanted.empty()) return desktopShortcutCatalog();
  std::vector<DesktopShortcutDefinition> kept;
  for (const auto& entry : desktopShortcutCatalog()) {
    const std::string searched =
        entry.label + " " + entry.availability + " " + displayNameOf(entry.context) + " " + entry.chord.display();
    if (lowered(searched).find(wanted) != std::string::npos) kept.push_back(entry);
  }
  return kept;
}

const DesktopShortcutDefinition& desktopShortcut(std::string_view id) {
  for (const auto& entry : desktopShortcutCatalog()) {
    if (entry.id == id) return entry;
  }
  throw std::out_of_range("No such shortcut.");
}

std::string desktopTimelineToggleSelectionPrompt() {
  return clickChord(true).display() + " another span to select it.";
}

std::string desktopTimelineSelectionGuidance() {
  return "Click a span to edit it. " + clickChord(true).display() + " toggles and " + clickChord(false, true).display() +
         " selects a range.";
}

}  // namespace qv
