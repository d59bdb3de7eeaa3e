// The "Automated tracking privacy" page apart from its widgets: the two
// capture consents and the rule list of the profile's policy as the
// coordinator publishes it, the web-address card's status with its read and
// change requests, and the rule edits. Consent and rule edits go straight to
// the coordinator; when one fails, the page logs it, tells the person and
// shows again the policy the coordinator still holds. At most one status
// read and one change request run at a time; after every wait the page
// checks it is still shown.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/screens/integrations/autotracking_privacy_rule_editor.h"
#include "quillvane/screens/integrations/autotracking_privacy_rules_coordinator.h"
#include "quillvane/utils/app_logger.h"

namespace qv::autotracking {

// The web-address card as drawn from the last status and the running requests.
struct AutotrackingOptionalUrlCard {
  bool desktopWideToggle = false;
  std::string title;
  std::string detail;
  std::string stateText;
  bool showEnableButton = false;
  std::string enableLabel;
  bool enableSensitive = false;
  bool toggleActive = false;
  bool toggleSensitive = false;
};

class AutotrackingPrivacyRulesPageController
    : public ChangeNotifier,
      public std::enable_shared_from_this<AutotrackingPrivacyRulesPageController> {
 public:
  using SuggestionsProvider = std::function<AutotrackingPrivacySuggestions()>;
  // Shows the rule dialog; completes with the rule to save or nothing.
  using EditorRunner = std::function<Task<std::optional<AutotrackingPrivacyRule>>(AutotrackingPrivacyRuleEditor::Options)>;
  using LoggerProvider = std::function<std::shared_ptr<AppLogger>()>;

  struct Hooks {
    EditorRunner showEditor;
    std::function<void(const std::string&)> showSnackBar;
  };

  static constexpr char kIntroduction[] =
      "Choose what Quillvane records or shows in review when activity matches a rule. Rules are stored only for the "
      "active local profile.";
  static constexpr char kRulesHelp[] =
      "Disabling or deleting a rule that filters accepted activity can show newly allowed retained evidence again. "
      "Saved Epoch time, titles and notes stay unchanged.";
  static constexpr char kEditFailed[] = "Privacy settings could not be saved. Try again.";

  AutotrackingPrivacyRulesPageController(std::shared_ptr<AutotrackingPrivacyRulesCoordinator> coordinator,
                                         SuggestionsProvider privacyRuleSuggestions,
                                         LoggerProvider logger = resolveLoggerOrFallback);
  ~AutotrackingPrivacyRulesPageController() override;

  // The view is up: status reads may start. `hooks` reach the view.
  void attach(Hooks hooks);
  // The view is gone: nothing shows or rebuilds any more.
  void detachView();
  // The application came back to the foreground.
  void onResumed();

  const AutotrackingPrivacyPolicy& policy() const;
  // The listed rules: none on the internal source, smallest priority first.
  std::vector<AutotrackingPrivacyRule> listedRules() const;
  static std::string ruleTitle(const AutotrackingPrivacyRule& rule);
  static std::string ruleSubtitle(const AutotrackingPrivacyRule& rule);
  // Why the rule's expression cannot be used and what the rule does until
  // it is edited; nothing for a rule whose pattern works.
  static std::optional<std::string> ruleProblem(const AutotrackingPrivacyRule& rule);

  bool urlCardShown() const;
  AutotrackingOptionalUrlCard urlCard() const;
  bool urlSupported() const;
  bool workspaceSupported() const;
  bool checkingOptionalUrl() const { return checking_; }
  bool changingOptionalUrl() const { return changing_; }

  void setCaptureWindowTitles(bool on);
  void setCaptureScreenshots(bool on);
  void setRuleEnabled(const AutotrackingPrivacyRule& rule, bool enabled);
  void deleteRule(const std::string& ruleId);
  // Adds a rule when `existing` is absent.
  void edit(std::optional<AutotrackingPrivacyRule> existing);
  void setOptionalUrl(bool on);

  // The same flows, for callers that wait for them.
  Task<void> refreshAccessibility(bool afterSetup = false);
  Task<void> runSetOptionalUrl(bool on);
  Task<void> runEdit(std::optional<AutotrackingPrivacyRule> existing);

 private:
  std::optional<std::string> currentProfileId() const;
  const AutotrackingCapabilitiesState* capabilities() const;
  void rebuild();
  // Runs a policy edit, catching its failure.
  void startEdit(Task<void> edit, std::string operation);
  static Task<void> guardEdit(std::shared_ptr<AutotrackingPrivacyRulesPageController> self, Task<void> edit,
                              std::string operation);
  void reportEditFailure(const std::string& operation, std::exception_ptr error);
  std::string urlDetail() const;

  std::shared_ptr<AutotrackingPrivacyRulesCoordinator> coordinator_;
  SuggestionsProvider suggestions_;
  LoggerProvider logger_;
  Hooks hooks_;
  bool shown_ = false;
  Subscription policy_subscription_;

  std::optional<QuillvaneAutotrackingOptionalUrlStatus> status_;
  bool supported_ = false;
  bool checking_ = false;
  bool changing_ = false;
};

}  // namespace qv::autotracking
