#include "quillvane/screens/tracker/tracker_onboarding_keys.h"

namespace qv {

GlobalKey::~GlobalKey() { detach(); }

void GlobalKey::attach(Gtk::Widget& widget) {
  detach();
  widget_ = widget.gobj();
  g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

void GlobalKey::detach() {
  if (widget_ == nullptr) return;
  g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
  widget_ = nullptr;
}

Gtk::Widget* GlobalKey::currentWidget() const { return widget_ == nullptr ? nullptr : Glib::wrap(widget_); }

std::shared_ptr<GlobalKey> GlobalKeyRegistry::key(const std::string& name) {
  std::shared_ptr<GlobalKey>& key = keys_[name];
  if (!key) key = std::make_shared<GlobalKey>(name);
  return key;
}

std::shared_ptr<GlobalKey> GlobalKeyRegistry::find(const std::string& name) const {
  auto found = keys_.find(name);
  return found == keys_.end() ? nullptr : found->second;
}

std::optional<HighlightRect> rectForGlobalKey(const GlobalKey* key) {
  Gtk::Widget* widget = key == nullptr ? nullptr : key->currentWidget();
  if (widget == nullptr || !widget->get_mapped() || !widget->get_is_drawable()) return std::nullopt;
  const int width = widget->get_allocated_width();
  const int height = widget->get_allocated_height();
  if (width <= 1 || height <= 1) return std::nullopt;
  Gtk::Widget* toplevel = widget->get_toplevel();
  int x = 0;
  int y = 0;
  if (toplevel == nullptr || !widget->translate_coordinates(*toplevel, 0, 0, x, y)) return std::nullopt;
  return HighlightRect{x, y, width, height};
}

std::optional<HighlightRect> currentTrackerHighlightRect(const TrackerHighlightKeys& keys,
                                                         const TrackerOnboardingController& controller) {
  if (!controller.showsOverlay()) return std::nullopt;
  switch (controller.currentStep()) {
    case TrackerOnboardingStep::captureStatus:
      return rectForGlobalKey(keys.captureStatus);
    case TrackerOnboardingStep::welcome:
    case TrackerOnboardingStep::menu:
      return rectForGlobalKey(keys.settingsAction);
    case TrackerOnboardingStep::titleSearch:
    case TrackerOnboardingStep::delimiter:
      if (auto rect = rectForGlobalKey(keys.titleInput)) return rect;
      return rectForGlobalKey(keys.timelineToolbar);
    case TrackerOnboardingStep::timelineWelcome:
      return std::nullopt;
    case TrackerOnboardingStep::timelineNavigation:
      return rectForGlobalKey(keys.timelineToolbar);
    case TrackerOnboardingStep::timelineReview:
    case TrackerOnboardingStep::timelineManualRegion:
      return rectForGlobalKey(keys.timelineStrip);
    case TrackerOnboardingStep::timelineManualAction:
      return rectForGlobalKey(keys.createEntryAction);
    case TrackerOnboardingStep::inspectorSuggestion:
    case TrackerOnboardingStep::inspectorEntry:
      return rectForGlobalKey(keys.inspector);
  }
  return std::nullopt;
}

}  // namespace qv
