// review_day's "note-prompt:EPOCH" action: builds the AI note request a
// draft for that accepted Epoch would send, through the session's real
// activity source, settings of the attached profile with one seeded
// connection, and a recording stand-in for the provider behind the router.
// Prints "base-instructions", the base instructions, "prompt", the prompt
// and "prompt-length <n>" (UTF-16 code units of both, the quantity the
// request limit counts).
#pragma once

#include <memory>
#include <string>

#include "base/time/instant.h"
#include "quillvane/services/autotracking/review/review_service.h"

namespace qv::review_day {

void printNotePrompt(const std::shared_ptr<autotracking::AutotrackingReviewService>& service,
                     const std::string& epochId, Instant dayStart);

}  // namespace qv::review_day
