#include "tracking_contracts/normalization_policy.h"

namespace qv::tracking {

bool allowsEventType(const NormalizationPolicy& policy, CollectorEventType eventType) {
  switch (policy.captureEventDepth) {
    case CaptureEventDepth::full:
      return true;
    case CaptureEventDepth::cueOnly:
      return eventType != CollectorEventType::fullscreenChanged;
    case CaptureEventDepth::none:
      return false;
  }
  return false;
}

}  // namespace qv::tracking
