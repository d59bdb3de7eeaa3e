// ProductionTimelineSpan: one row of the day timeline, an Epoch of the user
// or a suggestion of the review, as one load built it. Immutable. Its
// lineage atoms name what it is made of, so a reload can tell which
// refreshed span continues a selected one.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "quillvane/services/autotracking/review/review_state.h"
#include "quillvane/services/epochs/epoch_write_baseline.h"

namespace qv {

enum class ProductionTimelineSpanKind { epoch, suggestion };
enum class ProductionTimelineStatus { loading, ready, error };

// "epoch" or "suggestion".
const char* nameOf(ProductionTimelineSpanKind kind);

struct ProductionTimelineSpan {
  std::string id;
  ProductionTimelineSpanKind kind = ProductionTimelineSpanKind::suggestion;
  Instant start;
  Instant end;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> workspaceId;
  std::optional<std::string> project;
  std::string visualIdentity;
  bool titleHidden = false;
  bool privacyProtected = false;
  std::optional<bool> isBillable;
  std::optional<std::string> sourceSessionId;
  std::vector<Instant> boundaries;
  std::vector<autotracking::AutotrackingReviewConstituent> constituents;
  Duration startNudge{0};
  Duration endNudge{0};
  bool isRunning = false;
  std::optional<epochs::EpochWriteBaseline> baseline;

  Duration duration() const { return end - start; }
  bool isEpoch() const { return kind == ProductionTimelineSpanKind::epoch; }
  bool isSuggestion() const { return kind == ProductionTimelineSpanKind::suggestion; }
  // Where the span's source lies without the pending nudges.
  Instant sourceStart() const { return start - startNudge; }
  Instant sourceEnd() const { return end - endNudge; }

  // "epoch:<id>"; "constituent:<id>" per constituent; else
  // "session:<source session or own id>".
  std::set<std::string> lineageAtoms() const;
  // "<kind>:" then the atoms in plain string order, each as
  // "<UTF-16 length>:<atom>", joined with "|".
  std::string lineageKey() const;

  // An Epoch as read for the day, with its accepted evidence already
  // clipped to it.
  static ProductionTimelineSpan fromEpoch(const autotracking::AutotrackingEpochSpan& epoch,
                                          std::vector<autotracking::AutotrackingReviewConstituent> evidence,
                                          bool titleHidden, bool privacyProtected);
  static ProductionTimelineSpan fromSuggestion(const autotracking::AutotrackingReviewSpan& suggestion);
};

// Without the leading and trailing white space.
std::string timelineTrim(std::string_view text);

// The text before the first "@" (all of it without one), trimmed and
// lower-cased; "general" when that is empty.
std::string timelineTitleCategory(const std::string& title);

// Evidence that reaches past the Epoch is cut to it; evidence outside it is
// dropped; the order is kept.
std::vector<autotracking::AutotrackingReviewConstituent> clipEpochEvidence(
    const std::vector<autotracking::AutotrackingReviewConstituent>& evidence, Instant start, Instant end);

// The load's order: by start, then end, then Epochs before suggestions, then
// id, so that which spans are neighbours never depends on read order.
bool timelineSpanOrder(const ProductionTimelineSpan& a, const ProductionTimelineSpan& b);

}  // namespace qv
