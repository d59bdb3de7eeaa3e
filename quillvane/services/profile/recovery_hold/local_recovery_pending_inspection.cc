#include "quillvane/services/profile/recovery_hold/local_recovery_pending_inspection.h"

namespace qv::recovery_hold {

namespace {

const struct {
  LocalRecoveryBlockerReason reason;
  const char* name;
  const char* message;
} kReasons[] = {
    {LocalRecoveryBlockerReason::none, "none", "No local recovery hold."},
    {LocalRecoveryBlockerReason::pending, "pending",
     "Local recovery is pending. Synchronization stays off until recovery is completed or safely rolled back."},
    {LocalRecoveryBlockerReason::incomplete, "incomplete",
     "Local recovery state is incomplete. Synchronization is blocked to protect retained history."},
    {LocalRecoveryBlockerReason::malformed, "malformed",
     "Local recovery state is malformed. Synchronization is blocked to protect retained history."},
    {LocalRecoveryBlockerReason::foreignProfile, "foreignProfile",
     "Local recovery state belongs to another profile. Synchronization is blocked."},
    {LocalRecoveryBlockerReason::unsupportedVersion, "unsupportedVersion",
     "Local recovery state uses an unsupported version. Synchronization is blocked."},
    {LocalRecoveryBlockerReason::legacyCapabilityMissing, "legacyCapabilityMissing",
     "Local recovery predates same-device backup reopening. It remains pending and blocked; use the displayed "
     "Access Code and supported recovery tooling."},
};

}  // namespace

std::string valueNameOf(LocalRecoveryBlockerReason reason) {
  for (const auto& entry : kReasons) {
    if (entry.reason == reason) return entry.name;
  }
  return {};
}

std::string safeMessageOf(LocalRecoveryBlockerReason reason) {
  for (const auto& entry : kReasons) {
    if (entry.reason == reason) return entry.message;
  }
  return {};
}

std::string recoveryGenerationText(const LocalRecoveryPendingInspection& inspection) {
  std::string text = valueNameOf(inspection.reason) + ":";
  if (inspection.state) text += inspection.state->operationId;
  text += ":";
  if (inspection.state) text += valueNameOf(inspection.state->phase);
  return text;
}

}  // namespace qv::recovery_hold
