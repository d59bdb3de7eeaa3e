// Turns KWin source events into collector envelopes of "kde.kwin". One adapter
// serves every capture run of a host's delegate, so its sequence numbers keep
// rising across runs; an event that names another boot is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tracking_contracts/collector_event.h"
#include "tracking_kde_wayland/kde_wayland_source_event.h"

namespace qv::tracking {

inline constexpr std::string_view kKdeKwinCollectorKey = "kde.kwin";

class KdeWaylandEventAdapter {
 public:
  explicit KdeWaylandEventAdapter(std::string bootSessionId) : boot_session_id_(std::move(bootSessionId)) {}

  // StateError "lifecycle observation belongs to another boot" for an event
  // whose boot session id differs from this adapter's. The refused event
  // still uses up its sequence number.
  CollectorEventEnvelope adapt(const KdeWaylandSourceEvent& event);

  const std::string& bootSessionId() const { return boot_session_id_; }
  std::int64_t nextSequence() const { return next_sequence_; }

 private:
  std::string boot_session_id_;
  std::int64_t next_sequence_ = 1;
};

CollectorEventType collectorEventTypeOf(KdeWaylandSourceEventKind kind);

}  // namespace qv::tracking
