// What a note request reads of the captured activity behind an Epoch: the
// evidence record, the failures of a note request with their messages, and
// the sources the review implements (the activities, a revision whose change
// means the accepted activity may have changed, a notifier of review-state
// changes).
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
  Instant startAt;
  Instant endAt;
  std::string displayTitle;
  // Either flag keeps the activity out of every request.
  bool titleHidden = false;
  bool privacyProtected = false;
  friend bool operator==(const AiNoteEpochActivity&, const AiNoteEpochActivity&) = default;
};

enum class AiNoteEpochNoteGenerationFailure {
  connectionUnavailable,
  contextUnavailable,
  existingNoteRequired,
  insufficientEvidence,
  invalidSelection,
  profileChanged,
  promptTooLarge,
  suggestionTooLarge,
};

const char* aiNoteEpochNoteGenerationFailureMessage(AiNoteEpochNoteGenerationFailure failure);
std::string toString(AiNoteEpochNoteGenerationFailure failure);

class AiNoteEpochNoteGenerationException : public std::runtime_error {
 public:
  explicit AiNoteEpochNoteGenerationException(AiNoteEpochNoteGenerationFailure failure)
      : std::runtime_error(aiNoteEpochNoteGenerationFailureMessage(failure)), failure_(failure) {}
  AiNoteEpochNoteGenerationFailure failure() const { return failure_; }

 private:
  AiNoteEpochNoteGenerationFailure failure_;
};

class AiNoteEpochActivitySource {
 public:
  virtual ~AiNoteEpochActivitySource() = default;
  // The Epoch's accepted activity in the review's order, possibly empty;
  // AiNoteEpochNoteGenerationException (profileChanged) from a source of
  // another profile.
  virtual Task<std::vector<AiNoteEpochActivity>> readAcceptedActivity(std::string epochId, std::string profileId) = 0;
};

// A source that can also tell when the review data was revised.
class AiNoteEpochActivityRevisionSource {
 public:
  virtual ~AiNoteEpochActivityRevisionSource() = default;
  virtual ValueNotifier<std::int64_t>& contextRevision() = 0;
};

// A source that can also tell when the review context changed.
class AiNoteEpochActivityContextChangeSource {
 public:
  virtual ~AiNoteEpochActivityContextChangeSource() = default;
  virtual ChangeNotifier& contextChanges() = 0;
};

}  // namespace qv::ai
