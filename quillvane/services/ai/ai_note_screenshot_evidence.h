// Which screenshots go with a note request: only of activities that may be
// evidence, clipped to the selected range, one per activity and per picture,
// spread evenly over the range, at most twelve, well-formed PNG or JPEG of
// sane dimensions, at most 8 MiB in all. Pictures are read lazily, one at a
// time, and only the sampled ones. An image's announced size is checked
// before a decoder sees it; decoding runs off the loop.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/time/instant.h"
#include "quillvane/services/ai/ai_note_epoch_note_target.h"
#include "quillvane/services/ai/ai_note_generation.h"

namespace qv::ai {

inline constexpr std::int64_t kAiNoteScreenshotSamplingStepMicros = 300'000'000;
inline constexpr std::size_t kAiNoteScreenshotFewestSamples = 3;
inline constexpr std::size_t kAiNoteScreenshotMostImages = 12;
inline constexpr std::size_t kAiNoteScreenshotMaxBytes = 8'388'608;
inline constexpr std::size_t kAiNoteScreenshotMaxTotalBytes = 8'388'608;
inline constexpr std::int64_t kAiNoteScreenshotMaxSide = 4096;
inline constexpr std::int64_t kAiNoteScreenshotMaxPixels = 16'000'000;

struct AiNoteEligibleScreenshot {
  AiNoteEpochScreenshotCandidate candidate;
  Instant clippedStart;
  Instant clippedEnd;
};

// Images and, for each, its clipped range; equal lengths.
struct AiNoteScreenshotContext {
  std::vector<AiNoteGenerationImage> images;
  std::vector<std::pair<Instant, Instant>> ranges;
};

class AiNoteScreenshotEvidence {
 public:
  // The step check of the request: throws to end it.
  using RequireCurrent = std::function<void()>;

  // Fails with AiNoteEpochNoteGenerationException (contextUnavailable, or
  // what the step check throws) or AiNoteGenerationCancelledException.
  static Task<AiNoteScreenshotContext> readScreenshotContext(std::vector<AiNoteEpochActivity> activities,
                                                             AiNoteGenerationCancellation cancellation,
                                                             AiNoteEpochNoteRequest request,
                                                             RequireCurrent requireCurrent);

  // Chosen screenshots ordered by clipped start.
  static std::vector<AiNoteEligibleScreenshot> sampleScreenshotCandidates(
      const std::vector<AiNoteEligibleScreenshot>& eligible, Instant rangeEnd, Instant rangeStart);

  static Task<bool> isSupportedScreenshot(AiNoteGenerationImage image);

 private:
  static std::vector<AiNoteEligibleScreenshot> eligibleCandidates(
      const std::vector<AiNoteEpochActivity>& activities, std::vector<AiNoteEpochScreenshotCandidate> candidates,
      Instant rangeStart, Instant rangeEnd);
};

}  // namespace qv::ai
