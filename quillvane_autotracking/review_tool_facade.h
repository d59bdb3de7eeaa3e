// The facade the review tools work through: the review stores under a
// profile's autotracking directory, capture off and its host never built,
// no privacy rules, the preset's tuning.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane_autotracking/review_preset_id.h"

namespace qv::autotracking {

// `clock` empty: the system clock. Building the capture host fails with
// "<tool> captures nothing".
std::shared_ptr<QuillvaneAutotracking> reviewToolFacade(const std::filesystem::path& directory,
                                                        const ReviewStorageFiles& files,
                                                        QuillvaneAutotrackingReviewPresetId preset,
                                                        std::function<Instant()> clock, const std::string& tool);

}  // namespace qv::autotracking
