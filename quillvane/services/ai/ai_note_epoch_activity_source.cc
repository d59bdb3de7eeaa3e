#include "quillvane/services/ai/ai_note_epoch_activity_source.h"

namespace qv::ai {

const char* aiNoteEpochNoteGenerationFailureMessage(AiNoteEpochNoteGenerationFailure failure) {
  switch (failure) {
    case AiNoteEpochNoteGenerationFailure::connectionUnavailable:
      return "The selected AI connection is unavailable. Choose a configured connection and model.";
    case AiNoteEpochNoteGenerationFailure::contextUnavailable:
      return "The selected epoch context could not be read.";
    case AiNoteEpochNoteGenerationFailure::existingNoteRequired:
      return "Add a note to this epoch before choosing Improve.";
    case AiNoteEpochNoteGenerationFailure::insufficientEvidence:
      return "There is not enough tracked evidence to draft this epoch.";
    case AiNoteEpochNoteGenerationFailure::invalidSelection:
      return "The selected epoch is no longer available for note generation.";
    case AiNoteEpochNoteGenerationFailure::profileChanged:
      return "The active profile changed. Select the epoch again before generating a note.";
    case AiNoteEpochNoteGenerationFailure::promptTooLarge:
      return "The selected epoch context is too large to send safely.";
    case AiNoteEpochNoteGenerationFailure::suggestionTooLarge:
      return "The provider returned a suggestion that is too large to display safely.";
  }
  return "The selected epoch context could not be read.";
}

std::string toString(AiNoteEpochNoteGenerationFailure failure) {
  static constexpr const char* kNames[] = {"connectionUnavailable", "contextUnavailable", "existingNoteRequired",
                                           "insufficientEvidence",  "invalidSelection",   "profileChanged",
                                           "promptTooLarge",        "suggestionTooLarge"};
  return std::string("AiNoteEpochNoteGenerationFailure.") + kNames[static_cast<int>(failure)];
}

}  // namespace qv::ai
