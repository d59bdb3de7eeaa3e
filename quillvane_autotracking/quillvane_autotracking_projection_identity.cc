#include "quillvane_autotracking/quillvane_autotracking_projection_identity.h"

#include "quillvane_crypto/canonical_json.h"
#include "tracking_pipeline/sha256_hex.h"

namespace qv::autotracking {

Json QuillvaneAutotrackingProjectionIdentity::identityMap(const QuillvaneAutotrackingTuning& tuning) {
  Json rulesets = Json::object();
  rulesets["committedTimeOverlayRulesetVersion"] = kCommittedTimeOverlayRulesetVersion;
  rulesets["correctionOverlayRulesetVersion"] = "correction_overlay.v1";
  rulesets["evidenceRulesetVersion"] = "source_agnostic_evidence.v1";
  rulesets["finalDraftRulesetVersion"] = "final_time_entry_draft.v1";
  rulesets["impliedUnlockRulesetVersion"] = "implied_unlock.v1";
  rulesets["fingerprintRulesetVersion"] = "fingerprint.v1";
  rulesets["normalizationRulesetVersion"] = "normalization.v2";
  rulesets["rawSpanProjectionRulesetVersion"] = "raw_span_projection.v26";
  rulesets["reviewActionableShortWorkPolicy"] = "retain_and_flag_below_useful_threshold";
  rulesets["reviewSnapshotRulesetVersion"] = kReviewSnapshotRulesetVersion;
  rulesets["sessionBoundaryOverridesRulesetVersion"] = "session_boundary_overrides.v1";
  rulesets["sessionizationRulesetVersion"] = "raw_sessionization.v6";

  Json map = Json::object();
  map["identityVersion"] = kQuillvaneProjectionIdentityVersion;
  map["projectionTuning"] = tuning.projectionIdentityFields();
  map["rulesets"] = std::move(rulesets);
  return map;
}

QuillvaneAutotrackingProjectionIdentity QuillvaneAutotrackingProjectionIdentity::forTuning(
    const QuillvaneAutotrackingTuning& tuning) {
  std::string canonical = crypto::canonicalJsonStringify(identityMap(tuning));
  std::string digest = tracking::sha256Hex(canonical);
  return {std::string(kQuillvaneProjectionIdentityVersion), std::move(canonical), std::move(digest)};
}

}  // namespace qv::autotracking
