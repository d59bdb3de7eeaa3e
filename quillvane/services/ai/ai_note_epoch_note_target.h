// What an AI note is for and one request for it, as the host of the note
// card hands them over: the item with its range and note, the keys the card
// compares before it applies a note, the readers of a suggestion's activity
// and of screenshots, and the currency checks that keep an answer tied to
// what is on the screen.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/ai/ai_note_epoch_activity_source.h"
#include "quillvane/services/ai/ai_note_generation.h"
#include "quillvane/services/ai/ai_note_settings.h"
#include "quillvane/services/epochs/epoch_write_baseline.h"

namespace qv::ai {

enum class AiNoteEpochNoteMode { draft, improve };

enum class AiNoteEpochNoteTargetKind { epoch, suggestion };

std::string toString(AiNoteEpochNoteMode mode);
std::string toString(AiNoteEpochNoteTargetKind kind);

struct AiNoteEpochScreenshotCandidate {
  std::string activityId;
  Instant start;
  Instant end;
  // Two candidates with the same key show the same picture.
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

struct AiNoteEpochNoteRequest {
  AiNoteEpochNoteTarget target;
  AiNoteEpochNoteMode mode = AiNoteEpochNoteMode::draft;
  // None: the profile's default connection with its default model.
  std::optional<AiNoteModelSelection> selection;
  // For this request only; may be empty.
  std::string instructions;
  // None: the profile's style.
  std::optional<AiNoteStyle> noteStyle;
  // Required: the card's check that it still waits for this request.
  std::function<bool()> isCurrent;
};

}  // namespace qv::ai
