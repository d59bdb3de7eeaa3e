#include "quillvane/screens/integrations/autotracking_privacy_rules_page_controller.h"

#include <algorithm>
#include <cctype>

#include "base/async/detach.h"
#include "base/text/join.h"

namespace qv::autotracking {
namespace {

using Status = QuillvaneAutotrackingOptionalUrlStatus;

const AutotrackingPrivacyPolicy& defaultPolicy() {
  static const AutotrackingPrivacyPolicy policy;
  return policy;
}

}  // namespace

AutotrackingPrivacyRulesPageController::AutotrackingPrivacyRulesPageController(
    std::shared_ptr<AutotrackingPrivacyRulesCoordinator> coordinator, SuggestionsProvider privacyRuleSuggestions,
    LoggerProvider logger)
    : coordinator_(std::move(coordinator)),
      suggestions_(std::move(privacyRuleSuggestions)),
      logger_(std::move(logger)) {
  policy_subscription_ = coordinator_->privacyPolicy().addListener([this] { rebuild(); });
}

AutotrackingPrivacyRulesPageController::~AutotrackingPrivacyRulesPageController() = default;

void AutotrackingPrivacyRulesPageController::attach(Hooks hooks) {
  hooks_ = std::move(hooks);
  shown_ = true;
  detach(refreshAccessibility());
}

void AutotrackingPrivacyRulesPageController::detachView() {
  shown_ = false;
  hooks_ = {};
}

void AutotrackingPrivacyRulesPageController::onResumed() {
  if (shown_) detach(refreshAccessibility());
}

void AutotrackingPrivacyRulesPageController::rebuild() {
  if (shown_) notifyListeners();
}

const AutotrackingPrivacyPolicy& AutotrackingPrivacyRulesPageController::policy() const {
  const auto& held = coordinator_->privacyPolicy().value();
  return held ? *held : defaultPolicy();
}

std::optional<std::string> AutotrackingPrivacyRulesPageController::currentProfileId() const {
  const auto& state = coordinator_->state().value();
  return state ? state->profileId : std::nullopt;
}

const AutotrackingCapabilitiesState* AutotrackingPrivacyRulesPageController::capabilities() const {
  const auto& state = coordinator_->state().value();
  return state ? &state->capabilities : nullptr;
}

std::vector<AutotrackingPrivacyRule> AutotrackingPrivacyRulesPageController::listedRules() const {
  std::vector<AutotrackingPrivacyRule> rules;
  for (const auto& rule : policy().rules) {
    if (rule.target != AutotrackingPrivacyTarget::collectorKey) rules.push_back(rule);
  }
  std::stable_sort(rules.begin(), rules.end(),
                   [](const auto& a, const auto& b) { return a.priority < b.priority; });
  return rules;
}

std::string AutotrackingPrivacyRulesPageController::ruleTitle(const AutotrackingPrivacyRule& rule) {
  const char* how = rule.matchKind == AutotrackingPrivacyMatchKind::literal ? "contains" : "matches";
  return std::string(labelOf(rule.target)) + " " + how + " \u201C" + rule.pattern + "\u201D";
}

std::string AutotrackingPrivacyRulesPageController::ruleSubtitle(const AutotrackingPrivacyRule& rule) {
  const auto treatment = treatmentFromRule(rule);
  std::string text = treatment ? std::string(listLabelOf(*treatment)) : "Unsupported treatment";
  text += " \u00B7 priority " + std::to_string(rule.priority);
  if (rule.applyToAcceptedEpochEvidence) text += " \u00B7 Filters accepted evidence";
  return text;
}

std::optional<std::string> AutotrackingPrivacyRulesPageController::ruleProblem(const AutotrackingPrivacyRule& rule) {
  const std::optional<std::string> problem = rule.patternProblem();
  if (!problem) return std::nullopt;
  std::string text = "This regular expression cannot be used (" + *problem + "). ";
  if (!rule.hidesOrDrops()) return text + "Until you edit it, the rule matches nothing.";
  std::string field(labelOf(rule.target));
  // "Window title" reads "every window title"; "App ID" keeps its capitals.
  if (field.size() > 1 && std::islower(static_cast<unsigned char>(field[1]))) {
    field[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(field[0])));
  }
  return text + "Until you edit it, the rule applies to every " + field + ".";
}

