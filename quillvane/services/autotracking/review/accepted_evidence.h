// Accepted-Epoch evidence as it may leave the review: the stored
// constituents with the privacy rules that apply to accepted evidence laid
// over them again at every read, so a rule added after an acceptance still
// drops, masks or protects what it matches; and the AI-note activity source
// over it. The functions are pure; the service reads the store and the
// current policy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillvane/services/ai/ai_note_epoch_activity_source.h"
#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "tracking_contracts/privacy_rule.h"
#include "tracking_contracts/privacy_rule_matcher.h"

namespace qv::autotracking {

class AutotrackingReviewService;

inline constexpr const char* kPrivateActivityTitle = "Private activity";

struct AcceptedActivityEvidenceTreatment {
  bool excluded = false;
  bool titleHidden = false;
  bool hideRepresentativeFrame = false;
  bool privacyProtected = false;

  // Any selected curation, or an action that drops the activity, excludes
  // it; any action at all protects it and hides its frame.
  static AcceptedActivityEvidenceTreatment evaluate(
      const tracking::PrivacyActionSet& actions,
      const std::optional<QuillvaneAutotrackingActivityCurationOperation>& curation);
};

// The application name and window title a rule may test; placeholders
// ("Unknown app", "Captured work", "Review work in ...") and hidden titles
// are left out.
tracking::PrivacyMatchSubject autotrackingAcceptedSubject(const AutotrackingReviewConstituent& constituent);

// The rule's effective pattern (AutotrackingPrivacyRule::effectivePattern);
// none for an empty one.
std::optional<tracking::PrivacyPattern> autotrackingAcceptedPattern(const AutotrackingPrivacyRule& rule);

// Rules of the policy that apply to accepted evidence, in policy order.
std::vector<AutotrackingPrivacyRule> autotrackingAcceptedEvidenceRules(const AutotrackingPrivacyPolicy* policy);

// None when the rules exclude the constituent; else the constituent as it
// may be shown.
std::optional<AutotrackingReviewConstituent> autotrackingEffectiveAcceptedConstituent(
    const AutotrackingReviewConstituent& constituent, const std::vector<AutotrackingPrivacyRule>& rules);

// The AI-note card's view of an accepted Epoch's activity.
class AutotrackingAcceptedEpochActivitySource final : public ai::AiNoteEpochActivitySource,
                                                      public ai::AiNoteEpochActivityRevisionSource,
                                                      public ai::AiNoteEpochActivityContextChangeSource {
 public:
  explicit AutotrackingAcceptedEpochActivitySource(std::shared_ptr<AutotrackingReviewService> service)
      : service_(std::move(service)) {}

  // AiNoteEpochNoteGenerationException (profileChanged) for another
  // profile, without touching the service.
  Task<std::vector<ai::AiNoteEpochActivity>> readAcceptedActivity(std::string epochId, std::string profileId) override;
  // Moves whenever an accepted Epoch's activity may have changed.
  ValueNotifier<std::int64_t>& contextRevision() override;
  // The review state's notifier: silent while a coherent operation runs.
  ChangeNotifier& contextChanges() override;

 private:
  std::shared_ptr<AutotrackingReviewService> service_;
};

}  // namespace qv::autotracking
