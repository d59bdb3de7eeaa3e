// What the AI-note card reads of the captured activity behind an accepted
// Epoch, through a source the review implements: the activities, in order,
// and a revision whose change means the activity context changed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/task.h"
#include "base/time/instant.h"

namespace qv::ai {

struct AiNoteEpochActivity {
  std::string id;
  Instant start;
  Instant end;
  std::string displayTitle;
  bool titleHidden = false;
  bool privacyProtected = false;
  friend bool operator==(const AiNoteEpochActivity&, const AiNoteEpochActivity&) = default;
};

enum class AiNoteEpochNoteGenerationFailure { contextUnavailable, profileChanged };

class AiNoteEpochNoteGenerationException : public std::runtime_error {
 public:
  explicit AiNoteEpochNoteGenerationException(AiNoteEpochNoteGenerationFailure failure)
      : std::runtime_error(messageOf(failure)), failure_(failure) {}
  AiNoteEpochNoteGenerationFailure failure() const { return failure_; }

 private:
  static const char* messageOf(AiNoteEpochNoteGenerationFailure failure) {
    if (failure == AiNoteEpochNoteGenerationFailure::contextUnavailable) {
      return "The selected epoch context could not be read.";
    }
    return "The Epoch belongs to another profile than this note's.";
  }
  AiNoteEpochNoteGenerationFailure failure_;
};

class AiNoteEpochActivitySource {
 public:
  virtual ~AiNoteEpochActivitySource() = default;
  virtual Task<std::vector<AiNoteEpochActivity>> readAcceptedActivity(std::string epochId, std::string profileId) = 0;
  virtual ValueNotifier<std::int64_t>& contextRevision() = 0;
};

}  // namespace qv::ai
