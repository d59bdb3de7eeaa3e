#include "tracking_pipeline/projection/day_projection.h"

#include <algorithm>

#include "tracking_pipeline/projection/correction_overlay.h"
#include "tracking_pipeline/projection/projection_json.h"
#include "tracking_pipeline/projection/projection_text.h"
#include "tracking_pipeline/projection/source_agnostic_evidence_producer.h"

namespace qv::tracking {

using namespace projection;
namespace {

using std::chrono::seconds;

ReviewPreset preset(std::string name, RawSpanClusterMode mode, std::int64_t focusTotal, std::int64_t focusSpans,
                    std::int64_t contexts, std::int64_t useful) {
  ReviewPreset p;
  p.name = std::move(name);
  p.sessionizer = RawSpanSessionizerConfig{
      .clusterMode = mode,
      .shortForegroundFlipThreshold = seconds(60),
      .focusClusterTotalThreshold = seconds(focusTotal),
      .focusClusterMaxSpans = focusSpans,
      .workClusterMaxContexts = contexts,
  };
  p.drafts = FinalTimeEntryDraftBuilderConfig{
      .minimumActionableDuration = seconds(1),
      .minimumUsefulDuration = seconds(useful),
      .includeOpenSessions = true,
  };
  return p;
}

}  // namespace

ReviewPreset reviewPresetNamed(std::string_view name) {
  if (name == "precise") return preset("precise", RawSpanClusterMode::singleObject, 600, 20, 1, 600);
  if (name == "balanced") return preset("balanced", RawSpanClusterMode::relatedObjects, 1800, 120, 16, 600);
  if (name == "flow") return preset("flow", RawSpanClusterMode::toolchain, 3600, 240, 32, 1200);
  throw ArgumentError("preset", "No review preset has this name", std::string(name));
}

std::vector<RawActivitySpan> clipSpansToWindow(std::vector<RawActivitySpan> spans, Instant from, Instant through) {
  std::vector<RawActivitySpan> clipped;
  if (!(from < through)) return clipped;
  clipped.reserve(spans.size());
  for (RawActivitySpan& span : spans) {
    if (!(span.endAt > from) || !(span.startAt < through)) continue;
    Instant start = std::max(span.startAt, from);
    Instant end = std::min(span.endAt, through);
    if (start == span.startAt && end == span.endAt) {
      clipped.push_back(std::move(span));
      continue;
    }
    bool openEndOnly = start == span.startAt &&
                       span.spanId == std::string(kRawSpanProjectionRulesetVersion) + ":" + span.sourceEventStartId + ":open";
    std::string id = openEndOnly ? span.spanId
                                 : span.spanId + ":review_window:" + std::to_string(start.micros()) + ":" +
                                       std::to_string(end.micros());
    clipped.push_back(span.copyWith({.spanId = id, .startAt = start, .endAt = end, .durationSeconds = wholeSeconds(end - start)}));
  }
  return clipped;
}

DayProjection projectDay(DayProjectionInput input, const ReviewPreset& preset, const RawSpanProjector& projector) {
  ImpliedUnlockProjectionResult projected =
      projector.projectWithImpliedUnlock(std::move(input.events), input.projectedThrough);
  std::vector<RawActivitySpan> clipped =
      clipSpansToWindow(std::move(projected.spans), input.windowStart, input.projectedThrough);

  DayProjection day;
  day.spans = CorrectionOverlay::apply(std::move(clipped), input.corrections);
  SessionBoundaryOverrides overrides = SessionBoundaryOverrides::fromCorrections(input.corrections);
  day.sessions = RawSpanSessionizer(preset.sessionizer).project(day.spans, overrides);
  day.drafts = FinalTimeEntryDraftBuilder(preset.drafts).build(day.sessions).drafts();

  std::vector<const RawActivitySpan*> counted;
  counted.reserve(day.spans.size());
  for (const RawActivitySpan& span : day.spans) {
    if (!isExplicitTimeExclusionSpan(span)) counted.push_back(&span);
  }
  day.evidence = SourceAgnosticEvidenceProducer::produce(counted);
  return day;
}

void writeDayProjectionMembers(PrettyJsonObjectWriter& out, const DayProjection& projection) {
  out.listMember("spans", projection.spans, spanToJson);
  out.listMember("sessions", projection.sessions, sessionToJson);
  out.listMember("drafts", projection.drafts, draftToJson);
  out.listMember("evidence", projection.evidence, evidenceToJson);
}

}  // namespace qv::tracking
