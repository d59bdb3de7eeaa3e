// The verdicts of the data-access screen's status: what the evidence about
// one workspace's Team Access, and about Personal Access, means for the
// person. Pure and total: every evidence gives exactly one value. The
// enumerations are in the order the screen picks its presentation by.
#pragma once

#include <optional>
#include <string>

namespace qv::access {

enum class DesktopTeamAccessStatus {
  ready,
  locked,
  adminGrantNeeded,
  notSetUp,
  olderAccessAvailable,
  repairNeeded,
  blocked,
  unavailable,
};

enum class DesktopPersonalAccessStatus {
  ready,
  availableOnDevice,
  locked,
  notSetUp,
  finishSetup,
  olderAccessAvailable,
  repairNeeded,
  unavailable,
};

struct DesktopTeamAccessEvidence {
  // The server's latest TK key id of the workspace.
  std::optional<std::string> latestTeamKeyId;
  // The key id of the TK this device resolves for that latest id.
  std::optional<std::string> localTeamKeyId;
  // This device holds a TK of the workspace, but not the latest one.
  bool olderLocalTeamKey = false;
  bool memberWrapPresent = false;
  bool activeWorkspaceDekPresent = false;
};

struct DesktopPersonalAccessEvidence {
  // False when the server could not be asked.
  bool inspected = false;
  std::optional<std::string> latestUmkKeyId;
  std::optional<std::string> localUmkKeyId;
  bool olderLocalUmk = false;
  bool accessMethodPresent = false;
  bool keypairRecordCurrent = false;
};

class DesktopAccessStatusResolver {
 public:
  static DesktopTeamAccessStatus resolveTeam(const DesktopTeamAccessEvidence& evidence);
  static DesktopPersonalAccessStatus resolvePersonal(const DesktopPersonalAccessEvidence& evidence);
};

std::string desktopTeamAccessStatusName(DesktopTeamAccessStatus status);
std::string desktopPersonalAccessStatusName(DesktopPersonalAccessStatus status);

}  // namespace qv::access