bool AutotrackingPrivacyRulesPageController::urlSupported() const {
  const auto* caps = capabilities();
  if (caps != nullptr && caps->supportsUrlTracking) return true;
  return status_ && status_->supported;
}

bool AutotrackingPrivacyRulesPageController::workspaceSupported() const {
  const auto* caps = capabilities();
  if (caps != nullptr && caps->supportsWorkspaceTracking) return true;
  return status_ && status_->workspaceSupported;
}

bool AutotrackingPrivacyRulesPageController::urlCardShown() const {
  const auto* caps = capabilities();
  return supported_ || (caps != nullptr && caps->supportsUrlTracking);
}

std::string AutotrackingPrivacyRulesPageController::urlDetail() const {
  std::vector<std::string> paragraphs;
  if (!status_) {
    paragraphs.emplace_back(checking_ ? "Checking optional URL access\u2026"
                                      : "Optional URL access status is unknown. Reopen this page to check again.");
  } else if (!status_->supported) {
    paragraphs.emplace_back("This source does not provide optional URL observations.");
  } else if (status_->message) {
    paragraphs.push_back(*status_->message);
  } else if (!status_->verified) {
    paragraphs.emplace_back("Optional URL access could not be verified. Basic focus tracking can continue.");
  } else {
    paragraphs.emplace_back(status_->ready ? "Optional URL access is ready." : "Optional URL access is not ready.");
  }
  if (status_ && status_->accessibilityControllable) {
    paragraphs.emplace_back("Browser accessibility changes a desktop-wide setting and may affect other apps.");
  }
  if (status_ && status_->reverseInstruction) paragraphs.push_back(*status_->reverseInstruction);
  if (status_ && status_->guidance) paragraphs.push_back(*status_->guidance);
  paragraphs.emplace_back("Setup never grants capture consent or starts activity recording.");
  return qv::text::joinTexts(paragraphs, "\n\n");
}

AutotrackingOptionalUrlCard AutotrackingPrivacyRulesPageController::urlCard() const {
  AutotrackingOptionalUrlCard card;
  const bool idle = !checking_ && !changing_;
  card.desktopWideToggle = status_ && status_->accessibilityControllable;
  card.title = card.desktopWideToggle ? "Browser accessibility" : "Optional web addresses";
  card.detail = urlDetail();
  if (checking_) {
    card.stateText = "Checking\u2026";
  } else if (!status_ || !status_->verified) {
    card.stateText = "Status unknown";
  } else if (status_->supported) {
    card.stateText = status_->ready ? "Ready" : "Not ready";
  } else {
    card.stateText = "Unsupported";
  }
  if (card.desktopWideToggle) {
    card.toggleActive = status_->enabled.value_or(false);
    card.toggleSensitive = idle && status_->supported && status_->verified && status_->enabled.has_value();
  } else if (status_ && status_->setupRequired && status_->supported && status_->verified) {
    card.showEnableButton = true;
    card.enableLabel = changing_ ? "Enabling\u2026" : status_->actionLabel.value_or("Enable optional URL access");
    card.enableSensitive = idle;
  }
  return card;
}

Task<void> AutotrackingPrivacyRulesPageController::refreshAccessibility(bool afterSetup) {
  if (!shown_ || checking_ || (changing_ && !afterSetup)) co_return;
  auto self = shared_from_this();
  checking_ = true;
  rebuild();
  std::optional<Status> read;
  try {
    auto reading = coordinator_->readOptionalUrlStatus();
    read = co_await std::move(reading);
  } catch (...) {
    read.reset();
  }
  if (!shown_) {
    checking_ = false;
    co_return;
  }
  status_ = read;
  if (read) supported_ = read->supported;
  checking_ = false;
  rebuild();
}

Task<void> AutotrackingPrivacyRulesPageController::runSetOptionalUrl(bool on) {
  if (!shown_ || changing_ || checking_) co_return;
  auto self = shared_from_this();
  const bool wasDesktopWide = status_ && status_->accessibilityControllable;
  changing_ = true;
  rebuild();
  std::optional<Status> answer;
  try {
    auto request = on ? coordinator_->enableOptionalUrlTracking() : coordinator_->disableOptionalUrlTracking();
    answer = co_await std::move(request);
  } catch (...) {
    answer.reset();
  }
  auto refreshing = refreshAccessibility(true);
  co_await std::move(refreshing);
  if (!shown_) {
    changing_ = false;
    co_return;
  }
  std::optional<std::string> notice;
  if (!answer) {
    notice = "Optional URL setup could not be verified. Check status again.";
  } else if (wasDesktopWide && (!status_ || !status_->verified || status_->enabled != std::optional<bool>(on))) {
    notice = "Browser accessibility change could not be verified. Check status again.";
  } else if (answer->settingChanged) {
    notice = std::string("Accessibility was ") + (on ? "enabled" : "disabled") + " and read back.";
  }
  if (notice && hooks_.showSnackBar) hooks_.showSnackBar(*notice);
  changing_ = false;
  rebuild();
}

