// What the strip draws and whom it tells: a plain snapshot of the day (spans
// as blocks, gaps, overlaps, previews, the preset state) that the view takes
// from the controller on every change, and the view's callbacks. The strip
// keeps only its own state (zoom, scroll, expanded gaps, hover).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/capture/ui_state.h"

namespace qv::timeline {

struct TimelineStripSpan {
  std::string id;
  bool suggestion = false;
  Instant start;
  Instant end;
  // The shown title: "Private" when the title is hidden.
  std::string title;
  // What the surface shows: "Private" for a masked block, else the title's
  // category; the task is empty for a masked block.
  std::string label;
  std::string task;
  std::string note;
  std::string visualIdentity;
  // A suggestion's project key; empty for Epochs and unassigned suggestions.
  std::string projectKey;
  // The privacy state's privacy-treatment flag; lockLabel is the privacy
  // state's label.
  bool privacyMark = false;
  std::string lockLabel;
  // A suggestion whose privacy state is private.
  bool masked = false;
  // Where captured activity changes inside the span.
  std::vector<Instant> boundaries;
  bool running = false;
  bool selected = false;
  bool soleSelection = false;
  bool inPendingPreview = false;
  bool operator==(const TimelineStripSpan&) const = default;
};

struct TimelineStripGap {
  Instant start;
  Instant end;
  // "No recorded activity", "Mixed uncovered time", ...
  std::string label;
  // The label, or for a mixed gap the label with each segment and its
  // duration.
  std::string accessibilityLabel;
  bool operator==(const TimelineStripGap&) const = default;
};

struct TimelineStripInterval {
  Instant start;
  Instant end;
  bool operator==(const TimelineStripInterval&) const = default;
};

struct TimelineActionScope {
  std::string text;
  Instant start;
  Instant end;
  bool operator==(const TimelineActionScope&) const = default;
};

// Two selected Epochs that touch: the boundary stored and the one shown (a
// pending two-span preview's first end while dragged).
struct TimelineStripSharedBoundary {
  std::string firstId;
  std::string secondId;
  Instant boundary;
  Instant shown;
  bool operator==(const TimelineStripSharedBoundary&) const = default;
};

struct TimelineStripContent {
  Instant dayStart;
  Instant dayEnd;
  std::optional<TimelineStripInterval> workingWindow;
  std::vector<TimelineStripSpan> spans;
  std::vector<TimelineStripGap> gaps;
  std::vector<TimelineStripInterval> overlaps;
  std::vector<TimelineStripInterval> pendingPreview;
  // The preview's colour key (empty: the outline colour) and whether it may
  // be saved (if not: the error colour).
  std::string pendingVisualIdentity;
  bool pendingValid = true;
  // What each pending block is announced as, in the order of pendingPreview.
  std::vector<std::string> pendingLabels;
  std::optional<Instant> armedSplitAt;
  std::optional<TimelineActionScope> actionScope;
  // Passed on to the current-time line.
  std::shared_ptr<const autotracking::AutotrackingUiState> uiState;
  bool loading = false;
  // "precise", "balanced" or "flow".
  std::string presetId = "balanced";
  bool presetChanging = false;
  // A structural mutation or a review-preset change runs.
  bool mutating = false;
  bool boundaryAdjustmentHeld = false;
  std::optional<TimelineStripSharedBoundary> sharedBoundary;
  bool selectedDayIsToday = false;
  bool automaticFollowingAllowed = false;
  bool followsCurrentPeriod = false;
  // The period controller's reveal-request counter.
  int revealRequest = 0;
  bool operator==(const TimelineStripContent&) const = default;
};

struct TimelineStripActions {
  std::function<void(Instant start, Instant end)> fill;
  std::function<void(const std::string& text)> feedback;
  std::function<void()> requestFocus;
  std::function<void(const std::string& spanId, Instant at)> spanHover;
  std::function<void(const std::string& spanId)> spanHoverClear;
  std::function<void(Instant at)> timelineHover;
  std::function<void()> timelineHoverClear;
  std::function<void()> clearSelection;
  std::function<void(const std::string& spanId)> selectSingle;
  std::function<void(const std::string& spanId)> toggleSelection;
  std::function<void(const std::string& spanId)> rangeSelect;
  std::function<void()> refresh;
  std::function<void(const std::string& presetId)> selectPreset;
  std::function<void(std::size_t overlapIndex)> resolveOverlap;
  // The controller's range check: an error text, or none.
  std::function<std::optional<std::string>(Instant start, Instant end)> validateRange;
  std::function<void()> suspendFollowing;
  std::function<Instant()> now;
  // A plain click inside the sole selected block: true when it armed a split
  // there (split mode), so the click selects nothing.
  std::function<bool(const std::string& spanId, Instant at)> armSplitAt;
  // The sole selected span may be split (the controller's canEnterSplit),
  // and the request to split it near an instant.
  std::function<bool()> canEnterSplit;
  std::function<void(const std::string& spanId, Instant at)> requestSplit;
  // A dragged block's proposed range (its neighbours stay put; clampEdges
  // for an edge drag), the preview dropped, and the drag's commit.
  std::function<void(const std::string& spanId, Instant start, Instant end, bool clampEdges)> previewManipulation;
  std::function<void()> clearBoundaryPreview;
  std::function<void()> commitManipulation;
  // The shared boundary of the selected pair dragged to an instant.
  std::function<void(Instant at)> previewSharedBoundary;
};

}  // namespace qv::timeline
