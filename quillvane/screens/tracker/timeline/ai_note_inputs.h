// TimelineAiNoteInputs: what the timeline inspector hands the AI note card
// for the span it was built for (the built span): the note target, the
// readers of its activity and screenshots, and the checks that keep a
// generated note tied to the entry still selected. Readers run later and
// fail with contextUnavailable once the selection, its evidence or the
// profile moved on; screenshots outside the limits are left out silently.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/services/ai/ai_note_epoch_note_target.h"
#include "quillvane/services/ai/ai_note_screenshot_evidence.h"

namespace qv {

// What only the inspector knows. Absent functions answer true, false, false.
struct TimelineAiNoteInputsHost {
  std::shared_ptr<ProductionDayTimelineController> controller;
  std::optional<std::string> aiNoteProfileId;
  std::function<bool()> isAiNoteProfileCurrent;
  std::function<bool()> panelShown;
  std::function<bool()> saving;
};

class TimelineAiNoteInputs {
 public:
  TimelineAiNoteInputs(TimelineAiNoteInputsHost host, ProductionTimelineSpan builtSpan);

  // JSON array of the span, profile, accepted-evidence revision, screenshot
  // setting and each constituent; a title appears only when shown.
  static std::string screenshotEvidenceKey(const ProductionDayTimelineController& controller,
                                           const std::optional<std::string>& aiNoteProfileId,
                                           const ProductionTimelineSpan& span);
  // "image/png" or "image/jpeg" by content, else none.
  static std::optional<std::string> aiNoteScreenshotMimeType(const std::string& bytes);

  const std::string& evidenceKey() const;
  // Activity reader for a suggestion only; the inspector fills note and
  // baseline from its form.
  ai::AiNoteEpochNoteTarget target() const;
  // Same span selected with the same evidence key.
  bool targetIsCurrent() const;
  // Asked by the card before it puts a note into the Notes field.
  bool selectionCheck() const;
  Task<std::vector<ai::AiNoteEpochScreenshotCandidate>> readScreenshotCandidates() const;
  Task<std::vector<ai::AiNoteEpochActivity>> readSuggestionActivity() const;

 private:
  struct Built;
  static bool isCurrent(const Built& built, const ProductionTimelineSpan& span);
  static Task<std::vector<ai::AiNoteEpochScreenshotCandidate>> runReadScreenshotCandidates(
      std::shared_ptr<const Built> built);
  static Task<std::optional<ai::AiNoteGenerationImage>> runReadImage(std::shared_ptr<const Built> built,
                                                                     autotracking::AutotrackingReviewConstituent c);
  static Task<std::vector<ai::AiNoteEpochActivity>> runReadSuggestionActivity(std::shared_ptr<const Built> built);

  std::shared_ptr<const Built> built_;
};

}  // namespace qv
