#include "quillvane/screens/integrations/autotracking_privacy_rule_dialog.h"

#include <glibmm/markup.h>

#include "quillvane/theme/app_frame.h"

namespace qv::autotracking {
namespace {

constexpr int kDialogWidth = 380;
constexpr AutotrackingPrivacyMatchKind kMatchKinds[] = {AutotrackingPrivacyMatchKind::literal,
                                                        AutotrackingPrivacyMatchKind::regexp};

}  // namespace

AutotrackingPrivacyRuleDialog::AutotrackingPrivacyRuleDialog(Gtk::Window* parent,
                                                             AutotrackingPrivacyRuleEditor::Options options)
    : Gtk::Dialog("", true), editor_(std::move(options)) {
  set_name(kName);
  set_title(editor_.title());
  if (parent != nullptr) set_transient_for(*parent);
  set_default_size(kDialogWidth, 600);
  get_style_context()->add_class("qv-dialog");

  buildTargetDropdown();
  buildMatchKindDropdown();
  buildPatternField();
  buildSwitches();
  notice_.set_text(AutotrackingPrivacyRuleEditor::kHideNotice);
  notice_.set_name("privacy-hide-notice");
  notice_.set_line_wrap(true);
  notice_.set_max_width_chars(1);
  notice_.set_xalign(0);
  notice_.get_style_context()->add_class("qv-error-text");
  notice_.set_no_show_all(true);
  column_.pack_start(notice_, Gtk::PACK_SHRINK);
  column_.pack_start(picker_slot_, Gtk::PACK_SHRINK);
  buildPicker();
  save_reason_.set_name("privacy-save-reason");
  save_reason_.set_line_wrap(true);
  save_reason_.set_max_width_chars(1);
  save_reason_.set_xalign(0);
  save_reason_.get_style_context()->add_class("qv-error-text");
  save_reason_.set_no_show_all(true);
  column_.pack_start(save_reason_, Gtk::PACK_SHRINK);

  column_.set_border_width(16);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(column_);
  scroller_.set_vexpand(true);
  get_content_area()->pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);

  cancel_ = add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel_->set_name("privacy-rule-cancel");
  save_ = add_button("Save rule", Gtk::RESPONSE_ACCEPT);
  save_->set_name("privacy-rule-save");
  save_->get_style_context()->add_class("qv-filled");
  save_->get_style_context()->add_class("suggested-action");
  // The buttons keep the column's inset from the dialog's edges.
  if (Gtk::Widget* actions = save_->get_parent()) {
    actions->set_margin_start(16);
    actions->set_margin_end(16);
    actions->set_margin_bottom(16);
  }

  if (ChangeNotifier* changes = editor_.options().profileChanges) {
    profile_watch_ = changes->addListener([this] { refresh(); });
  }
  refresh();
  show_all();
  notice_.set_visible(editor_.hideTreatmentBlocked());
}

AutotrackingPrivacyRuleDialog::~AutotrackingPrivacyRuleDialog() {
  profile_watch_ = Subscription();
  finished_ = true;
}

void AutotrackingPrivacyRuleDialog::buildTargetDropdown() {
  std::vector<PrivacyDropdownItem> items;
  std::size_t active = 0;
  const auto targets = editor_.targets();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] == editor_.target()) active = i;
    items.push_back({"privacy-target-item-" + std::string(nameOf(targets[i])), std::string(labelOf(targets[i])), ""});
  }
  target_ = std::make_unique<PrivacyDropdown>("Match field", std::move(items), active, [this, targets](std::size_t i) {
    editor_.chooseTarget(targets[i]);
    target_->setActive(i);
    Glib::signal_idle().connect_once([this] { refresh(); });
  });
  target_->set_name("privacy-target-dropdown");
  column_.pack_start(*target_, Gtk::PACK_SHRINK);
}

void AutotrackingPrivacyRuleDialog::buildMatchKindDropdown() {
  std::vector<PrivacyDropdownItem> items{{"privacy-match-kind-item-literal", "Contains literal text", ""},
                                         {"privacy-match-kind-item-regexp", "Regular expression", ""}};
  const std::size_t active = editor_.matchKind() == AutotrackingPrivacyMatchKind::regexp ? 1 : 0;
  match_kind_ = std::make_unique<PrivacyDropdown>("Match kind", std::move(items), active, [this](std::size_t i) {
    editor_.chooseMatchKind(kMatchKinds[i]);
    match_kind_->setActive(i);
    Glib::signal_idle().connect_once([this] { refresh(); });
  });
  match_kind_->set_name("privacy-match-kind-dropdown");
  column_.pack_start(*match_kind_, Gtk::PACK_SHRINK);
}