void AutotrackingPrivacyRulesPageController::setOptionalUrl(bool on) { detach(runSetOptionalUrl(on)); }

void AutotrackingPrivacyRulesPageController::setCaptureWindowTitles(bool on) {
  startEdit(coordinator_->updatePrivacyPolicy(policy().copyWith(std::nullopt, on)), "captureWindowTitles");
}

void AutotrackingPrivacyRulesPageController::setCaptureScreenshots(bool on) {
  startEdit(coordinator_->updatePrivacyPolicy(policy().copyWith(std::nullopt, std::nullopt, on)),
            "captureScreenshots");
}

void AutotrackingPrivacyRulesPageController::setRuleEnabled(const AutotrackingPrivacyRule& rule, bool enabled) {
  AutotrackingPrivacyRule changed = rule;
  changed.enabled = enabled;
  startEdit(coordinator_->addPrivacyRule(std::move(changed), currentProfileId()), "ruleEnabled");
}

void AutotrackingPrivacyRulesPageController::deleteRule(const std::string& ruleId) {
  startEdit(coordinator_->deletePrivacyRule(ruleId), "deleteRule");
}

void AutotrackingPrivacyRulesPageController::edit(std::optional<AutotrackingPrivacyRule> existing) {
  detach(runEdit(std::move(existing)));
}

Task<void> AutotrackingPrivacyRulesPageController::runEdit(std::optional<AutotrackingPrivacyRule> existing) {
  if (!shown_ || !hooks_.showEditor) co_return;
  auto self = shared_from_this();
  const std::optional<std::string> profile = currentProfileId();
  AutotrackingPrivacyRuleEditor::Options options;
  options.existing = std::move(existing);
  options.suggestions = suggestions_ ? suggestions_() : AutotrackingPrivacySuggestions{};
  std::weak_ptr<AutotrackingPrivacyRulesPageController> weak = self;
  options.profileCurrent = [weak, profile] {
    auto page = weak.lock();
    return page && profile && page->currentProfileId() == profile;
  };
  options.urlSupported = urlSupported();
  options.workspaceSupported = workspaceSupported();
  options.profileChanges = &coordinator_->state();
  auto showing = hooks_.showEditor(std::move(options));
  std::optional<AutotrackingPrivacyRule> rule = co_await std::move(showing);
  if (!rule || !profile || currentProfileId() != profile) co_return;
  auto saving = guardEdit(self, coordinator_->addPrivacyRule(std::move(*rule), profile), "saveRule");
  co_await std::move(saving);
}

void AutotrackingPrivacyRulesPageController::startEdit(Task<void> edit, std::string operation) {
  detach(guardEdit(shared_from_this(), std::move(edit), std::move(operation)));
}

Task<void> AutotrackingPrivacyRulesPageController::guardEdit(
    std::shared_ptr<AutotrackingPrivacyRulesPageController> self, Task<void> edit, std::string operation) {
  std::exception_ptr failure;
  try {
    co_await std::move(edit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) self->reportEditFailure(operation, failure);
}

void AutotrackingPrivacyRulesPageController::reportEditFailure(const std::string& operation,
                                                               std::exception_ptr error) {
  std::string kind = "unexpected";
  try {
    std::rethrow_exception(error);
  } catch (const std::runtime_error&) {
    kind = "state";
  } catch (...) {
  }
  try {
    logger_()->warning("Automated tracking event=privacy_rules.edit_failed operation=" + operation +
                       " failure=" + kind);
  } catch (...) {
  }
  if (!shown_) return;
  if (hooks_.showSnackBar) hooks_.showSnackBar(kEditFailed);
  // The switch that was turned shows the coordinator's policy again.
  notifyListeners();
}

}  // namespace qv::autotracking
