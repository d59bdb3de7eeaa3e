// Acknowledges a lifecycle delivery to its peer only once the capture writer
// reports its event written to the raw journal. At most one acknowledgement
// is in flight per delivery id, however often the writer reports it, and a
// delivery the peer took is not sent again for the life of this object (the
// writer repeats its last event id on every progress report); a failed send
// leaves the delivery to be offered again (at least once).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/async/task.h"
#include "tracking_runtime/capture_agent_session.h"

namespace qv::tracking {

// Journal event ids of deliveries begin with this; the rest is the delivery id.
inline constexpr std::string_view kKdeDeliveryEventIdPrefix = "kde.kwin:delivery:";

class DurableLifecycleAcknowledgement {
 public:
  // Answers whether the peer took the acknowledgement.
  using Sender = std::function<Task<bool>(std::string deliveryId)>;

  DurableLifecycleAcknowledgement();

  // Called with every session progress of the capture writer; sends without
  // waiting. A failure of the sender is swallowed.
  void acknowledgeDurableLifecycle(const CaptureAgentSessionProgress& progress, Sender sender);

  bool inFlight(const std::string& deliveryId) const { return state_->inFlight.contains(deliveryId); }
  bool acknowledged(const std::string& deliveryId) const { return state_->acknowledged.contains(deliveryId); }

 private:
  struct State {
    std::set<std::string> inFlight;
    std::set<std::string> acknowledged;
  };
  static Task<void> sendDurableLifecycleAcknowledgement(std::shared_ptr<State> state, std::string deliveryId,
                                                        CollectorEventType eventType, Sender sender);

  std::shared_ptr<State> state_;
};

}  // namespace qv::tracking
