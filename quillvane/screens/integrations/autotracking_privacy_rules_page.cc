#include "quillvane/screens/integrations/autotracking_privacy_rules_page.h"

#include <functional>

#include "base/async/detach.h"
#include "quillvane/screens/integrations/autotracking_privacy_help_label.h"
#include "quillvane/screens/integrations/autotracking_privacy_rule_dialog.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"

namespace qv::autotracking {
namespace {

using Controller = AutotrackingPrivacyRulesPageController;

Gtk::Label& wrappedLabel(const std::string& text, const char* styleClass = nullptr) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_max_width_chars(1);
  if (styleClass != nullptr) label->get_style_context()->add_class(styleClass);
  return *label;
}

}  // namespace

AutotrackingPrivacyRulesPage::AutotrackingPrivacyRulesPage(
    std::shared_ptr<AutotrackingPrivacyRulesCoordinator> coordinator,
    Controller::SuggestionsProvider privacyRuleSuggestions, std::shared_ptr<WindowControls> windowControls)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      controller_(std::make_shared<Controller>(std::move(coordinator), std::move(privacyRuleSuggestions))) {
  set_name("autotracking-privacy-rules-page");
  add_icon_.set_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  add_row_.pack_start(add_icon_, Gtk::PACK_SHRINK);
  add_row_.pack_start(add_label_, Gtk::PACK_SHRINK);
  add_button_.add(add_row_);
  add_button_.set_name("privacy-add-rule");
  add_button_.get_accessible()->set_name("Add rule");
  add_button_.get_style_context()->add_class("qv-filled");
  add_button_.signal_clicked().connect([this] { controller_->edit(std::nullopt); });

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  content_.set_border_width(12);
  // Room below the last card for the floating button.
  content_.set_margin_bottom(64);
  scroller_.add(content_);

  BaseScaffold::Options options;
  options.bodyPadding = EdgeInsets::all(0);
  options.floatingActionButton = &add_button_;
  options.windowControls = std::move(windowControls);
  scaffold_ = std::make_unique<BaseScaffold>(kTitle, std::vector<Gtk::Widget*>{&scroller_}, std::move(options));
  scaffold_->trackScrolling(scroller_);
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);

  subscription_ = controller_->addListener([this] { scheduleRebuild(); });
  rebuild();
  show_all_children();

  Controller::Hooks hooks;
  hooks.showSnackBar = [this](const std::string& message) { showAppSnackBar(content_, message); };
  hooks.showEditor = [this](AutotrackingPrivacyRuleEditor::Options editorOptions) {
    return showAutotrackingPrivacyRuleEditor(*this, std::move(editorOptions));
  };
  controller_->attach(std::move(hooks));
}

AutotrackingPrivacyRulesPage::~AutotrackingPrivacyRulesPage() {
  controller_->detachView();
  subscription_ = Subscription();
  pending_rebuild_.disconnect();
  active_watch_.disconnect();
  clearContent();
}

void AutotrackingPrivacyRulesPage::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  active_watch_.disconnect();
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (window == nullptr) return;
  // Back in the foreground: the desktop's setting may have changed meanwhile.
  active_watch_ = window->property_is_active().signal_changed().connect([this, window] {
    if (window->is_active()) controller_->onResumed();
  });
}

void AutotrackingPrivacyRulesPage::scheduleRebuild() {
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  // After the handler that changed the state: a switch may be what is replaced.
  pending_rebuild_ = Glib::signal_idle().connect([this] {
    rebuild_pending_ = false;
    rebuild();
    return false;
  });
}

void AutotrackingPrivacyRulesPage::clearContent() {
  // The rows are managed: leaving the column destroys them.
  for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
}

Gtk::Widget* AutotrackingPrivacyRulesPage::find(const std::string& name) {
  std::function<Gtk::Widget*(Gtk::Widget&)> search = [&](Gtk::Widget& widget) -> Gtk::Widget* {
    if (widget.get_name() == name) return &widget;
    if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
      for (Gtk::Widget* child : container->get_children()) {
        if (Gtk::Widget* found = search(*child)) return found;
      }
    }
    return nullptr;
  };
  return search(*scaffold_);
}

std::vector<std::string> AutotrackingPrivacyRulesPage::ruleCardKeys() {
  std::vector<std::string> keys;
  for (Gtk::Widget* child : content_.get_children()) {
    const std::string name = child->get_name();
    if (name.rfind("autotracking-privacy-rule-", 0) == 0) keys.push_back(name);
  }
  return keys;
}

