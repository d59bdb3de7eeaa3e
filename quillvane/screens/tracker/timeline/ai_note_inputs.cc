#include "quillvane/screens/tracker/timeline/ai_note_inputs.h"

#include <nlohmann/json.hpp>

#include "base/time/iso8601.h"

namespace qv {

using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;

struct TimelineAiNoteInputs::Built {
  TimelineAiNoteInputsHost host;
  ProductionTimelineSpan span;
  std::string key;
  // As the form showed them when it was built.
  std::string title;
  Instant start;
  Instant end;

  const ProductionDayTimelineController& controller() const { return *host.controller; }
  bool profileCurrent() const { return host.isAiNoteProfileCurrent ? host.isAiNoteProfileCurrent() : false; }
};

namespace {

[[noreturn]] void contextUnavailable() {
  throw ai::AiNoteEpochNoteGenerationException(ai::AiNoteEpochNoteGenerationFailure::contextUnavailable);
}

nlohmann::json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The inspector's effective times: its draft's when it edits this span.
std::pair<Instant, Instant> effectiveRange(const ProductionDayTimelineController& controller,
                                           const ProductionTimelineSpan& span) {
  const auto& draft = controller.inspectorDraft();
  if (draft && draft->sourceId == span.id) return {draft->start, draft->end};
  return {span.start, span.end};
}

std::string titleText(const ProductionDayTimelineController& controller, const ProductionTimelineSpan& span) {
  const ProductionTimelinePrivacyState privacy = controller.privacyFor(span);
  if (privacy.titleHidden || privacy.privacyProtected) return "";
  const auto& draft = controller.inspectorDraft();
  if (draft && draft->sourceId == span.id) return draft->title;
  return span.title;
}

bool withinImageLimits(const AutotrackingRepresentativeFrame& frame) {
  if (frame.status != AutotrackingRepresentativeFrameStatus::available || frame.bytes.empty()) return false;
  if (frame.width < 1 || frame.width > ai::kAiNoteScreenshotMaxSide) return false;
  if (frame.height < 1 || frame.height > ai::kAiNoteScreenshotMaxSide) return false;
  return frame.width * frame.height <= ai::kAiNoteScreenshotMaxPixels && frame.bytes.size() <= ai::kAiNoteScreenshotMaxBytes;
}

}  // namespace

TimelineAiNoteInputs::TimelineAiNoteInputs(TimelineAiNoteInputsHost host, ProductionTimelineSpan builtSpan) {
  auto built = std::make_shared<Built>();
  built->key = screenshotEvidenceKey(*host.controller, host.aiNoteProfileId, builtSpan);
  const auto [start, end] = effectiveRange(*host.controller, builtSpan);
  built->title = titleText(*host.controller, builtSpan);
  built->start = start;
  built->end = end;
  built->host = std::move(host);
  built->span = std::move(builtSpan);
  built_ = std::move(built);
}

std::string TimelineAiNoteInputs::screenshotEvidenceKey(const ProductionDayTimelineController& controller,
                                                        const std::optional<std::string>& aiNoteProfileId,
                                                        const ProductionTimelineSpan& span) {
  nlohmann::json key = nlohmann::json::array(
      {span.id, span.isSuggestion(), optionalText(aiNoteProfileId),
       controller.reviewService()->acceptedEvidenceRevision().value(), controller.capturesScreenshots()});
  for (const AutotrackingReviewConstituent& c : span.constituents) {
    const ProductionTimelinePrivacyState privacy = controller.privacyFor(span, c);
    nlohmann::json part = nlohmann::json::array(
        {c.id, formatIso8601Utc(c.startAt), formatIso8601Utc(c.endAt), privacy.titleHidden, privacy.privacyProtected,
         optionalText(c.representativeFrameEvidenceId), optionalText(c.representativeFrameReferenceId)});
    if (!privacy.titleHidden && !privacy.privacyProtected) part.push_back(c.displayTitle);
    key.push_back(std::move(part));
  }
  return key.dump();
}

std::optional<std::string> TimelineAiNoteInputs::aiNoteScreenshotMimeType(const std::string& bytes) {
  static constexpr unsigned char kPng[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const auto at = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 24 && std::equal(std::begin(kPng), std::end(kPng), bytes.begin(),
                                       [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    const bool width = at(16) || at(17) || at(18) || at(19);
    const bool height = at(20) || at(21) || at(22) || at(23);
    if (width && height) return "image/png";
    return std::nullopt;
  }
  const std::size_t n = bytes.size();
  if (n >= 4 && at(0) == 255 && at(1) == 216 && at(n - 2) == 255 && at(n - 1) == 217) return "image/jpeg";
  return std::nullopt;
}

const std::string& TimelineAiNoteInputs::evidenceKey() const { return built_->key; }

ai::AiNoteEpochNoteTarget TimelineAiNoteInputs::target() const {
  const Built& built = *built_;
  ai::AiNoteEpochNoteTarget target;
  target.profileId = built.host.aiNoteProfileId.value_or("");
  target.id = built.span.id;
  target.kind = built.span.isSuggestion() ? ai::AiNoteEpochNoteTargetKind::suggestion : ai::AiNoteEpochNoteTargetKind::epoch;
  target.title = built.title;
  target.start = built.start;
  target.end = built.end;
  target.note = built.span.body.value_or("");
  target.baseline = built.span.baseline;
  target.screenshotEvidenceKey = built.key;
  std::shared_ptr<const Built> shared = built_;
  if (built.span.isSuggestion()) {
    target.readSuggestionActivity = [shared]() { return runReadSuggestionActivity(shared); };
  }
  target.readScreenshotCandidates = [shared]() { return runReadScreenshotCandidates(shared); };
  target.isCurrent = [this_inputs = *this]() -> std::optional<bool> { return this_inputs.targetIsCurrent(); };
  return target;
}

bool TimelineAiNoteInputs::targetIsCurrent() const {
  const Built& built = *built_;
  const std::optional<ProductionTimelineSpan> selected = built.controller().singleSelected();
  return selected && selected->id == built.span.id &&
         screenshotEvidenceKey(built.controller(), built.host.aiNoteProfileId, *selected) == built.key;
}

bool TimelineAiNoteInputs::isCurrent(const Built& built, const ProductionTimelineSpan& span) {
  const std::optional<ProductionTimelineSpan> selected = built.controller().singleSelected();
  return selected && selected->id == built.span.id && span.id == built.span.id && span.kind == built.span.kind &&
         screenshotEvidenceKey(built.controller(), built.host.aiNoteProfileId, span) == built.key &&
         built.profileCurrent() && built.host.aiNoteProfileId == built.controller().reviewService()->profileId();
}

bool TimelineAiNoteInputs::selectionCheck() const {
  const Built& built = *built_;
  const ProductionDayTimelineController& controller = built.controller();
  const std::optional<ProductionTimelineSpan> selected = controller.singleSelected();
  if (built.host.panelShown && !built.host.panelShown()) return false;
  if (!selected || selected->id != built.span.id || selected->kind != built.span.kind) return false;
  if (screenshotEvidenceKey(controller, built.host.aiNoteProfileId, *selected) != built.key) return false;
  const auto [start, end] = effectiveRange(controller, *selected);
  const bool saving = built.host.saving && built.host.saving();
  const bool profile = built.host.aiNoteProfileId.has_value() && built.profileCurrent();
  return titleText(controller, *selected) == built.title && start == built.start && end == built.end &&
         !controller.inspectorConflict() && !saving && !controller.mutating() && profile;
}

Task<std::vector<ai::AiNoteEpochScreenshotCandidate>> TimelineAiNoteInputs::readScreenshotCandidates() const {
  return runReadScreenshotCandidates(built_);
}

Task<std::vector<ai::AiNoteEpochScreenshotCandidate>> TimelineAiNoteInputs::runReadScreenshotCandidates(
    std::shared_ptr<const Built> built) {
  const std::optional<ProductionTimelineSpan> selected = built->controller().singleSelected();
  if (!selected || !isCurrent(*built, *selected)) contextUnavailable();
  std::vector<ai::AiNoteEpochScreenshotCandidate> candidates;
  const bool screenshots = built->controller().capturesScreenshots();
  for (const AutotrackingReviewConstituent& c : selected->constituents) {
    if (built->controller().privacyFor(*selected, c).privacyProtected) continue;
    if (!c.representativeFrameReferenceId || !screenshots) continue;
    ai::AiNoteEpochScreenshotCandidate candidate;
    candidate.activityId = c.id;
    candidate.start = c.startAt;
    candidate.end = c.endAt;
    candidate.screenshotKey = c.representativeFrameReferenceId;
    candidate.readImage = [built, c]() { return runReadImage(built, c); };
    candidates.push_back(std::move(candidate));
  }
  co_return candidates;
}

Task<std::optional<ai::AiNoteGenerationImage>> TimelineAiNoteInputs::runReadImage(std::shared_ptr<const Built> built,
                                                                                 AutotrackingReviewConstituent c) {
  std::shared_ptr<ProductionDayTimelineController> controller = built->host.controller;
  const std::optional<ProductionTimelineSpan> before = controller->singleSelected();
  if (!before || !isCurrent(*built, *before)) contextUnavailable();
  if (controller->privacyFor(*before, c).privacyProtected || !controller->capturesScreenshots()) co_return std::nullopt;
  Task<AutotrackingRepresentativeFrame> reading = controller->readRepresentativeFrame(c, before->isEpoch());
  const AutotrackingRepresentativeFrame frame = co_await std::move(reading);
  const std::optional<ProductionTimelineSpan> after = controller->singleSelected();
  if (!after || !isCurrent(*built, *after)) contextUnavailable();
  const ProductionTimelineSpan& span = *after;

  const bool protectedNow = controller->privacyFor(span, c).privacyProtected;
  const bool screenshots = controller->capturesScreenshots();
  const auto [effectiveStart, effectiveEnd] = effectiveRange(*controller, span);
  const Instant windowStart = std::max(c.startAt, effectiveStart);
  const Instant windowEnd = std::min(c.endAt, effectiveEnd);
  const bool inWindow = frame.capturedAt >= windowStart && frame.capturedAt < windowEnd;
  if (protectedNow || !screenshots || !inWindow || !withinImageLimits(frame)) co_return std::nullopt;
  std::optional<std::string> type = aiNoteScreenshotMimeType(frame.bytes);
  if (!type) co_return std::nullopt;
  co_return ai::AiNoteGenerationImage{frame.bytes, *type};
}

Task<std::vector<ai::AiNoteEpochActivity>> TimelineAiNoteInputs::readSuggestionActivity() const {
  return runReadSuggestionActivity(built_);
}

Task<std::vector<ai::AiNoteEpochActivity>> TimelineAiNoteInputs::runReadSuggestionActivity(
    std::shared_ptr<const Built> built) {
  const ProductionDayTimelineController& controller = built->controller();
  const std::optional<ProductionTimelineSpan> selected = controller.singleSelected();
  if (!selected || !selected->isSuggestion() || selected->id != built->span.id ||
      screenshotEvidenceKey(controller, built->host.aiNoteProfileId, *selected) != built->key) {
    contextUnavailable();
  }
  std::vector<ai::AiNoteEpochActivity> activity;
  for (const AutotrackingReviewConstituent& c : selected->constituents) {
    const ProductionTimelinePrivacyState privacy = controller.privacyFor(*selected, c);
    const bool hidden = privacy.titleHidden || privacy.privacyProtected;
    activity.push_back({c.id, c.startAt, c.endAt, hidden ? std::string() : c.displayTitle, privacy.titleHidden,
                        privacy.privacyProtected});
  }
  co_return activity;
}

}  // namespace qv
