// The "Automated tracking privacy" screen: the introduction, the web-address
// card when the desktop offers web addresses, the two capture consents, and
// the profile's privacy rules as cards (switch, title, treatment, delete),
// with "Add rule" as the floating button. A tap on a card edits its rule.
// The content is drawn again whenever the controller changes; keys are
// widget names.
#pragma once

#include <gtkmm.h>

#include <memory>
#include <string>

#include "quillvane/screens/integrations/autotracking_privacy_rules_page_controller.h"
#include "quillvane/widgets/base_scaffold.h"

namespace qv::autotracking {

class AutotrackingPrivacyRulesPage : public Gtk::Box {
 public:
  static constexpr char kTitle[] = "Automated tracking privacy";

  AutotrackingPrivacyRulesPage(std::shared_ptr<AutotrackingPrivacyRulesCoordinator> coordinator,
                               AutotrackingPrivacyRulesPageController::SuggestionsProvider privacyRuleSuggestions,
                               std::shared_ptr<WindowControls> windowControls = nullptr);
  ~AutotrackingPrivacyRulesPage() override;

  AutotrackingPrivacyRulesPageController& controller() { return *controller_; }
  BaseScaffold& scaffold() { return *scaffold_; }
  Gtk::Button& addButton() { return add_button_; }
  Gtk::ScrolledWindow& scroller() { return scroller_; }
  // The widget of this screen with the name, or null.
  Gtk::Widget* find(const std::string& name);
  // The rule cards' keys, top to bottom.
  std::vector<std::string> ruleCardKeys();

 protected:
  void on_hierarchy_changed(Gtk::Widget* previousToplevel) override;

 private:
  void scheduleRebuild();
  void rebuild();
  void clearContent();
  Gtk::Widget& buildUrlCard();
  Gtk::Widget& buildConsent(const std::string& name, const std::string& title, const std::string& subtitle,
                            bool active, std::function<void(bool)> onChanged);
  Gtk::Widget& buildRuleCard(const AutotrackingPrivacyRule& rule);
  Gtk::Widget& buildEmptyTile();

  std::shared_ptr<AutotrackingPrivacyRulesPageController> controller_;
  Gtk::Button add_button_;
  Gtk::Box add_row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image add_icon_;
  Gtk::Label add_label_{"Add rule"};
  Gtk::ScrolledWindow scroller_;
  Gtk::Box content_{Gtk::ORIENTATION_VERTICAL, 8};
  std::unique_ptr<BaseScaffold> scaffold_;
  Subscription subscription_;
  sigc::connection pending_rebuild_;
  sigc::connection active_watch_;
  bool building_ = false;
  bool rebuild_pending_ = false;
};

}  // namespace qv::autotracking
