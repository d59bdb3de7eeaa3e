#include "tracking_kde_wayland/kde_wayland_event_adapter.h"

#include "tracking_contracts/errors.h"

namespace qv::tracking {

CollectorEventType collectorEventTypeOf(KdeWaylandSourceEventKind kind) {
  using Kind = KdeWaylandSourceEventKind;
  switch (kind) {
    case Kind::focusChanged: return CollectorEventType::focusChanged;
    case Kind::appChanged: return CollectorEventType::appChanged;
    case Kind::windowMetadataChanged: return CollectorEventType::windowMetadataChanged;
    case Kind::workspaceChanged: return CollectorEventType::workspaceChanged;
    case Kind::idleStarted: return CollectorEventType::idleStarted;
    case Kind::idleEnded: return CollectorEventType::idleEnded;
    case Kind::screenLocked: return CollectorEventType::screenLocked;
    case Kind::screenUnlocked: return CollectorEventType::screenUnlocked;
    case Kind::systemSuspended: return CollectorEventType::systemSuspended;
    case Kind::systemResumed: return CollectorEventType::systemResumed;
    case Kind::collectorStateChanged: return CollectorEventType::collectorStateChanged;
  }
  return CollectorEventType::collectorStateChanged;
}

CollectorEventEnvelope KdeWaylandEventAdapter::adapt(const KdeWaylandSourceEvent& event) {
  std::int64_t sequence = next_sequence_++;
  if (event.bootSessionId && *event.bootSessionId != boot_session_id_) {
    throw StateError("lifecycle observation belongs to another boot");
  }
  CollectorEventEnvelope envelope;
  envelope.eventId = std::string(kKdeKwinCollectorKey) + ":" + event.sourceEventId;
  envelope.observedAt = event.observedAt;
  envelope.collectorKey = std::string(kKdeKwinCollectorKey);
  envelope.collectorSequence = sequence;
  envelope.bootSessionId = boot_session_id_;
  envelope.eventType = collectorEventTypeOf(event.kind);
  CollectorEventPayload& payload = envelope.payload;
  payload.appId = event.resourceClass;
  payload.appName = event.resourceName;
  payload.windowId = event.windowId;
  payload.windowUuid = event.internalId;
  payload.windowTitle = event.caption;
  payload.url = event.url;
  payload.workspaceId = event.workspaceId;
  payload.isIdle = event.isIdle;
  payload.isLocked = event.isLocked;
  payload.isFullscreen = event.isFullscreen;
  payload.authoritativeLockState = event.authoritativeLocked;
  payload.lifecycleOrder = event.lifecycleOrder;
  payload.payloadJson = event.payloadJson;
  return envelope;
}

}  // namespace qv::tracking
