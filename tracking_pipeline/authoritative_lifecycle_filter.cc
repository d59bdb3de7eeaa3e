#include "tracking_pipeline/authoritative_lifecycle_filter.h"

namespace qv::tracking {
namespace {

bool orderedEventIsWellFormed(const RawActivityEvent& event) {
  if (*event.lifecycleOrder < 1 || event.bootSessionId.empty()) return false;
  if (!event.authoritativeLockState) return event.eventType == CollectorEventType::collectorStateChanged;
  return *event.authoritativeLockState ? event.eventType == CollectorEventType::screenLocked
                                       : event.eventType == CollectorEventType::screenUnlocked;
}

}  // namespace

bool AuthoritativeLifecycleFilter::accept(const RawActivityEvent& event) {
  if (!event.lifecycleOrder) return !event.authoritativeLockState;
  if (!orderedEventIsWellFormed(event)) return false;
  if (boot_session_ && *boot_session_ != event.bootSessionId) {
    if (retired_boot_sessions_.contains(event.bootSessionId)) return false;
    retired_boot_sessions_.insert(*boot_session_);
    last_order_.reset();
  }
  boot_session_ = event.bootSessionId;
  if (last_order_ && *last_order_ >= *event.lifecycleOrder) return false;
  last_order_ = event.lifecycleOrder;
  return true;
}

}  // namespace qv::tracking
