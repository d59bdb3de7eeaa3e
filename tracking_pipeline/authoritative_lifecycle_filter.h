// Keeps authoritative lifecycle observations that form a strictly increasing
// sequence within one boot session. A lifecycle order is valid only on the
// event kind its lock state demands; a new boot session retires the previous
// one, whose later observations are refused from then on. Events without
// lifecycle order and lock state always pass; a lock state without an order
// never does. Shared by the projection's pre-pass and the live tracker.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "tracking_contracts/raw_activity_event.h"

namespace qv::tracking {

class AuthoritativeLifecycleFilter {
 public:
  // True when the event passes; a passing lifecycle observation advances
  // the filter.
  bool accept(const RawActivityEvent& event);

 private:
  std::optional<std::string> boot_session_;
  std::optional<std::int64_t> last_order_;
  std::set<std::string> retired_boot_sessions_;
};

}  // namespace qv::tracking
