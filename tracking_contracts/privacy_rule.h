// A privacy rule: which field of an observation it tests (target), a literal
// or regular-expression pattern, and the actions it asks for when the pattern
// occurs in that field. Rules come from the user's privacy policy; a regular
// expression is compiled when the rule is built, so a rule that exists always
// has a usable pattern.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/insertion_ordered_set.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/regular_expression.h"

namespace qv::tracking {

enum class PrivacyRuleTarget { appId, appName, windowTitle, url, workspaceId, collectorKey };
template <>
struct EnumNames<PrivacyRuleTarget> {
  static constexpr std::string_view typeName = "PrivacyRuleTarget";
  static constexpr std::array<std::string_view, 6> names = {"appId",  "appName",     "windowTitle",
                                                            "url",    "workspaceId", "collectorKey"};
};

enum class PrivacyRuleAction {
  suppressAtSourceWhenPossible,
  dropBeforeJournal,
  localOnly,
  redactTitle,
  redactUrl,
  countAsBreak,
  neverShowInSuggestions,
  neverMergeIntoWork,
  forcePrivateSession,
};
template <>
struct EnumNames<PrivacyRuleAction> {
  static constexpr std::string_view typeName = "PrivacyRuleAction";
  static constexpr std::array<std::string_view, 9> names = {
      "suppressAtSourceWhenPossible", "dropBeforeJournal",      "localOnly",
      "redactTitle",                  "redactUrl",              "countAsBreak",
      "neverShowInSuggestions",       "neverMergeIntoWork",     "forcePrivateSession"};
};

// Actions in order of first insertion.
using PrivacyActionSet = InsertionOrderedSet<PrivacyRuleAction>;

// The action names in ascending plain string order, as stored documents
// write them.
Json actionNamesToJson(const PrivacyActionSet& actions);

class PrivacyPattern {
 public:
  static PrivacyPattern literal(std::string text);
  // `source` in ECMAScript syntax; InvalidRegularExpressionError when it is
  // not valid or cannot be translated.
  static PrivacyPattern regularExpression(std::string source);

  bool isRegularExpression() const { return expression_.has_value(); }
  // The literal text or the expression's source.
  const std::string& source() const { return source_; }

  // A literal occurs as a case-sensitive substring (the empty literal occurs
  // in every text); an expression matches when a search finds it anywhere.
  bool occursIn(std::string_view value) const;
  // As occursIn, telling a search that gave up at its limits apart.
  RegularExpression::SearchOutcome searchIn(std::string_view value) const;
  // True the first time a limit of this pattern (or a copy) is reported.
  bool firstLimitReport() const { return expression_ && expression_->firstLimitReport(); }

  bool operator==(const PrivacyPattern& other) const {
    return source_ == other.source_ && isRegularExpression() == other.isRegularExpression();
  }

 private:
  explicit PrivacyPattern(std::string source) : source_(std::move(source)) {}

  std::string source_;
  std::optional<RegularExpression> expression_;
};

struct PrivacyRule {
  PrivacyRuleTarget target = PrivacyRuleTarget::appId;
  PrivacyPattern pattern = PrivacyPattern::literal("");
  PrivacyActionSet actions{};

  // Whether an action hides or drops something of the observation: a rule
  // with one of them counts a search that gave up as a match.
  bool hidesOrDrops() const;

  // {"target", "patternKind" ("regexp" or "literal"), "pattern", "actions"}.
  Json toJson() const;
  // A missing or null "patternKind" is "literal", and only "regexp" compiles
  // the pattern; duplicate actions collapse.
  static PrivacyRule fromJson(const Json& json);

  bool operator==(const PrivacyRule&) const = default;
};

}  // namespace qv::tracking
