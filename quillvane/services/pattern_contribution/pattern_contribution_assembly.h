// The review side of a pattern contribution draft for [from, to): reads the
// review store's operations, decisions and curations of the period, adds
// what they imply, and builds the document over the projection. The store
// is opened for the call and closed on every path.
#pragma once

#include <filesystem>

#include "base/time/instant.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_builder.h"

namespace qv::autotracking {

PatternContributionDraft buildPatternContributionDraft(const PatternContributionProjection& projection,
                                                       const std::filesystem::path& reviewStoreFile, Instant from,
                                                       Instant to);

}  // namespace qv::autotracking
