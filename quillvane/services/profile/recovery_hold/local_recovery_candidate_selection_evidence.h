// One entry of the candidate selection evidence: a selection request as it
// was sent, its digest, the receipt digest once the server answered, and the
// hold's pair on both sides of the selection. As secret as the hold: never
// logged, sent or shown.
#pragma once

#include <optional>
#include <string>

#include "quillvane/services/profile/recovery_hold/local_recovery_pending_key_bundle.h"
#include "quillvane/services/profile/recovery_hold/local_recovery_pending_state.h"

namespace qv::recovery_hold {

inline constexpr char kCandidateSelectionEvidenceKey[] = "personal_recovery_candidate_selection_evidence_v1";

struct LocalRecoveryCandidateSelectionEvidence {
  Json selectionRequest;
  std::string selectionRequestDigest;
  std::optional<std::string> selectionReceiptDigest;
  LocalRecoveryPendingState losingPendingState;
  LocalRecoveryPendingKeyBundle losingPendingBundle;
  LocalRecoveryPendingState selectedPendingState;
  LocalRecoveryPendingKeyBundle selectedPendingBundle;

  // "prepared" until a receipt digest is set, then "selected".
  std::string state() const { return selectionReceiptDigest ? "selected" : "prepared"; }
  Json toJson() const;
};

}  // namespace qv::recovery_hold
