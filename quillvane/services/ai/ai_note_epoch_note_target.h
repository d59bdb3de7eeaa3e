// What an AI note is for, as the host of the note card hands it over: the
// entry, its times and note, the keys the card compares before it applies a
// note, and the readers of the entry's activity and screenshots. Readers
// fail with AiNoteEpochNoteGenerationException when the entry changed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/ai/ai_note_epoch_activity_source.h"
#include "quillvane/services/epochs/epoch_write_baseline.h"

namespace qv::ai {

enum class AiNoteEpochNoteTargetKind { epoch, suggestion };

// An image attached to a note request; holds its own copy of the bytes.
struct AiNoteGenerationImage {
  std::string bytes;
  std::string mimeType;
  friend bool operator==(const AiNoteGenerationImage&, const AiNoteGenerationImage&) = default;
};

struct AiNoteEpochScreenshotCandidate {
  std::string activityId;
  Instant start;
  Instant end;
  std::optional<std::string> screenshotKey;
  // None when the picture cannot be provided.
  std::function<Task<std::optional<AiNoteGenerationImage>>()> readImage;
};

struct AiNoteEpochNoteTarget {
  std::string profileId;
  AiNoteEpochNoteTargetKind kind = AiNoteEpochNoteTargetKind::epoch;
  std::string id;
  // Empty when a privacy rule hides the title; never sent.
  std::string title;
  Instant start;
  Instant end;
  std::string note;
  std::optional<epochs::EpochWriteBaseline> baseline;
  std::string screenshotEvidenceKey;
  std::function<Task<std::vector<AiNoteEpochActivity>>()> readSuggestionActivity;
  std::function<Task<std::vector<AiNoteEpochScreenshotCandidate>>()> readScreenshotCandidates;
  // Absent, or answering none, counts as current.
  std::function<std::optional<bool>()> isCurrent;
};

}  // namespace qv::ai
