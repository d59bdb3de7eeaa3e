// Entry creation on ProductionDayTimelineController: the proposed free range,
// the check of a chosen range, and the composite Epoch it becomes.
#include "quillvane/screens/tracker/timeline/timeline_entry_range.h"

#include <algorithm>

#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller_review.h"

namespace qv {

using autotracking::AutotrackingEpochDraft;
using autotracking::AutotrackingPendingMapping;

namespace {

constexpr Duration kProposedLength = std::chrono::minutes(30);

}  // namespace

std::optional<AutotrackingPendingMapping> ProductionTimelinePreparedEntryRange::seedFrom(
    const std::optional<std::string>& suggestionId) const {
  if (!suggestionId) return std::nullopt;
  for (const auto& span : coveredSuggestions) {
    if (span.id != *suggestionId) continue;
    AutotrackingPendingMapping mapping;
    mapping.title = span.title;
    mapping.body = span.body.value_or("");
    mapping.project = span.project;
    mapping.workspaceId = span.workspaceId;
    mapping.isBillable = span.isBillable;
    return mapping;
  }
  return std::nullopt;
}

std::optional<ProductionTimelineSuggestedRange> ProductionDayTimelineController::suggestedEntryRange() const {
  const auto day = window();
  const std::vector<ProductionTimelineGap> free = calculateTimelineGaps(day.end(), day.start(), loadedSpans_);
  if (free.empty()) return std::nullopt;
  const auto working = workingWindow();
  for (const auto& gap : free) {
    const Instant start = std::max(gap.start, working.start());
    const Instant end = std::min(gap.end, working.end());
    if (end - start >= minimumGap_) return ProductionTimelineSuggestedRange{start, std::min(start + kProposedLength, end)};
  }
  const auto& first = free.front();
  return ProductionTimelineSuggestedRange{first.start, std::min(first.start + kProposedLength, first.end)};
}

ProductionTimelinePreparedEntryRange ProductionDayTimelineController::prepareEntryRange(Instant start, Instant end) const {
  ProductionTimelinePreparedEntryRange range;
  range.start = std::min(start, end);
  range.end = std::max(start, end);
  const auto day = window();
  if (range.end - range.start < minimumGap_) {
    range.errorMessage = "Drag at least 5 minutes to create an entry.";
  } else if (range.start < day.start() || range.end > day.end()) {
    range.errorMessage = "The entry must stay within the selected day.";
  } else if (std::any_of(loadedSpans_.begin(), loadedSpans_.end(), [&range](const auto& span) {
               return span.isEpoch() && span.start < range.end && span.end > range.start;
             })) {
    range.errorMessage = "That time overlaps an authoritative Epoch.";
  }
  for (const auto& span : loadedSpans_) {
    if (span.isSuggestion() && span.start < range.end && span.end > range.start) range.coveredSuggestions.push_back(span);
  }
  std::stable_sort(range.coveredSuggestions.begin(), range.coveredSuggestions.end(), [](const auto& a, const auto& b) {
    if (a.start != b.start) return a.start < b.start;
    return compareUtf16(a.id, b.id) < 0;
  });
  return range;
}

std::optional<std::string> ProductionDayTimelineController::validateEntryRange(Instant start, Instant end) const {
  return prepareEntryRange(start, end).errorMessage;
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::createPreparedEntryRange(
    ProductionTimelinePreparedEntryRange range, AutotrackingPendingMapping mapping) {
  return runCreatePreparedEntryRange(shared_from_this(), std::move(range), std::move(mapping));
}

Task<std::optional<TimelineUndoCallback>> ProductionDayTimelineController::runCreatePreparedEntryRange(
    Self self, ProductionTimelinePreparedEntryRange range, AutotrackingPendingMapping mapping) {
  std::string title = timelineTrim(mapping.title);
  if (range.errorMessage || title.empty()) {
    self->message_ = range.errorMessage.value_or("An Epoch requires a title.");
    self->notifyUnlessDisposed();
    co_return std::nullopt;
  }
  const std::string project = timelineTrim(mapping.project.value_or(""));
  if (!project.empty() && !title.starts_with(project + "@")) title = project + "@" + title;

  AutotrackingEpochDraft draft;
  draft.epochId = generateUuidV4();
  draft.start = range.start;
  draft.end = range.end;
  draft.title = title;
  draft.body = mapping.body;
  draft.workspaceId = mapping.workspaceId;
  draft.isBillable = mapping.isBillable;
  draft.isRunning = false;
  draft.billingResolved = false;
  const Instant asOf = self->clampedNow();
  const autotracking::AutotrackingDayWindow day = self->window();

  std::shared_ptr<autotracking::AutotrackingReviewService> service = self->reviewService_;
  auto receipt = std::make_shared<std::function<Task<void>()>>();
  std::function<Task<void>()> operation = [service, asOf, draft, day, receipt]() -> Task<void> {
    const bool reviewReady = service->state().value().status == autotracking::AutotrackingReviewLoadStatus::ready;
    Task<std::function<Task<void>()>> creating =
        timeline_review::createCompositeEpoch(service, asOf, draft, reviewReady, day);
    *receipt = co_await std::move(creating);
  };
  const std::optional<std::int64_t> generation = co_await self->mutate(std::move(operation));
  if (!generation || !*receipt) co_return std::nullopt;
  co_await self->load();
  co_return self->registerUndo("Create time entry", *receipt, *generation);
}

}  // namespace qv
