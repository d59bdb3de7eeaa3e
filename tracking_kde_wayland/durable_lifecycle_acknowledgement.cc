#include "tracking_kde_wayland/durable_lifecycle_acknowledgement.h"

#include "base/async/detach.h"
#include "tracking_kde_wayland/kde_trace.h"

namespace qv::tracking {
namespace {

void traceLifecycle(CollectorEventType eventType, std::string_view stage) {
  try {
    writeKdeTrace(kdeLifecycleTraceLine(eventType, stage));
  } catch (...) {
  }
}

}  // namespace

DurableLifecycleAcknowledgement::DurableLifecycleAcknowledgement() : state_(std::make_shared<State>()) {}

void DurableLifecycleAcknowledgement::acknowledgeDurableLifecycle(const CaptureAgentSessionProgress& progress,
                                                                  Sender sender) {
  if (!progress.lastEventId || !progress.lastEventId->starts_with(kKdeDeliveryEventIdPrefix)) return;
  std::string deliveryId = progress.lastEventId->substr(kKdeDeliveryEventIdPrefix.size());
  if (state_->acknowledged.contains(deliveryId) || !state_->inFlight.insert(deliveryId).second) return;
  CollectorEventType eventType = progress.lastEventType.value_or(CollectorEventType::screenLocked);
  traceLifecycle(eventType, "journalAppend");
  Task<void> send = sendDurableLifecycleAcknowledgement(state_, std::move(deliveryId), eventType, std::move(sender));
  detach(std::move(send), [](std::exception_ptr) {});
}

Task<void> DurableLifecycleAcknowledgement::sendDurableLifecycleAcknowledgement(std::shared_ptr<State> state,
                                                                                std::string deliveryId,
                                                                                CollectorEventType eventType,
                                                                                Sender sender) {
  bool accepted = false;
  try {
    Task<bool> sent = sender(deliveryId);
    accepted = co_await std::move(sent);
  } catch (...) {
    accepted = false;
  }
  if (accepted) {
    state->acknowledged.insert(deliveryId);
    traceLifecycle(eventType, "acknowledgement");
  }
  state->inFlight.erase(deliveryId);
}

}  // namespace qv::tracking
