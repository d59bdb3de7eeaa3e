// The undo handles of an activity curation and of a screenshot detachment:
// plain values the caller keeps (the timeline's undo entry) and hands back
// to restoreActivityCuration or restoreEvidence. Never stored.
#pragma once

#include <string>

#include "quillvane/services/autotracking/review/contribution_documents.h"

namespace qv::autotracking {

struct AutotrackingActivityCurationReceipt {
  // As curateActivity wrote it; its correction id names the engine's record too.
  AutotrackingStoredActivityCuration curation;
};

struct AutotrackingEvidenceDetachmentReceipt {
  std::string suggestionId;
  // The decision's session when the evidence was detached: a restore after
  // the session changed finds nothing to restore.
  std::string sourceSessionId;
  std::string evidenceId;
};

// "exclude-" and the correction id: the record that takes an excluded
// activity's time out of the day.
inline std::string autotrackingExclusionRecordId(const std::string& correctionId) {
  return "exclude-" + correctionId;
}

}  // namespace qv::autotracking