void AutotrackingPrivacyRulesPage::rebuild() {
  building_ = true;
  clearContent();
  const AutotrackingPrivacyPolicy& policy = controller_->policy();
  auto& intro = wrappedLabel(Controller::kIntroduction, "qv-body-secondary");
  intro.set_name("privacy-introduction");
  content_.pack_start(intro, Gtk::PACK_SHRINK);
  if (controller_->urlCardShown()) content_.pack_start(buildUrlCard(), Gtk::PACK_SHRINK);
  content_.pack_start(buildConsent("privacy-capture-window-titles", "Capture window titles", "",
                                   policy.captureWindowTitles,
                                   [this](bool on) { controller_->setCaptureWindowTitles(on); }),
                      Gtk::PACK_SHRINK);
  content_.pack_start(buildConsent("privacy-capture-screenshots", "Capture screenshots",
                                   "Off by default; privacy rules still apply.", policy.captureScreenshots,
                                   [this](bool on) { controller_->setCaptureScreenshots(on); }),
                      Gtk::PACK_SHRINK);
  content_.pack_start(*Gtk::make_managed<Gtk::Separator>(), Gtk::PACK_SHRINK);
  auto* heading = Gtk::make_managed<AutotrackingPrivacyHelpLabel>("Privacy rules", Controller::kRulesHelp, "qv-title");
  heading->set_name("privacy-rules-heading");
  content_.pack_start(*heading, Gtk::PACK_SHRINK);
  const auto rules = controller_->listedRules();
  if (rules.empty()) content_.pack_start(buildEmptyTile(), Gtk::PACK_SHRINK);
  for (const auto& rule : rules) content_.pack_start(buildRuleCard(rule), Gtk::PACK_SHRINK);
  content_.show_all();
  building_ = false;
}

Gtk::Widget& AutotrackingPrivacyRulesPage::buildConsent(const std::string& name, const std::string& title,
                                                        const std::string& subtitle, bool active,
                                                        std::function<void(bool)> onChanged) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  texts->pack_start(wrappedLabel(title), Gtk::PACK_SHRINK);
  if (!subtitle.empty()) texts->pack_start(wrappedLabel(subtitle, "qv-body-secondary"), Gtk::PACK_SHRINK);
  auto* control = Gtk::make_managed<Gtk::Switch>();
  control->set_name(name);
  control->set_active(active);
  control->set_valign(Gtk::ALIGN_CENTER);
  control->get_accessible()->set_name(title);
  control->property_active().signal_changed().connect([this, control, onChanged = std::move(onChanged)] {
    if (!building_) onChanged(control->get_active());
  });
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*control, Gtk::PACK_SHRINK);
  return *row;
}

Gtk::Widget& AutotrackingPrivacyRulesPage::buildUrlCard() {
  const AutotrackingOptionalUrlCard card = controller_->urlCard();
  auto* frame = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  frame->set_name("optional-url-card");
  frame->get_style_context()->add_class("qv-card");
  frame->set_margin_top(8);
  frame->set_margin_bottom(8);

  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 4);
  auto* title = Gtk::make_managed<Gtk::Label>(card.title);
  title->set_name("optional-url-title");
  title->set_xalign(0);
  title->set_ellipsize(Pango::ELLIPSIZE_END);
  auto* infoBox = Gtk::make_managed<Gtk::EventBox>();
  auto* info = Gtk::make_managed<Gtk::Image>();
  info->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
  infoBox->add(*info);
  infoBox->set_name("optional-url-detail");
  infoBox->get_accessible()->set_name("About " + card.title);
  infoBox->get_accessible()->set_description(card.detail);
  setWrappedTooltip(*infoBox, card.detail);
  titleRow->pack_start(*title, Gtk::PACK_SHRINK);
  titleRow->pack_start(*infoBox, Gtk::PACK_SHRINK);

  auto& state = wrappedLabel(card.stateText, "qv-body-secondary");
  state.set_name("optional-url-state");

  if (card.desktopWideToggle) {
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    texts->pack_start(*titleRow, Gtk::PACK_SHRINK);
    texts->pack_start(state, Gtk::PACK_SHRINK);
    auto* toggle = Gtk::make_managed<Gtk::Switch>();
    toggle->set_name("browser-accessibility-toggle");
    toggle->set_active(card.toggleActive);
    toggle->set_sensitive(card.toggleSensitive);
    toggle->set_valign(Gtk::ALIGN_CENTER);
    toggle->get_accessible()->set_name(card.title);
    toggle->property_active().signal_changed().connect([this, toggle] {
      if (!building_) controller_->setOptionalUrl(toggle->get_active());
    });
    frame->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    frame->pack_end(*toggle, Gtk::PACK_SHRINK);
    return *frame;
  }
  auto* flow = Gtk::make_managed<Gtk::FlowBox>();
  flow->set_selection_mode(Gtk::SELECTION_NONE);
  flow->set_column_spacing(8);
  flow->set_row_spacing(8);
  flow->set_hexpand(true);
  flow->add(*titleRow);
  flow->add(state);
  if (card.showEnableButton) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("insert-link-symbolic", Gtk::ICON_SIZE_BUTTON);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*Gtk::make_managed<Gtk::Label>(card.enableLabel), Gtk::PACK_SHRINK);
    button->add(*row);
    button->set_name("optional-url-enable");
    button->get_accessible()->set_name(card.enableLabel);
    button->get_style_context()->add_class("qv-filled");
    button->set_sensitive(card.enableSensitive);
    button->signal_clicked().connect([this] { controller_->setOptionalUrl(true); });
    flow->add(*button);
  }
  frame->pack_start(*flow, Gtk::PACK_EXPAND_WIDGET);
  return *frame;
}

