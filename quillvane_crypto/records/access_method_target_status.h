// The publication state of one access-method wrap at one target ("http": the
// backend, "filesystem": the shared sync folder, "local": this device's own
// verified copy). A status that does not read cleanly is dropped, never
// guessed.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillvane_crypto/records/enums.h"
#include "quillvane_crypto/records/record_time.h"

namespace qv::crypto {

struct AccessMethodTargetStatus {
  AccessMethodTargetState state = AccessMethodTargetState::localOnly;
  RecordTime updatedAt;
  std::optional<std::string> failureCode;  // e.g. "publication_failed"

  // Nothing unless "state" is exactly a state name and "updated_at" parses.
  static std::optional<AccessMethodTargetStatus> fromJson(const nlohmann::ordered_json& value);
  // {"state", "updated_at", "failure_code" only when present}.
  nlohmann::ordered_json toJson() const;

  bool operator==(const AccessMethodTargetStatus&) const = default;
};

// Target name to status; written in name order.
using AccessMethodTargetStatuses = std::map<std::string, AccessMethodTargetStatus>;

// Empty unless `value` is an object; entries that are not valid statuses are
// left out.
AccessMethodTargetStatuses parseAccessMethodTargetStatuses(const nlohmann::ordered_json& value);
nlohmann::ordered_json toJson(const AccessMethodTargetStatuses& statuses);

}  // namespace qv::crypto
