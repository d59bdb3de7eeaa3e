// TrackingView: whether the tracker page shows the manual list of Epochs or
// the day timeline. Its name is the stored form.
#pragma once

#include <optional>
#include <string_view>

namespace qv::autotracking {

enum class TrackingView { list, timeline };

constexpr std::string_view nameOf(TrackingView view) { return view == TrackingView::list ? "list" : "timeline"; }

constexpr std::optional<TrackingView> trackingViewNamed(std::string_view name) {
  if (name == "list") return TrackingView::list;
  if (name == "timeline") return TrackingView::timeline;
  return std::nullopt;
}

}  // namespace qv::autotracking
