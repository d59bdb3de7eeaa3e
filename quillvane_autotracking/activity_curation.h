// Activity curation: one captured activity counting differently without its
// capture being deleted (time kept as work with what it was hidden, time as
// a break, or time removed). The operation comes from the user's curation
// record or from a curation rule, a privacy rule of the profile's policy
// that carries an operation. Rules are immutable; a rule whose regular
// expression does not compile matches nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tracking_contracts/privacy_rule.h"
#include "tracking_contracts/privacy_rule_matcher.h"
#include "tracking_contracts/raw_activity_span.h"

namespace qv::autotracking {

inline constexpr std::string_view kCountTimeOnlyMarker = "quillvane.activity_curation.count_time_only";
inline constexpr std::string_view kExplicitTimeExclusionMarker = tracking::kExplicitTimeExclusionMarker;

enum class QuillvaneAutotrackingActivityCurationOperation { excludeEntirely, countTimeOnly, countAsBreak };

// "exclude_entirely", "count_time_only", "count_as_break".
std::string_view wireIdOf(QuillvaneAutotrackingActivityCurationOperation operation);
// The label shown to the user ("Remove its time too", ...).
std::string_view labelOf(QuillvaneAutotrackingActivityCurationOperation operation);
// "QuillvaneAutotrackingActivityCurationOperation.<name>".
std::string toString(QuillvaneAutotrackingActivityCurationOperation operation);
// FormatError "Unsupported curation operation." for any other text.
QuillvaneAutotrackingActivityCurationOperation parseActivityCurationOperation(std::string_view wireId);

enum class QuillvaneAutotrackingActivityCurationMatchTarget { application, windowTitle, url };

// "QuillvaneAutotrackingActivityCurationMatchTarget.<name>".
std::string toString(QuillvaneAutotrackingActivityCurationMatchTarget target);

class QuillvaneAutotrackingActivityCurationRule {
 public:
  QuillvaneAutotrackingActivityCurationRule(std::string id, QuillvaneAutotrackingActivityCurationMatchTarget target,
                                            std::string pattern, bool isRegularExpression, bool enabled,
                                            std::int64_t priority,
                                            QuillvaneAutotrackingActivityCurationOperation operation);

  const std::string& id() const { return id_; }
  QuillvaneAutotrackingActivityCurationMatchTarget target() const { return target_; }
  const std::string& pattern() const { return pattern_; }
  bool isRegularExpression() const { return is_regular_expression_; }
  bool enabled() const { return enabled_; }
  std::int64_t priority() const { return priority_; }
  QuillvaneAutotrackingActivityCurationOperation operation() const { return operation_; }

  // The application target tests the app name, else the app id. False when
  // disabled, for an empty pattern or tested text. Every curation hides, so
  // it fails closed: a search that gives up at its limits matches, and an
  // expression that does not compile matches every text of its target.
  bool matchesSubject(const tracking::PrivacyMatchSubject& subject) const;

 private:
  std::string id_;
  QuillvaneAutotrackingActivityCurationMatchTarget target_;
  std::string pattern_;
  bool is_regular_expression_;
  bool enabled_;
  std::int64_t priority_;
  QuillvaneAutotrackingActivityCurationOperation operation_;
  tracking::PrivacyPattern compiled_;
};

struct QuillvaneAutotrackingActivityCurationSelector {
  // Of the matching rules the highest priority; on equal priority the later
  // of the greater-or-equal id in plain string order. Nothing when none
  // matches.
  static const QuillvaneAutotrackingActivityCurationRule* select(
      const std::vector<QuillvaneAutotrackingActivityCurationRule>& rules, const tracking::PrivacyMatchSubject& subject);
};

// The span's time was kept as work of another activity.
bool isCountTimeOnlyCuratedSpan(const tracking::RawActivitySpan& span);

}  // namespace qv::autotracking
