// Global keys: a handle a widget bears so that code elsewhere can find it and
// where it is on screen, without holding the widget. The walkthrough outlines
// the widgets that bear the tracker page's keys; a screen part built later
// (the timeline toolbar) takes its keys from the page's registry by name and
// attaches them to its own widgets.
//
// A key forgets its widget when the widget is destroyed, so a key never
// leads to a dead widget.
#pragma once

#include <gtkmm.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quillvane/screens/tracker/tracker_onboarding.h"

namespace qv {

class GlobalKey {
 public:
  explicit GlobalKey(std::string debugLabel) : debug_label_(std::move(debugLabel)) {}
  ~GlobalKey();
  GlobalKey(const GlobalKey&) = delete;
  GlobalKey& operator=(const GlobalKey&) = delete;

  const std::string& debugLabel() const { return debug_label_; }
  // The widget bears the key from now on (a previous one no longer does).
  void attach(Gtk::Widget& widget);
  void detach();
  Gtk::Widget* currentWidget() const;

 private:
  std::string debug_label_;
  GtkWidget* widget_ = nullptr;
};

// The keys of one page by name; asking for a name twice gives the same key.
class GlobalKeyRegistry {
 public:
  std::shared_ptr<GlobalKey> key(const std::string& name);
  // None unless a key of that name was asked for.
  std::shared_ptr<GlobalKey> find(const std::string& name) const;

 private:
  std::map<std::string, std::shared_ptr<GlobalKey>> keys_;
};

// Where a rectangle lies, in the coordinates of the widget's window.
struct HighlightRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const HighlightRect&) const = default;
};

// The keyed widget's box in its top-level window; none when no widget bears
// the key or it is not laid out on screen (hidden, unmapped or empty).
std::optional<HighlightRect> rectForGlobalKey(const GlobalKey* key);

// The page's keys as the highlight reads them.
struct TrackerHighlightKeys {
  const GlobalKey* titleInput = nullptr;
  const GlobalKey* captureStatus = nullptr;
  // The settings action of the view shown.
  const GlobalKey* settingsAction = nullptr;
  const GlobalKey* createEntryAction = nullptr;
  const GlobalKey* inspector = nullptr;
  const GlobalKey* timelineToolbar = nullptr;
  const GlobalKey* timelineStrip = nullptr;
};

// The box of what the current step talks about; none when no overlay shows
// or the step points at nothing on screen.
std::optional<HighlightRect> currentTrackerHighlightRect(const TrackerHighlightKeys& keys,
                                                         const TrackerOnboardingController& controller);

}  // namespace qv
