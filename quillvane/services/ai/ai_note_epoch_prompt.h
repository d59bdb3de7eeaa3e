// The exact text a note request sends: the base instructions and the prompt.
// Captured and typed texts go in as JSON strings labelled untrusted or
// bounded, every cut is reported, and the evidence is capped by count and
// size. The same input always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillvane/services/ai/ai_note_epoch_note_target.h"
#include "quillvane/services/ai/ai_note_screenshot_evidence.h"

namespace qv::ai {

inline constexpr std::size_t kAiNoteDescriptionLimit = 300;
inline constexpr std::size_t kAiNoteExistingNoteLimit = 2500;
inline constexpr std::size_t kAiNoteWritingInstructionsLimit = 1000;
inline constexpr std::size_t kAiNoteOneOffInstructionsLimit = 1000;
inline constexpr std::size_t kAiNoteActivityEntryLimit = 40;
inline constexpr std::size_t kAiNoteActivityPayloadLimit = 6000;

struct AiNoteBoundedText {
  std::string text;
  bool truncated = false;
};

struct AiNoteEligibleActivity {
  AiNoteEpochActivity activity;
  Instant clippedStart;
  Instant clippedEnd;
  std::size_t index = 0;
};

struct AiNoteBoundedActivityList {
  std::size_t includedCount = 0;
  std::size_t omittedCount = 0;
  std::int64_t omittedDurationMs = 0;
  std::string payload = "[]";
  bool textTruncated = false;
  bool recordLimitReached = false;
  bool payloadLimitReached = false;
};

class AiNoteEpochPrompt {
 public:
  // At most `limit` code points, else the first `limit` and "…".
  static AiNoteBoundedText truncate(std::size_t limit, std::string_view text);
  // Longest clipped activities first into at most 40 entries and 6000 UTF-16
  // code units of JSON, then in time order.
  static AiNoteBoundedActivityList boundedActivities(const std::vector<AiNoteEpochActivity>& activities,
                                                     const AiNoteEpochNoteTarget& target);
  // Clipped start, clipped end, id (UTF-16 order), position.
  static int compareActivityTime(const AiNoteEligibleActivity& a, const AiNoteEligibleActivity& b);
  static std::string buildPrompt(const std::vector<AiNoteEpochActivity>& activities, AiNoteStyle style,
                                 const AiNoteEpochNoteRequest& request, const AiNoteScreenshotContext& screenshots,
                                 const std::string& writingInstructions);
  // With the screenshot paragraph when images are attached.
  static std::string baseInstructions(bool withScreenshots);

 private:
  static std::vector<AiNoteEligibleActivity> eligibleActivities(const std::vector<AiNoteEpochActivity>& activities,
                                                                const AiNoteEpochNoteTarget& target);
};

}  // namespace qv::ai
