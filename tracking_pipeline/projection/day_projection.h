// The projection of one review window, stage by stage as a review
// materializes it, without the stores: spans from the events, clipped to the
// window, relabelled by the corrections, sessions under the corrected
// boundaries, drafts, and evidence of the spans that are not excluded time.
// Pure: the same input and preset always give the same records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/time/instant.h"
#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/raw_activity_event.h"
#include "tracking_pipeline/projection/final_time_entry_draft_builder.h"
#include "tracking_pipeline/projection/projection_json.h"
#include "tracking_pipeline/projection/raw_span_projector.h"
#include "tracking_pipeline/projection/raw_span_sessionizer.h"

namespace qv::tracking {

// A review preset's settings for the sessionizer and the draft builder, over
// the base tuning.
struct ReviewPreset {
  std::string name;
  RawSpanSessionizerConfig sessionizer;
  FinalTimeEntryDraftBuilderConfig drafts;
};

// "precise", "balanced" or "flow"; ArgumentError for any other name.
ReviewPreset reviewPresetNamed(std::string_view name);

// Spans that end after `from` and start before `through`, clamped to that
// range. A clamped span gets the id spanId + ":review_window:" + start and
// end microseconds, except an open span whose end alone was clamped.
std::vector<RawActivitySpan> clipSpansToWindow(std::vector<RawActivitySpan> spans, Instant from, Instant through);

struct DayProjectionInput {
  std::vector<RawActivityEvent> events{};  // the window's replay with its predecessors
  std::vector<CorrectionRecord> corrections{};
  Instant windowStart{};
  Instant projectedThrough{};
};

struct DayProjection {
  std::vector<RawActivitySpan> spans;  // clipped and corrected
  std::vector<DerivedActivitySession> sessions;
  std::vector<FinalTimeEntryDraft> drafts;
  std::vector<EvidenceRecord> evidence;
};

// The events are consumed: hand them over (std::move) where they are not
// needed afterwards, so a long day is not held twice.
DayProjection projectDay(DayProjectionInput input, const ReviewPreset& preset,
                         const RawSpanProjector& projector = RawSpanProjector());

// The members "spans", "sessions", "drafts" and "evidence", one record at a
// time.
void writeDayProjectionMembers(PrettyJsonObjectWriter& out, const DayProjection& projection);

}  // namespace qv::tracking
