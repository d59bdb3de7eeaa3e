// A stored recovery wrap that the recovery wrap store could not classify,
// kept verbatim with the reason, so nothing is lost or rewritten.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::crypto {

struct LegacyRecoveryWrapRecord {
  std::string reason;
  nlohmann::ordered_json record = nlohmann::ordered_json::object();

  // Nothing unless `value` is an object with a non-null "reason" and an
  // object "record".
  static std::optional<LegacyRecoveryWrapRecord> fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;

  bool operator==(const LegacyRecoveryWrapRecord&) const = default;
};

}  // namespace qv::crypto