void AutotrackingPrivacyRuleDialog::buildPatternField() {
  pattern_label_.set_xalign(0);
  pattern_label_.get_style_context()->add_class("qv-body-secondary");
  pattern_.set_name("privacy-pattern-field");
  pattern_.get_accessible()->set_name("Pattern");
  pattern_.set_text(editor_.pattern());
  pattern_.signal_changed().connect([this] {
    if (syncing_) return;
    editor_.setPattern(pattern_.get_text());
    refillCompletions();
    refresh();
  });
  pattern_helper_.set_xalign(0);
  pattern_helper_.set_line_wrap(true);
  pattern_helper_.set_max_width_chars(1);
  pattern_helper_.get_style_context()->add_class("qv-body-secondary");

  completion_columns_.add(completion_value_);
  completion_columns_.add(completion_markup_);
  completion_model_ = Gtk::ListStore::create(completion_columns_);
  completion_ = Gtk::EntryCompletion::create();
  completion_->set_model(completion_model_);
  completion_->set_minimum_key_length(0);
  // The model already holds what matches; the completion shows all of it.
  completion_->set_match_func([](const Glib::ustring&, const Gtk::TreeModel::const_iterator&) { return true; });
  auto* cell = Gtk::make_managed<Gtk::CellRendererText>();
  completion_->pack_start(*cell, true);
  completion_->add_attribute(cell->property_markup(), completion_markup_);
  completion_->signal_match_selected().connect(
      [this](const Gtk::TreeModel::iterator& row) {
        const Glib::ustring value = (*row)[completion_value_];
        syncing_ = true;
        pattern_.set_text(editor_.selectSuggestion(value.raw()));
        pattern_.set_position(-1);
        syncing_ = false;
        refillCompletions();
        refresh();
        return true;
      },
      false);

  pattern_box_.pack_start(pattern_label_, Gtk::PACK_SHRINK);
  pattern_box_.pack_start(pattern_, Gtk::PACK_SHRINK);
  pattern_box_.pack_start(pattern_helper_, Gtk::PACK_SHRINK);
  column_.pack_start(pattern_box_, Gtk::PACK_SHRINK);

  priority_label_.set_xalign(0);
  priority_label_.get_style_context()->add_class("qv-body-secondary");
  priority_.set_name("privacy-priority-field");
  priority_.get_accessible()->set_name("Priority");
  priority_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  priority_.set_text(editor_.priority());
  priority_.signal_changed().connect([this] {
    editor_.setPriority(priority_.get_text());
    refresh();
  });
  priority_box_.pack_start(priority_label_, Gtk::PACK_SHRINK);
  priority_box_.pack_start(priority_, Gtk::PACK_SHRINK);
  column_.pack_start(priority_box_, Gtk::PACK_SHRINK);
}

Gtk::Box& AutotrackingPrivacyRuleDialog::switchRow(Gtk::Widget& title, Gtk::Switch& control, const std::string& name) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  control.set_name(name);
  control.set_valign(Gtk::ALIGN_CENTER);
  row->pack_start(title, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(control, Gtk::PACK_SHRINK);
  column_.pack_start(*row, Gtk::PACK_SHRINK);
  return *row;
}

void AutotrackingPrivacyRuleDialog::buildSwitches() {
  enabled_label_.set_xalign(0);
  enabled_.set_active(editor_.enabled());
  enabled_.get_accessible()->set_name("Rule enabled");
  enabled_.property_active().signal_changed().connect([this] {
    editor_.setEnabled(enabled_.get_active());
    refresh();
  });
  switchRow(enabled_label_, enabled_, "privacy-enabled-switch");

  accepted_.set_active(editor_.applyToAcceptedEpochEvidence());
  accepted_.get_accessible()->set_name("Filter accepted activity");
  accepted_.property_active().signal_changed().connect([this] {
    editor_.setApplyToAcceptedEpochEvidence(accepted_.get_active());
    refresh();
  });
  switchRow(accepted_label_, accepted_, "privacy-accepted-evidence-switch");
}

void AutotrackingPrivacyRuleDialog::buildPicker() {
  if (picker_) picker_slot_.remove(*picker_);
  picker_ = std::make_unique<AutotrackingPrivacyTreatmentPicker>(
      editor_.treatment(),
      [this](AutotrackingPrivacyTreatment chosen) {
        editor_.chooseTreatment(chosen);
        // The picker that called is rebuilt once its menu is done.
        Glib::signal_idle().connect_once([this] { refresh(); });
      },
      editor_.canHideActivity());
  picker_slot_.pack_start(*picker_, Gtk::PACK_SHRINK);
  picker_slot_.show_all();
}

