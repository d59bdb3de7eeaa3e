// The inspector's side of a selection: its mode, the user's unsaved draft of
// one span, and the conflict a reload opens when the draft cannot follow the
// refreshed spans. Also the lineage reconciliation that decides, on reload,
// which refreshed span continues each selected one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/screens/tracker/timeline/production_timeline_span.h"

namespace qv {

// The selected span ids, in selection order. Every write bumps the revision
// that keys the answers kept per selection, so no change can slip past them;
// reads look like the vector it holds.
class TimelineSelectedIds {
 public:
  TimelineSelectedIds& operator=(std::vector<std::string> ids) {
    ids_ = std::move(ids);
    ++revision_;
    return *this;
  }
  void clear() {
    ids_.clear();
    ++revision_;
  }

  operator const std::vector<std::string>&() const { return ids_; }
  const std::vector<std::string>& ids() const { return ids_; }
  std::uint64_t revision() const { return revision_; }
  std::vector<std::string>::const_iterator begin() const { return ids_.begin(); }
  std::vector<std::string>::const_iterator end() const { return ids_.end(); }
  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  const std::string& front() const { return ids_.front(); }
  friend bool operator==(const TimelineSelectedIds& a, const std::vector<std::string>& b) { return a.ids_ == b; }

 private:
  std::vector<std::string> ids_;
  std::uint64_t revision_ = 0;
};

enum class ProductionTimelineInspectorMode { edit, split, merge, selectionGuidance };
enum class ProductionTimelineInspectorField { title, body, project, workspace, billable, start, end };
enum class ProductionTimelineInspectorConflictReason { removed, split, regrouped, merged, incompatible };

struct ProductionTimelineInspectorDraft {
  std::string sourceId;
  Instant start;
  Instant end;
  std::string title;
  std::optional<std::string> body;
  std::string project;
  std::optional<std::string> workspaceId;
  std::optional<bool> isBillable;
  // Only these survive a refresh.
  std::set<ProductionTimelineInspectorField> dirtyFields;

  bool dirty(ProductionTimelineInspectorField field) const { return dirtyFields.contains(field); }
  bool operator==(const ProductionTimelineInspectorDraft&) const = default;
};

struct ProductionTimelineInspectorConflict {
  ProductionTimelineInspectorConflictReason reason = ProductionTimelineInspectorConflictReason::removed;
  std::set<std::string> previousIds;
  std::set<std::string> refreshedIds;
  bool acknowledged = false;

  ProductionTimelineInspectorConflict copyWith(std::optional<bool> acknowledged) const {
    ProductionTimelineInspectorConflict copy = *this;
    if (acknowledged) copy.acknowledged = *acknowledged;
    return copy;
  }
  bool operator==(const ProductionTimelineInspectorConflict&) const = default;
};

// Which refreshed span continues each previously selected one.
struct ProductionTimelineLineageReconciliation {
  std::map<std::string, std::string> idMap;
  std::set<std::string> refreshedIds;
  std::optional<ProductionTimelineInspectorConflictReason> reason;
};

// The previous selection, in selection order, against the refreshed spans.
ProductionTimelineLineageReconciliation reconcileTimelineLineage(
    const std::vector<std::pair<std::string, ProductionTimelineSpan>>& previous,
    const std::vector<ProductionTimelineSpan>& refreshed);

// The draft carried onto the refreshed span: dirty fields keep the draft's
// values, the others take the span's.
ProductionTimelineInspectorDraft mergeRefreshedInspectorDraft(const ProductionTimelineInspectorDraft& draft,
                                                              const ProductionTimelineSpan& span);

// Split eligibility: no running span; a suggestion with a captured boundary
// strictly inside it; an Epoch of at least 600 s.
bool canSplitTimelineSpan(const ProductionTimelineSpan& span);
bool supportsTimelineSplitBoundary(const std::optional<ProductionTimelineSpan>& span, Instant at);
// Whether the ids form a mergeable run among the spans (source bounds only).
bool canMergeTimelineSelection(const std::vector<ProductionTimelineSpan>& spans, const std::set<std::string>& ids);

}  // namespace qv
