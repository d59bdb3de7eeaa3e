// The geometry the split and merge of suggestions work on: a decision's
// frame (its fragment's piece of the source, else the source range), its
// mapping restated on that frame, and the stable id a merge's contribution
// operation gets, so that merging the same run again names the same
// operation. Pure functions.
#pragma once

#include <string>

#include "quillvane/services/autotracking/review/review_documents.h"

namespace qv::autotracking {

Instant autotrackingFrameStart(const AutotrackingStoredSuggestion& decision);
Instant autotrackingFrameEnd(const AutotrackingStoredSuggestion& decision);

// The decision with its source range replaced by its frame and its nudges
// restated against it: the mapped range stays where the user placed it.
AutotrackingStoredSuggestion autotrackingMappingOnFrame(const AutotrackingStoredSuggestion& decision);

// UUID version 5 (URL name space) of "quillvane:autotracking-correction:"
// + profile + ":contribution-merge:" + name + ":" + the instant's decimal
// UTC microseconds.
std::string autotrackingMergeCorrectionId(const std::string& profileId, const std::string& name, Instant at);

}  // namespace qv::autotracking
