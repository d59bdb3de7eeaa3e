#include "quillvane_crypto/records/access_method_target_status.h"

#include "quillvane_crypto/records/json_fields.h"

namespace qv::crypto {

std::optional<AccessMethodTargetStatus> AccessMethodTargetStatus::fromJson(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  const nlohmann::ordered_json& state = memberOrNull(value, "state");
  if (!state.is_string()) return std::nullopt;
  const auto parsed_state = accessMethodTargetStateNamed(state.get_ref<const std::string&>());
  const auto updated_at = RecordTime::fromJson(memberOrNull(value, "updated_at"));
  if (!parsed_state || !updated_at) return std::nullopt;
  return AccessMethodTargetStatus{*parsed_state, *updated_at, scalarText(memberOrNull(value, "failure_code"))};
}

nlohmann::ordered_json AccessMethodTargetStatus::toJson() const {
  nlohmann::ordered_json out;
  out["state"] = name(state);
  out["updated_at"] = updatedAt.toIso8601();
  if (failureCode) out["failure_code"] = *failureCode;
  return out;
}

AccessMethodTargetStatuses parseAccessMethodTargetStatuses(const nlohmann::ordered_json& value) {
  AccessMethodTargetStatuses out;
  if (!value.is_object()) return out;
  for (const auto& [target, entry] : value.items()) {
    if (auto status = AccessMethodTargetStatus::fromJson(entry)) out.emplace(target, std::move(*status));
  }
  return out;
}

nlohmann::ordered_json toJson(const AccessMethodTargetStatuses& statuses) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [target, status] : statuses) out[target] = status.toJson();
  return out;
}

}  // namespace qv::crypto
