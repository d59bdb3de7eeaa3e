// The resolution of competing recovery candidates of several devices, as
// the candidate resolution panel holds it: the overview it shows and the
// resolution it prepares. A panel's inputs belong to one coordinator
// object; a new coordinator means a new recovery.
#pragma once

#include <string>
#include <vector>

namespace qv::recovery {

struct PersonalRecoveryCandidateOverview {
  std::vector<std::string> candidateIds;
};

struct PersonalRecoveryPreparedCandidateResolution {
  std::vector<std::string> conflictingRecordIds;
};

class PersonalRecoveryCandidateResolutionCoordinator {
 public:
  virtual ~PersonalRecoveryCandidateResolutionCoordinator() = default;
};

}  // namespace qv::recovery
