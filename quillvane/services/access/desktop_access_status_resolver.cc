#include "quillvane/services/access/desktop_access_status_resolver.h"

namespace qv::access {

DesktopTeamAccessStatus DesktopAccessStatusResolver::resolveTeam(const DesktopTeamAccessEvidence& e) {
  if (!e.latestTeamKeyId) return DesktopTeamAccessStatus::notSetUp;
  if (!e.memberWrapPresent) return DesktopTeamAccessStatus::adminGrantNeeded;
  if (!e.activeWorkspaceDekPresent) return DesktopTeamAccessStatus::repairNeeded;
  if (e.localTeamKeyId == e.latestTeamKeyId) return DesktopTeamAccessStatus::ready;
  if (e.olderLocalTeamKey) return DesktopTeamAccessStatus::olderAccessAvailable;
  return DesktopTeamAccessStatus::locked;
}

DesktopPersonalAccessStatus DesktopAccessStatusResolver::resolvePersonal(const DesktopPersonalAccessEvidence& e) {
  if (!e.inspected) {
    return e.localUmkKeyId ? DesktopPersonalAccessStatus::availableOnDevice : DesktopPersonalAccessStatus::unavailable;
  }
  if (!e.latestUmkKeyId) return DesktopPersonalAccessStatus::notSetUp;
  if (!e.keypairRecordCurrent) return DesktopPersonalAccessStatus::finishSetup;
  if (e.localUmkKeyId == e.latestUmkKeyId) return DesktopPersonalAccessStatus::ready;
  if (e.localUmkKeyId) return DesktopPersonalAccessStatus::olderAccessAvailable;
  if (e.accessMethodPresent) return DesktopPersonalAccessStatus::locked;
  return DesktopPersonalAccessStatus::unavailable;
}

std::string desktopTeamAccessStatusName(DesktopTeamAccessStatus status) {
  switch (status) {
    case DesktopTeamAccessStatus::ready: return "ready";
    case DesktopTeamAccessStatus::locked: return "locked";
    case DesktopTeamAccessStatus::adminGrantNeeded: return "adminGrantNeeded";
    case DesktopTeamAccessStatus::notSetUp: return "notSetUp";
    case DesktopTeamAccessStatus::olderAccessAvailable: return "olderAccessAvailable";
    case DesktopTeamAccessStatus::repairNeeded: return "repairNeeded";
    case DesktopTeamAccessStatus::blocked: return "blocked";
    case DesktopTeamAccessStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

std::string desktopPersonalAccessStatusName(DesktopPersonalAccessStatus status) {
  switch (status) {
    case DesktopPersonalAccessStatus::ready: return "ready";
    case DesktopPersonalAccessStatus::availableOnDevice: return "availableOnDevice";
    case DesktopPersonalAccessStatus::locked: return "locked";
    case DesktopPersonalAccessStatus::notSetUp: return "notSetUp";
    case DesktopPersonalAccessStatus::finishSetup: return "finishSetup";
    case DesktopPersonalAccessStatus::olderAccessAvailable: return "olderAccessAvailable";
    case DesktopPersonalAccessStatus::repairNeeded: return "repairNeeded";
    case DesktopPersonalAccessStatus::unavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace qv::access