Gtk::Widget& AutotrackingPrivacyRulesPage::buildEmptyTile() {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  row->set_name("privacy-rules-empty");
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("security-high-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  row->pack_start(*icon, Gtk::PACK_SHRINK);
  row->pack_start(wrappedLabel("No privacy rules yet"), Gtk::PACK_EXPAND_WIDGET);
  return *row;
}

Gtk::Widget& AutotrackingPrivacyRulesPage::buildRuleCard(const AutotrackingPrivacyRule& rule) {
  auto* card = Gtk::make_managed<Gtk::EventBox>();
  card->set_name("autotracking-privacy-rule-" + rule.id);
  card->get_style_context()->add_class("qv-card");
  card->set_can_focus(true);
  const std::string title = Controller::ruleTitle(rule);
  card->get_accessible()->set_name(title);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->set_border_width(8);

  auto* toggle = Gtk::make_managed<Gtk::Switch>();
  toggle->set_name("privacy-rule-enabled-" + rule.id);
  toggle->set_active(rule.enabled);
  toggle->set_valign(Gtk::ALIGN_CENTER);
  toggle->get_accessible()->set_name("Rule enabled");
  toggle->property_active().signal_changed().connect([this, toggle, rule] {
    if (!building_) controller_->setRuleEnabled(rule, toggle->get_active());
  });

  auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
  auto& titleLabel = wrappedLabel(title);
  titleLabel.set_name("privacy-rule-title-" + rule.id);
  auto& subtitle = wrappedLabel(Controller::ruleSubtitle(rule), "qv-body-secondary");
  subtitle.set_name("privacy-rule-subtitle-" + rule.id);
  texts->pack_start(titleLabel, Gtk::PACK_SHRINK);
  texts->pack_start(subtitle, Gtk::PACK_SHRINK);
  if (const std::optional<std::string> problem = Controller::ruleProblem(rule)) {
    auto& marked = wrappedLabel(*problem, "qv-error-text");
    marked.set_name("privacy-rule-problem-" + rule.id);
    texts->pack_start(marked, Gtk::PACK_SHRINK);
    card->get_accessible()->set_name(title + ". " + *problem);
  }

  auto* remove = Gtk::make_managed<Gtk::Button>();
  remove->set_name("privacy-rule-delete-" + rule.id);
  remove->set_image_from_icon_name("user-trash-symbolic", Gtk::ICON_SIZE_BUTTON);
  remove->set_relief(Gtk::RELIEF_NONE);
  remove->set_tooltip_text("Delete rule");
  remove->get_accessible()->set_name("Delete rule");
  remove->set_valign(Gtk::ALIGN_CENTER);
  const std::string id = rule.id;
  remove->signal_clicked().connect([this, id] { controller_->deleteRule(id); });

  row->pack_start(*toggle, Gtk::PACK_SHRINK);
  row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(*remove, Gtk::PACK_SHRINK);
  card->add(*row);
  card->signal_button_release_event().connect([this, rule, card](GdkEventButton* event) {
    // The switch and the delete button handle their own presses; the
    // release still reaches the card.
    const bool onCard = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(event)) == GTK_WIDGET(card->gobj());
    if (event->button != 1 || !onCard) return false;
    controller_->edit(rule);
    return true;
  });
  card->signal_key_press_event().connect([this, rule](GdkEventKey* event) {
    if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter && event->keyval != GDK_KEY_space) {
      return false;
    }
    controller_->edit(rule);
    return true;
  });
  return *card;
}

}  // namespace qv::autotracking
