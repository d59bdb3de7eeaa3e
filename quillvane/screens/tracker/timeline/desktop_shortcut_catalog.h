// The day timeline's keyboard and pointer shortcuts as people read them: one
// catalog with ids, labels, contexts, chords and availability, the search the
// reference sheet runs over it, and how a chord is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _GdkEventKey;

namespace qv {

enum class DesktopShortcutContext { timeline, timelineNavigation, timelineSelection };

// "Timeline", "Timeline navigation", "Timeline selection".
const char* displayNameOf(DesktopShortcutContext context);

enum class DesktopTargetPlatform { linuxDesktop, macOS, windows };

struct DesktopShortcutChord {
  // A GDK key value; absent for a pointer chord.
  std::optional<unsigned> key;
  // Empty for a pointer chord.
  std::string keyLabel;
  // Further keys that count as key (Backspace for Delete).
  std::vector<unsigned> alternativeKeys;
  // "click" for a pointer chord.
  std::optional<std::string> pointerLabel;
  // Control; written "Command" on macOS.
  bool primary = false;
  bool shift = false;
  bool alt = false;

  // Modifiers first, then the pointer label or else the key label. No
  // platform means Linux.
  std::vector<std::string> displayParts(std::optional<DesktopTargetPlatform> platform = std::nullopt) const;
  // The parts joined with " + ".
  std::string display(std::optional<DesktopTargetPlatform> platform = std::nullopt) const;
  // The logical key is the chord's (or an alternative) and the modifiers
  // are exactly the chord's.
  bool matchesKeyEvent(const _GdkEventKey& event) const;
  // Control, Shift and Alt exactly as the chord asks, and no Super or Meta.
  bool matchesModifiers(unsigned state) const;
  bool operator==(const DesktopShortcutChord&) const = default;
};

struct DesktopShortcutDefinition {
  std::string id;
  std::string label;
  DesktopShortcutContext context = DesktopShortcutContext::timeline;
  DesktopShortcutChord chord;
  std::string availability;
};

// The ten entries, in their fixed order.
const std::vector<DesktopShortcutDefinition>& desktopShortcutCatalog();
// The entries whose label, availability, context name or Linux chord contain
// the trimmed query, ignoring case; all of them for a blank query.
std::vector<DesktopShortcutDefinition> desktopShortcutCatalogFor(std::string_view query);
// The catalog entry with this id; it must exist.
const DesktopShortcutDefinition& desktopShortcut(std::string_view id);

// "Control + click another span to select it."
std::string desktopTimelineToggleSelectionPrompt();
// "Click a span to edit it. Control + click toggles and Shift + click selects
// a range."
std::string desktopTimelineSelectionGuidance();

}  // namespace qv
