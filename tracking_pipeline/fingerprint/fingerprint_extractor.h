// Names the work object of one observation: the first of the fixed, ordered
// packs that recognises something wins. Stateless; one instance serves every
// caller.
#pragma once

#include <optional>

#include "tracking_pipeline/fingerprint/work_object_fingerprint.h"

namespace qv::tracking {

class FingerprintExtractor {
 public:
  std::optional<WorkObjectFingerprint> extract(const FingerprintInput& input) const;
};

}  // namespace qv::tracking
