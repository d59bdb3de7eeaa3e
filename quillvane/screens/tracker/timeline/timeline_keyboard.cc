#include "quillvane/screens/tracker/timeline/timeline_keyboard.h"

#include <algorithm>

#include "base/async/detach.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"

namespace qv {

namespace {

template <class Predicate>
bool anyAncestor(const Gtk::Widget* widget, Predicate predicate) {
  for (const Gtk::Widget* w = widget; w != nullptr; w = w->get_parent()) {
    if (predicate(w)) return true;
  }
  return false;
}

}  // namespace

// --- Chords

std::optional<DesktopShortcutChord> timelineShortcutChord(std::string_view id) {
  for (const DesktopShortcutDefinition& entry : desktopShortcutCatalog()) {
    if (entry.id == id && entry.chord.key) return entry.chord;
  }
  return std::nullopt;
}

// --- Focus

bool timelineFocusedControlOwnsKey(const Gtk::Widget* focus) {
  // Toggle, check, radio, menu, link and icon-only buttons are all buttons.
  return anyAncestor(focus, [](const Gtk::Widget* w) {
    return dynamic_cast<const Gtk::Button*>(w) != nullptr || dynamic_cast<const Gtk::ComboBox*>(w) != nullptr ||
           dynamic_cast<const Gtk::Scale*>(w) != nullptr;
  });
}

bool timelineFocusIsTextEditing(const Gtk::Widget* focus) {
  return anyAncestor(focus, [](const Gtk::Widget* w) {
    return GTK_IS_EDITABLE(const_cast<GtkWidget*>(w->gobj())) || dynamic_cast<const Gtk::TextView*>(w) != nullptr;
  });
}

// --- The handler

bool timelineOnKey(const GdkEventKey& event, bool repeat, ProductionDayTimelineController& controller,
                   const TimelineKeyHandlerHooks& hooks) {
  if (event.type != GDK_KEY_PRESS || repeat) return false;
  // Nothing may act on a review that is being replaced.
  if (controller.presetChanging()) return true;
  Gtk::Widget* focus = hooks.focus ? hooks.focus() : nullptr;
  if (timelineFocusIsTextEditing(focus)) return false;
  if (timelineFocusedControlOwnsKey(focus)) return false;
  if (controller.inspectorConflict()) return false;

  static const DesktopShortcutChord split = *timelineShortcutChord("timeline.split");
  static const DesktopShortcutChord confirm = *timelineShortcutChord("timeline.confirm");
  static const DesktopShortcutChord cancel = *timelineShortcutChord("timeline.cancel");
  static const DesktopShortcutChord remove = *timelineShortcutChord("timeline.delete-selection");
  const bool busy = controller.mutating();
  auto self = controller.shared_from_this();

  if (split.matchesKeyEvent(event) && controller.canEnterSplit()) {
    if (hooks.guarded) hooks.guarded([self] { self->enterSplitMode(); });
    return true;
  }
  if (cancel.matchesKeyEvent(event)) {
    if (hooks.editorOpen && hooks.editorOpen()) {
      if (hooks.cancelEntryEditor) hooks.cancelEntryEditor();
      return true;
    }
    if (controller.inspectorMode() != ProductionTimelineInspectorMode::split) {
      if (hooks.guarded) hooks.guarded([self] { self->clearSelection(); });
      return true;
    }
    if (busy) return false;
    controller.cancelArmedSplit();
    return true;
  }
  if (confirm.matchesKeyEvent(event)) {
    if (busy) return false;
    if (controller.inspectorMode() == ProductionTimelineInspectorMode::split) {
      const auto preview = controller.pendingPreview();
      if (preview && preview->valid && controller.armedSplitAt()) detach(controller.confirmSplit());
      // Handled either way, so no parent sees an Enter meant for the split.
      return true;
    }
    const auto single = controller.singleSelected();
    if (!single || !single->isSuggestion()) return false;
    if (hooks.acceptSelection) hooks.acceptSelection();
    return true;
  }
  if (remove.matchesKeyEvent(event)) {
    if (busy || controller.selectedIds().empty()) return false;
    if (hooks.deleteSelection) hooks.deleteSelection();
    return true;
  }
  return false;
}

std::optional<int> timelinePeriodKey(const GdkEventKey& event, const Gtk::Widget* focus) {
  if (event.type != GDK_KEY_PRESS || timelineFocusIsTextEditing(focus)) return std::nullopt;
  static const DesktopShortcutChord previous = *timelineShortcutChord("timeline.previous-period");
  static const DesktopShortcutChord next = *timelineShortcutChord("timeline.next-period");
  static const DesktopShortcutChord current = *timelineShortcutChord("timeline.current-period");
  if (previous.matchesKeyEvent(event)) return -1;
  if (next.matchesKeyEvent(event)) return 1;
  if (current.matchesKeyEvent(event)) return 0;
  return std::nullopt;
}

}  // namespace qv
