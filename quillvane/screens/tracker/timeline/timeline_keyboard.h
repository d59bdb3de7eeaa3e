// The day timeline's keys: exact-modifier chords (shared with the shortcut
// reference and the period keys) and the view's key handler, which runs on
// keys its focused descendants left unhandled.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillvane/screens/tracker/timeline/desktop_shortcut_catalog.h"

namespace qv {

class ProductionDayTimelineController;

// The catalog's chord of "timeline.split", "timeline.confirm", "timeline.cancel",
// "timeline.delete-selection"; the period keys "timeline.previous-period",
// "timeline.next-period", "timeline.current-period". None for other ids.
std::optional<DesktopShortcutChord> timelineShortcutChord(std::string_view id);

// True when the focus (or an ancestor of it) is a button of any kind, a
// combo box or a scale: those keep their keys.
bool timelineFocusedControlOwnsKey(const Gtk::Widget* focus);
// True when the focus lies inside an editable text field.
bool timelineFocusIsTextEditing(const Gtk::Widget* focus);

// What the key handler may do to the view around it.
struct TimelineKeyHandlerHooks {
  std::function<Gtk::Widget*()> focus;
  std::function<bool()> editorOpen;
  std::function<void()> cancelEntryEditor;
  // Runs the action once unsaved input was let go.
  std::function<void(std::function<void()>)> guarded;
  std::function<void()> deleteSelection;
  // Accepts the single selected suggestion (with the inspector's draft).
  std::function<void()> acceptSelection;
};

// The view's key handler: true when the key was handled (swallowed).
// Repeats and releases are ignored; see the .cc for the order.
bool timelineOnKey(const GdkEventKey& event, bool repeat, ProductionDayTimelineController& controller,
                   const TimelineKeyHandlerHooks& hooks);

// Alt+Left, Alt+Right and Alt+T outside text editing: -1, +1 or 0 (the
// current period); none for any other key.
std::optional<int> timelinePeriodKey(const GdkEventKey& event, const Gtk::Widget* focus);

}  // namespace qv
