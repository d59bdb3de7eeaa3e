#include "quillvane/services/autotracking/capture/privacy_operations.h"

#include <array>

#include "base/text/unicode_case.h"
#include "base/text/utf16_order.h"
#include "tracking_contracts/errors.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using tracking::ArgumentError;

constexpr std::size_t kMaxLabelLength = 48;
constexpr std::size_t kMaxExplanationLength = 160;
constexpr std::size_t kMaxSafeValueLength = 512;

bool hasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x1F || c == 0x7F) return true;
  }
  return false;
}

// ^[a-z][a-z0-9._-]{1,63}$
bool isWellFormedId(std::string_view id) {
  if (id.size() < 2 || id.size() > 64 || id[0] < 'a' || id[0] > 'z') return false;
  for (char c : id.substr(1)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool isWellFormedText(const std::string& text, std::size_t maxLength) {
  return !text.empty() && tracking::trimWhiteSpace(text) == text && utf16Length(text) <= maxLength &&
         !hasControlCharacter(text);
}

bool isSupported(AutotrackingPrivacyAction action) {
  const auto value = static_cast<int>(action);
  return value >= static_cast<int>(AutotrackingPrivacyAction::suppressAtSource) &&
         value <= static_cast<int>(AutotrackingPrivacyAction::forcePrivate);
}

void checkDescriptor(const AutotrackingPrivacyOperationDescriptor& descriptor) {
  if (!isWellFormedId(descriptor.id())) throw ArgumentError("A privacy operation identifier is malformed.");
  if (!isWellFormedText(descriptor.label(), kMaxLabelLength)) {
    throw ArgumentError("A privacy operation label is malformed.");
  }
  if (!isWellFormedText(descriptor.explanation(), kMaxExplanationLength)) {
    throw ArgumentError("A privacy operation explanation is malformed.");
  }
  if (descriptor.requiredMatchKinds().empty()) {
    throw ArgumentError("A privacy operation must declare an availability requirement.");
  }
  for (AutotrackingPrivacyAction action : descriptor.actions()) {
    if (!isSupported(action)) throw ArgumentError("A privacy operation uses an unsupported action.");
  }
}

}  // namespace

std::string_view nameOf(AutotrackingPrivacySafeMatchKind kind) {
  return kind == AutotrackingPrivacySafeMatchKind::application ? "application" : "windowTitle";
}

std::string toString(AutotrackingPrivacySafeMatchKind kind) {
  return "AutotrackingPrivacySafeMatchKind." + std::string(nameOf(kind));
}

AutotrackingPrivacyOperationDescriptor::AutotrackingPrivacyOperationDescriptor(
    std::string id, std::string label, std::string explanation,
    std::set<AutotrackingPrivacySafeMatchKind> requiredMatchKinds,
    QuillvaneAutotrackingActivityCurationOperation activityCurationOperation, std::set<AutotrackingPrivacyAction> actions)
    : id_(std::move(id)),
      label_(std::move(label)),
      explanation_(std::move(explanation)),
      required_(std::move(requiredMatchKinds)),
      actions_(std::move(actions)),
      operation_(activityCurationOperation) {}

AutotrackingPrivacyOperationSet::AutotrackingPrivacyOperationSet(
    std::vector<AutotrackingPrivacyOperationDescriptor> descriptors)
    : descriptors_(std::move(descriptors)) {
  for (std::size_t i = 0; i < descriptors_.size(); ++i) by_id_.emplace(descriptors_[i].id(), i);
}

AutotrackingPrivacyOperationSet AutotrackingPrivacyOperationSet::validated(
    std::vector<AutotrackingPrivacyOperationDescriptor> descriptors) {
  if (descriptors.size() < 2 || descriptors.size() > 4) {
    throw ArgumentError("A privacy operation set must contain 2 to 4 items.");
  }
  std::set<std::string> seen;
  for (const auto& descriptor : descriptors) {
    checkDescriptor(descriptor);
    if (!seen.insert(descriptor.id()).second) throw ArgumentError("Privacy operation identifiers must be unique.");
  }
  return AutotrackingPrivacyOperationSet(std::move(descriptors));
}

const AutotrackingPrivacyOperationSet& AutotrackingPrivacyOperationSet::production() {
  using Operation = QuillvaneAutotrackingActivityCurationOperation;
  static const AutotrackingPrivacyOperationSet set = [] {
    const std::set<AutotrackingPrivacySafeMatchKind> both{AutotrackingPrivacySafeMatchKind::application,
                                                          AutotrackingPrivacySafeMatchKind::windowTitle};
    return validated({
        {"count_time_only", "Keep its time as work", "Hide this activity and keep its duration as surrounding work.",
         both, Operation::countTimeOnly},
        {"count_as_break", "Mark its time as a break", "Hide this activity and preserve its duration as break time.",
         both, Operation::countAsBreak},
        {"exclude_entirely", "Remove its time too",
         "Hide this activity and leave its duration out of work and break totals.", both, Operation::excludeEntirely},
    });
  }();
  return set;
}

const AutotrackingPrivacyOperationDescriptor* AutotrackingPrivacyOperationSet::operator[](const std::string& id) const {
  auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &descriptors_[found->second];
}

std::string AutotrackingPrivacySafeMatch::toString() const {
  return "AutotrackingPrivacySafeMatch(" + id() + ", value: redacted)";
}

AutotrackingPrivacySafeMatchContext::AutotrackingPrivacySafeMatchContext()
    : identity_(std::make_shared<const int>(0)) {}

std::optional<std::string> AutotrackingPrivacySafeMatchContext::safeValue(std::string_view value) {
  static const std::array<std::string_view, 7> placeholders{
      "unknown", "unknown app", "unknown title", "private", "hidden", "hidden by a privacy rule", "masked"};
  const std::string_view trimmed = tracking::trimWhiteSpace(value);
  const std::size_t length = utf16Length(trimmed);
  if (length < 1 || length > kMaxSafeValueLength || hasControlCharacter(trimmed)) return std::nullopt;
  const std::string lower = toLowerUnicode(trimmed);
  for (std::string_view placeholder : placeholders) {
    if (lower == placeholder) return std::nullopt;
  }
  return std::string(trimmed);
}

AutotrackingPrivacySafeMatchContext AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(
    const QuillvaneAutotrackingReviewConstituent& evidence, bool privacyProtected, bool titleRedacted) {
  AutotrackingPrivacySafeMatchContext context;
  if (privacyProtected) return context;
  if (auto application = safeValue(evidence.displayApp)) {
    context.matches_.push_back({AutotrackingPrivacySafeMatchKind::application, *application, context.identity_});
  }
  if (!titleRedacted) {
    if (auto title = safeValue(evidence.displayTitle)) {
      context.matches_.push_back({AutotrackingPrivacySafeMatchKind::windowTitle, *title, context.identity_});
    }
  }
  return context;
}

std::vector<AutotrackingPrivacySafeMatch> AutotrackingPrivacySafeMatchContext::matchesFor(
    const AutotrackingPrivacyOperationDescriptor& descriptor) const {
  std::vector<AutotrackingPrivacySafeMatch> chosen;
  for (const auto& match : matches_) {
    if (descriptor.requiredMatchKinds().count(match.kind) > 0) chosen.push_back(match);
  }
  return chosen;
}

AutotrackingPrivacyOperationAvailability AutotrackingPrivacyOperationAvailability::resolve(
    const AutotrackingPrivacySafeMatchContext& context, const AutotrackingPrivacyOperationDescriptor& descriptor) {
  AutotrackingPrivacyOperationAvailability availability;
  availability.matches = context.matchesFor(descriptor);
  availability.isAvailable = !availability.matches.empty();
  if (availability.isAvailable) return availability;
  const auto& required = descriptor.requiredMatchKinds();
  if (required.size() == 1) {
    availability.unavailableReason = *required.begin() == AutotrackingPrivacySafeMatchKind::windowTitle
                                         ? "A safe window title is unavailable."
                                         : "A safe application name is unavailable.";
  } else {
    availability.unavailableReason = "No safe application or window title is available.";
  }
  return availability;
}

AutotrackingPrivacyRulePrefill AutotrackingPrivacyRulePrefill::from(
    const AutotrackingPrivacyOperationDescriptor& descriptor, const AutotrackingPrivacySafeMatch& match) {
  AutotrackingPrivacyRulePrefill prefill;
  prefill.target = match.kind == AutotrackingPrivacySafeMatchKind::application ? AutotrackingPrivacyTarget::appName
                                                                               : AutotrackingPrivacyTarget::windowTitle;
  prefill.pattern = match.value;
  prefill.activityCurationOperation = descriptor.activityCurationOperation();
  return prefill;
}

std::string AutotrackingPrivacyRulePrefill::toString() const {
  return "AutotrackingPrivacyRulePrefill(target: " + autotracking::toString(target) + ", pattern: redacted)";
}

}  // namespace qv::autotracking
