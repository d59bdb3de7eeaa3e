#include "quillvane/services/ai/ai_note_epoch_note_target.h"

namespace qv::ai {

std::string toString(AiNoteEpochNoteMode mode) {
  return mode == AiNoteEpochNoteMode::improve ? "AiNoteEpochNoteMode.improve" : "AiNoteEpochNoteMode.draft";
}

std::string toString(AiNoteEpochNoteTargetKind kind) {
  return kind == AiNoteEpochNoteTargetKind::suggestion ? "AiNoteEpochNoteTargetKind.suggestion"
                                                       : "AiNoteEpochNoteTargetKind.epoch";
}

}  // namespace qv::ai
