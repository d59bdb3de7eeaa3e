#include "quillvane_autotracking/activity_curation.h"

#include "base/text/utf16_order.h"
#include "quillvane_autotracking/autotracking_errors.h"

namespace qv::autotracking {
namespace {

using Operation = QuillvaneAutotrackingActivityCurationOperation;
using Target = QuillvaneAutotrackingActivityCurationMatchTarget;

std::string_view nameOf(Operation operation) {
  switch (operation) {
    case Operation::excludeEntirely:
      return "excludeEntirely";
    case Operation::countTimeOnly:
      return "countTimeOnly";
    case Operation::countAsBreak:
      return "countAsBreak";
  }
  return "countTimeOnly";
}

std::string_view nameOf(Target target) {
  switch (target) {
    case Target::application:
      return "application";
    case Target::windowTitle:
      return "windowTitle";
    case Target::url:
      return "url";
  }
  return "application";
}

// Every curation hides what it matches, so an expression that does not
// compile fails closed: the empty literal matches every text of the target
// until the user edits the rule.
tracking::PrivacyPattern compile(const std::string& pattern, bool isRegularExpression) {
  if (!isRegularExpression) return tracking::PrivacyPattern::literal(pattern);
  try {
    return tracking::PrivacyPattern::regularExpression(pattern);
  } catch (const tracking::InvalidRegularExpressionError&) {
    return tracking::PrivacyPattern::literal("");
  }
}

const std::optional<std::string>& testedText(Target target, const tracking::PrivacyMatchSubject& subject) {
  switch (target) {
    case Target::application:
      return subject.appName ? subject.appName : subject.appId;
    case Target::windowTitle:
      return subject.windowTitle;
    case Target::url:
      return subject.url;
  }
  return subject.url;
}

}  // namespace

std::string_view wireIdOf(QuillvaneAutotrackingActivityCurationOperation operation) {
  switch (operation) {
    case Operation::excludeEntirely:
      return "exclude_entirely";
    case Operation::countTimeOnly:
      return "count_time_only";
    case Operation::countAsBreak:
      return "count_as_break";
  }
  return "count_time_only";
}

std::string_view labelOf(QuillvaneAutotrackingActivityCurationOperation operation) {
  switch (operation) {
    case Operation::excludeEntirely:
      return "Remove its time too";
    case Operation::countTimeOnly:
      return "Keep its time as work";
    case Operation::countAsBreak:
      return "Mark its time as a break";
  }
  return "Keep its time as work";
}

std::string toString(QuillvaneAutotrackingActivityCurationOperation operation) {
  return "QuillvaneAutotrackingActivityCurationOperation." + std::string(nameOf(operation));
}

QuillvaneAutotrackingActivityCurationOperation parseActivityCurationOperation(std::string_view wireId) {
  for (Operation operation : {Operation::excludeEntirely, Operation::countTimeOnly, Operation::countAsBreak}) {
    if (wireIdOf(operation) == wireId) return operation;
  }
  throw FormatError("Unsupported curation operation.");
}

std::string toString(QuillvaneAutotrackingActivityCurationMatchTarget target) {
  return "QuillvaneAutotrackingActivityCurationMatchTarget." + std::string(nameOf(target));
}

QuillvaneAutotrackingActivityCurationRule::QuillvaneAutotrackingActivityCurationRule(
    std::string id, QuillvaneAutotrackingActivityCurationMatchTarget target, std::string pattern,
    bool isRegularExpression, bool enabled, std::int64_t priority,
    QuillvaneAutotrackingActivityCurationOperation operation)
    : id_(std::move(id)),
      target_(target),
      pattern_(std::move(pattern)),
      is_regular_expression_(isRegularExpression),
      enabled_(enabled),
      priority_(priority),
      operation_(operation),
      compiled_(compile(pattern_, isRegularExpression)) {}

bool QuillvaneAutotrackingActivityCurationRule::matchesSubject(const tracking::PrivacyMatchSubject& subject) const {
  if (!enabled_ || pattern_.empty()) return false;
  const std::optional<std::string>& text = testedText(target_, subject);
  if (!text || text->empty()) return false;
  // A search that gives up counts as a match: the rule hides.
  return compiled_.searchIn(*text) != tracking::RegularExpression::SearchOutcome::noMatch;
}

const QuillvaneAutotrackingActivityCurationRule* QuillvaneAutotrackingActivityCurationSelector::select(
    const std::vector<QuillvaneAutotrackingActivityCurationRule>& rules,
    const tracking::PrivacyMatchSubject& subject) {
  const QuillvaneAutotrackingActivityCurationRule* kept = nullptr;
  for (const QuillvaneAutotrackingActivityCurationRule& rule : rules) {
    if (!rule.matchesSubject(subject)) continue;
    if (!kept || rule.priority() > kept->priority() ||
        (rule.priority() == kept->priority() && compareUtf16(rule.id(), kept->id()) >= 0)) {
      kept = &rule;
    }
  }
  return kept;
}

bool isCountTimeOnlyCuratedSpan(const tracking::RawActivitySpan& span) {
  return span.supportingEvidenceTypes.contains(std::string(kCountTimeOnlyMarker));
}

}  // namespace qv::autotracking
