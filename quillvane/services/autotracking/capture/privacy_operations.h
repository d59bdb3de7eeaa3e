// The privacy operations the timeline inspector offers on one selected piece
// of evidence: a fixed, validated catalogue of "hide this activity and count
// its time so" operations, the safe values a rule may be built from, and
// whether each operation is offered. Safe values stay out of every text form
// meant for logs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillvane/services/autotracking/capture/privacy_policy.h"
#include "quillvane_autotracking/activity_curation.h"
#include "quillvane_autotracking/quillvane_autotracking_review_draft.h"

namespace qv::autotracking {

enum class AutotrackingPrivacySafeMatchKind { application, windowTitle };

// "AutotrackingPrivacySafeMatchKind.application".
std::string toString(AutotrackingPrivacySafeMatchKind kind);
std::string_view nameOf(AutotrackingPrivacySafeMatchKind kind);

class AutotrackingPrivacyOperationDescriptor {
 public:
  AutotrackingPrivacyOperationDescriptor(std::string id, std::string label, std::string explanation,
                                         std::set<AutotrackingPrivacySafeMatchKind> requiredMatchKinds,
                                         QuillvaneAutotrackingActivityCurationOperation activityCurationOperation,
                                         std::set<AutotrackingPrivacyAction> actions = {});

  const std::string& id() const { return id_; }
  const std::string& label() const { return label_; }
  const std::string& explanation() const { return explanation_; }
  const std::set<AutotrackingPrivacySafeMatchKind>& requiredMatchKinds() const { return required_; }
  const std::set<AutotrackingPrivacyAction>& actions() const { return actions_; }
  QuillvaneAutotrackingActivityCurationOperation activityCurationOperation() const { return operation_; }

 private:
  std::string id_;
  std::string label_;
  std::string explanation_;
  std::set<AutotrackingPrivacySafeMatchKind> required_;
  std::set<AutotrackingPrivacyAction> actions_;
  QuillvaneAutotrackingActivityCurationOperation operation_;
};

// 2 to 4 well-formed descriptors with distinct ids, in catalogue order.
class AutotrackingPrivacyOperationSet {
 public:
  // tracking::ArgumentError with the first rule the list breaks.
  static AutotrackingPrivacyOperationSet validated(std::vector<AutotrackingPrivacyOperationDescriptor> descriptors);
  // Keep time as work, mark it as a break, remove it too.
  static const AutotrackingPrivacyOperationSet& production();

  const std::vector<AutotrackingPrivacyOperationDescriptor>& descriptors() const { return descriptors_; }
  const AutotrackingPrivacyOperationDescriptor* operator[](const std::string& id) const;

 private:
  explicit AutotrackingPrivacyOperationSet(std::vector<AutotrackingPrivacyOperationDescriptor> descriptors);

  std::vector<AutotrackingPrivacyOperationDescriptor> descriptors_;
  std::map<std::string, std::size_t> by_id_;
};

// A value of the selection that is safe to show and to store as a pattern.
// `context` tells which selection it came from.
struct AutotrackingPrivacySafeMatch {
  AutotrackingPrivacySafeMatchKind kind = AutotrackingPrivacySafeMatchKind::application;
  std::string value;
  std::shared_ptr<const void> context;

  std::string id() const { return std::string(nameOf(kind)); }
  // "AutotrackingPrivacySafeMatch(<id>, value: redacted)".
  std::string toString() const;
};

class AutotrackingPrivacySafeMatchContext {
 public:
  // No matches when a rule or an earlier treatment already protects the
  // evidence; no window title when the title is hidden or redacted.
  static AutotrackingPrivacySafeMatchContext fromSelectedEvidence(const QuillvaneAutotrackingReviewConstituent& evidence,
                                                                 bool privacyProtected, bool titleRedacted);

  // Application first, then window title.
  const std::vector<AutotrackingPrivacySafeMatch>& matches() const { return matches_; }
  const std::shared_ptr<const void>& identity() const { return identity_; }
  bool owns(const AutotrackingPrivacySafeMatch& match) const { return match.context == identity_; }
  // The matches of the kinds `descriptor` requires, in context order.
  std::vector<AutotrackingPrivacySafeMatch> matchesFor(const AutotrackingPrivacyOperationDescriptor& descriptor) const;

  // The trimmed value when it is safe, else nothing.
  static std::optional<std::string> safeValue(std::string_view value);

 private:
  AutotrackingPrivacySafeMatchContext();

  std::shared_ptr<const void> identity_;
  std::vector<AutotrackingPrivacySafeMatch> matches_;
};

struct AutotrackingPrivacyOperationAvailability {
  bool isAvailable = false;
  std::vector<AutotrackingPrivacySafeMatch> matches;
  std::optional<std::string> unavailableReason;

  static AutotrackingPrivacyOperationAvailability resolve(const AutotrackingPrivacySafeMatchContext& context,
                                                          const AutotrackingPrivacyOperationDescriptor& descriptor);
};

class AutotrackingPrivacyOperationSelectionException : public std::runtime_error {
 public:
  AutotrackingPrivacyOperationSelectionException()
      : std::runtime_error("The privacy operation selection is no longer available.") {}
};

// The values a new rule starts from when built from a selection: a literal,
// enabled rule of priority 100 with the operation's curation.
struct AutotrackingPrivacyRulePrefill {
  AutotrackingPrivacyTarget target = AutotrackingPrivacyTarget::appName;
  std::string pattern;
  AutotrackingPrivacyMatchKind matchKind = AutotrackingPrivacyMatchKind::literal;
  bool enabled = true;
  std::int64_t priority = 100;
  QuillvaneAutotrackingActivityCurationOperation activityCurationOperation =
      QuillvaneAutotrackingActivityCurationOperation::countTimeOnly;

  static AutotrackingPrivacyRulePrefill from(const AutotrackingPrivacyOperationDescriptor& descriptor,
                                             const AutotrackingPrivacySafeMatch& match);
  // "AutotrackingPrivacyRulePrefill(target: <target>, pattern: redacted)".
  std::string toString() const;
};

}  // namespace qv::autotracking