void AutotrackingPrivacyRuleDialog::refillCompletions() {
  completion_model_->clear();
  for (const std::string& value : editor_.suggestionsFor(pattern_.get_text().raw())) {
    auto row = *completion_model_->append();
    row[completion_value_] = value;
    row[completion_markup_] = Glib::Markup::escape_text(value) + "\n<small>Observed on the selected day</small>";
  }
}

void AutotrackingPrivacyRuleDialog::refresh() {
  if (finished_) return;
  pattern_helper_.set_text(editor_.patternHelperText());
  if (editor_.hasSuggestions()) {
    if (!pattern_.get_completion()) pattern_.set_completion(completion_);
    pattern_box_.set_name(editor_.autocompleteKey());
    pattern_.set_icon_from_icon_name("system-search-symbolic", Gtk::ENTRY_ICON_SECONDARY);
    refillCompletions();
  } else {
    if (pattern_.get_completion()) gtk_entry_set_completion(pattern_.gobj(), nullptr);
    pattern_box_.set_name("privacy-pattern-plain");
    pattern_.unset_icon(Gtk::ENTRY_ICON_SECONDARY);
  }
  notice_.set_visible(editor_.hideTreatmentBlocked());
  if (!picker_ || picker_->treatment() != editor_.treatment() ||
      (picker_->kindDropdown().items().size() == 4) != editor_.canHideActivity()) {
    buildPicker();
  }
  bool saveable = false;
  std::optional<std::string> reason;
  try {
    saveable = editor_.canSave();
    if (!saveable) reason = editor_.saveBlockedReason();
  } catch (const std::exception&) {
    // The expression engine failed in a way other than syntax: not saveable.
    saveable = false;
    reason = "The regular expression could not be checked. Try another pattern.";
  }
  if (save_ != nullptr) {
    save_->set_sensitive(saveable);
    save_->set_tooltip_text(reason.value_or(""));
  }
  // The hide notice already says why.
  const bool explain = reason && !editor_.hideTreatmentBlocked();
  save_reason_.set_text(explain ? *reason : "");
  save_reason_.set_visible(explain);
}

void AutotrackingPrivacyRuleDialog::on_response(int response) {
  if (response == Gtk::RESPONSE_ACCEPT) {
    std::optional<AutotrackingPrivacyRule> rule;
    try {
      rule = editor_.save();
    } catch (const std::exception&) {
      rule.reset();
    }
    if (rule) finish(std::move(rule));
    return;
  }
  finish(std::nullopt);
}

void AutotrackingPrivacyRuleDialog::finish(std::optional<AutotrackingPrivacyRule> rule) {
  if (finished_) return;
  finished_ = true;
  hide();
  done_.complete(std::move(rule));
}

Task<std::optional<AutotrackingPrivacyRule>> showAutotrackingPrivacyRuleEditor(
    Gtk::Widget& context, std::optional<AutotrackingPrivacyRule> existing, std::function<bool()> profileCheck,
    AutotrackingPrivacySuggestions suggestions, bool urlSupported, bool workspaceSupported,
    ChangeNotifier* profileChanges) {
  AutotrackingPrivacyRuleEditor::Options options;
  options.existing = std::move(existing);
  options.profileCurrent = std::move(profileCheck);
  options.suggestions = std::move(suggestions);
  options.urlSupported = urlSupported;
  options.workspaceSupported = workspaceSupported;
  options.profileChanges = profileChanges;
  auto shown = showAutotrackingPrivacyRuleEditor(context, std::move(options));
  std::optional<AutotrackingPrivacyRule> rule = co_await std::move(shown);
  co_return rule;
}

Task<std::optional<AutotrackingPrivacyRule>> showAutotrackingPrivacyRuleEditor(
    Gtk::Widget& context, AutotrackingPrivacyRuleEditor::Options options) {
  auto* parent = dynamic_cast<Gtk::Window*>(context.get_toplevel());
  auto dialog = std::make_unique<AutotrackingPrivacyRuleDialog>(parent, std::move(options));
  if (AppFrame* frame = AppFrame::of(context)) frame->shareThemeWith(*dialog);
  dialog->present();
  auto waiting = dialog->result();
  std::optional<AutotrackingPrivacyRule> rule = co_await std::move(waiting);
  co_return rule;
}

}  // namespace qv::autotracking
