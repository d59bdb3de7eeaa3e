#include "quillvane/screens/tracker/timeline/privacy_operation_dialog.h"

#include <algorithm>

#include "base/async/detach.h"
#include "quillvane/theme/app_frame.h"

namespace qv {

using autotracking::AutotrackingPrivacyOperationDescriptor;
using autotracking::AutotrackingPrivacyOperationSelectionException;
using autotracking::AutotrackingPrivacySafeMatch;
using autotracking::AutotrackingPrivacySafeMatchKind;
using autotracking::QuillvaneAutotrackingActivityCurationOperation;

namespace {

constexpr char kRuleIcon[] = "view-list-symbolic";
constexpr char kApplyFailed[] = "That activity could not be changed. Refresh and try again.";
constexpr char kSelectionChanged[] = "That privacy option changed. Choose again.";
constexpr char kRuleFailed[] = "The activity rule could not be created.";

void plainLabel(Gtk::Label& label, const char* style) {
  label.set_use_markup(false);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_max_width_chars(1);
  if (style != nullptr) label.get_style_context()->add_class(style);
}

int windowWidthOf(Gtk::Window* window) {
  if (window == nullptr) return PrivacyOperationDialog::kMaximumWidth + 80;
  int width = window->get_allocated_width();
  if (width <= 1) {
    int height = 0;
    window->get_size(width, height);
  }
  return width;
}

std::string chipLabelOf(AutotrackingPrivacySafeMatchKind kind) {
  return kind == AutotrackingPrivacySafeMatchKind::application ? "Application" : "Window title";
}

}  // namespace

int PrivacyOperationDialog::widthFor(int windowWidth) {
  return std::clamp(windowWidth - 80, kMinimumWidth, kMaximumWidth);
}

PrivacyOperationDialog::PrivacyOperationDialog(Gtk::Widget& anchor, PrivacyOperationDialogInputs inputs)
    : Gtk::Dialog("", true), inputs_(std::move(inputs)) {
  set_name(kName);
  auto* window = dynamic_cast<Gtk::Window*>(anchor.get_toplevel());
  if (window != nullptr && window->get_is_toplevel()) set_transient_for(*window);
  get_style_context()->add_class("qv-dialog");
  // A dialog is a window of its own: it takes the theme of the frame it is over.
  if (AppFrame* frame = AppFrame::of(anchor)) get_style_context()->add_class(frame->activeTheme().cssClass);
  width_ = widthFor(windowWidthOf(window));
  columns_ = width_ - 2 * kPadding >= kTwoColumnWidth ? 2 : 1;
  set_size_request(width_, -1);
  set_resizable(false);
  set_title("Hide this activity");
  get_accessible()->set_name("Hide this activity");

  buildHeader();
  rebuildMatches();
  rebuildTiles();
  plainLabel(error_label_, "qv-error-text");
  error_label_.set_name("privacy-operation-error");
  error_label_.get_accessible()->set_role(Atk::ROLE_NOTIFICATION);
  error_label_.set_no_show_all(true);
  column_.pack_start(error_label_, Gtk::PACK_SHRINK);

  column_.set_border_width(kPadding);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(column_);
  get_content_area()->set_border_width(0);
  get_content_area()->pack_start(scroller_, Gtk::PACK_SHRINK);
  buildActions();

  signal_key_press_event().connect([this](GdkEventKey* event) { return trackShift(event, true); }, false);
  signal_key_release_event().connect([this](GdkEventKey* event) { return trackShift(event, false); }, false);
  std::weak_ptr<bool> alive = alive_;
  controller_watch_ = inputs_.controller->addListener([this, alive] {
    if (alive.expired()) return;
    Glib::signal_idle().connect_once([this, alive] {
      if (alive.expired() || finished_) return;
      rebuildMatches();
      rebuildTiles();
      refresh();
    });
  });
  show_all();
  refresh();
}

PrivacyOperationDialog::~PrivacyOperationDialog() {
  *alive_ = false;
  alive_.reset();
  controller_watch_ = Subscription();
  // Whoever waits learns that the dialog is gone.
  if (!closed_.isCompleted()) closed_.complete();
}

// --- Building

void PrivacyOperationDialog::buildHeader() {
  for (Gtk::Label* label : {&once_title_, &rule_title_}) plainLabel(*label, "qv-dialog-title");
  // The narrowest dialog stacks the rows that would not fit side by side.
  if (width_ - 2 * kPadding < kNarrowContentWidth) {
    rule_row_.set_orientation(Gtk::ORIENTATION_VERTICAL);
    match_chips_.set_orientation(Gtk::ORIENTATION_VERTICAL);
    rule_row_.set_spacing(4);
    rule_chip_.set_halign(Gtk::ALIGN_START);
  }
  title_.add(once_title_, "once");
  title_.add(rule_title_, "rule");
  title_.set_transition_type(Gtk::STACK_TRANSITION_TYPE_CROSSFADE);
  title_.set_transition_duration(150);
  title_.set_homogeneous(false);
  title_.set_hhomogeneous(false);
  column_.pack_start(title_, Gtk::PACK_SHRINK);

  plainLabel(scope_, "qv-muted");
  scope_.set_name("privacy-operation-scope");
  scope_.set_text(inputs_.scope);
  column_.pack_start(scope_, Gtk::PACK_SHRINK);

  plainLabel(description_, "qv-body-secondary");
  description_.set_name("privacy-operation-mode-description");
  column_.pack_start(description_, Gtk::PACK_SHRINK);

  rule_label_.set_xalign(0);
  rule_label_.get_style_context()->add_class("qv-body");
  rule_chip_icon_.set_from_icon_name(kRuleIcon, Gtk::ICON_SIZE_MENU);
  rule_chip_box_.pack_start(rule_chip_icon_, Gtk::PACK_SHRINK);
  rule_chip_box_.pack_start(rule_chip_label_, Gtk::PACK_SHRINK);
  rule_chip_.add(rule_chip_box_);
  rule_chip_.set_name("privacy-operation-rule-mode");
  rule_chip_.get_style_context()->add_class("qv-chip");
  rule_chip_.signal_toggled().connect([this] {
    if (syncing_) return;
    rule_toggle_ = rule_chip_.get_active();
    error_.reset();
    refresh();
  });
  rule_row_.pack_start(rule_label_, Gtk::PACK_SHRINK);
  rule_row_.pack_start(rule_chip_, Gtk::PACK_SHRINK);
  column_.pack_start(rule_row_, Gtk::PACK_SHRINK);

  plainLabel(match_status_, "qv-body-secondary");
  match_status_.set_name("privacy-operation-match-status");
  match_status_.set_no_show_all(true);
  matches_.pack_start(match_status_, Gtk::PACK_SHRINK);
  matches_.pack_start(match_chips_, Gtk::PACK_SHRINK);
  column_.pack_start(matches_, Gtk::PACK_SHRINK);

  tiles_.set_row_spacing(kTileSpacing);
  tiles_.set_column_spacing(kTileSpacing);
  tiles_.set_column_homogeneous(true);
  column_.pack_start(tiles_, Gtk::PACK_SHRINK);
}

void PrivacyOperationDialog::buildActions() {
  cancel_ = add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel_->set_name("privacy-operation-cancel");
  cancel_->get_style_context()->add_class("qv-text");
}

void PrivacyOperationDialog::rebuildMatches() {
  const std::shared_ptr<const void>& context = inputs_.controller->matchContext().identity();
  if (context == built_context_ && !chips_.empty()) return;
  built_context_ = context;
  for (auto& [match, chip] : chips_) match_chips_.remove(*chip);
  chips_.clear();
  for (const AutotrackingPrivacySafeMatch& match : inputs_.controller->matchContext().matches()) {
    auto* chip = Gtk::make_managed<Gtk::ToggleButton>(chipLabelOf(match.kind));
    chip->set_halign(Gtk::ALIGN_START);
    chip->set_name("privacy-match-" + match.id());
    chip->get_style_context()->add_class("qv-chip");
    // The captured value itself: never markup.
    chip->set_tooltip_text(match.value);
    chip->get_accessible()->set_name(chipLabelOf(match.kind));
    chip->signal_toggled().connect([this, chip] {
      if (syncing_) return;
      for (const auto& [candidate, button] : chips_) {
        if (button == chip) selected_match_ = candidate;
      }
      refresh();
    });
    match_chips_.pack_start(*chip, Gtk::PACK_SHRINK);
    chips_.emplace_back(match, chip);
  }
  match_chips_.show_all();
}

void PrivacyOperationDialog::rebuildTiles() {
  const AutotrackingPrivacyOperationSetRef& operations = inputs_.controller->operations();
  if (operations.get() == built_operations_.get() && !tile_widgets_.empty()) return;
  built_operations_ = operations;
  for (Tile& tile : tile_widgets_) tiles_.remove(*tile.button);
  tile_widgets_.clear();
  if (!operations) return;
  int index = 0;
  for (const AutotrackingPrivacyOperationDescriptor& operation : operations->descriptors()) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    button->set_name("privacy-operation-" + operation.id());
    button->get_style_context()->add_class("qv-outlined");
    button->get_style_context()->add_class("qv-privacy-tile");
    auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    auto* heading = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
    auto* label = Gtk::make_managed<Gtk::Label>(operation.label());
    plainLabel(*label, "qv-body");
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(kRuleIcon, Gtk::ICON_SIZE_MENU);
    icon->set_name("privacy-operation-rule-" + operation.id());
    icon->set_no_show_all(true);
    heading->pack_start(*label, Gtk::PACK_EXPAND_WIDGET);
    heading->pack_start(*icon, Gtk::PACK_SHRINK);
    auto* explanation = Gtk::make_managed<Gtk::Label>(operation.explanation());
    plainLabel(*explanation, "qv-muted");
    body->pack_start(*heading, Gtk::PACK_SHRINK);
    body->pack_start(*explanation, Gtk::PACK_SHRINK);
    button->add(*body);
    const std::string id = operation.id();
    button->signal_clicked().connect([this, id] {
      const AutotrackingPrivacyOperationSetRef& current = inputs_.controller->operations();
      if (const AutotrackingPrivacyOperationDescriptor* chosen = current ? (*current)[id] : nullptr) activate(*chosen);
    });
    tiles_.attach(*button, index % columns_, index / columns_);
    tile_widgets_.push_back({id, button, icon});
    ++index;
  }
  tiles_.show_all();
}

// --- State

std::optional<AutotrackingPrivacySafeMatch> PrivacyOperationDialog::matchToActOn() const {
  const std::vector<AutotrackingPrivacySafeMatch>& matches = inputs_.controller->matchContext().matches();
  if (selected_match_) {
    for (const AutotrackingPrivacySafeMatch& match : matches) {
      if (match.kind == selected_match_->kind) return match;
    }
  }
  if (matches.empty()) return std::nullopt;
  return matches.front();
}

void PrivacyOperationDialog::refresh() {
  syncing_ = true;
  refreshHeader();
  refreshMatches();
  refreshTiles();
  refreshError();
  if (cancel_ != nullptr) cancel_->set_sensitive(!busy_);
  syncing_ = false;
  fitHeight();
}

// The content's height at the dialog's own width, so the dialog is no
// taller than what it shows; more than that scrolls.
void PrivacyOperationDialog::fitHeight() {
  int minimum = 0;
  int natural = 0;
  column_.get_preferred_height_for_width(width_, minimum, natural);
  scroller_.set_min_content_height(std::min(natural, kMaximumContentHeight));
}

void PrivacyOperationDialog::refreshHeader() {
  const bool rule = ruleMode();
  title_.set_visible_child(rule ? "rule" : "once");
  set_title(rule ? "Create an activity rule" : "Hide this activity");
  get_accessible()->set_name(rule ? "Create an activity rule" : "Hide this activity");
  description_.set_text(rule ? "Choose what matching activity should do automatically."
                             : "Choose what happens to this activity and its time. Hold Shift to create a rule.");
  auto style = rule_label_.get_style_context();
  if (rule) {
    style->add_class("qv-primary-text");
  } else {
    style->remove_class("qv-primary-text");
  }
  rule_chip_label_.set_text(rule ? "Creating rule" : "Create rule");
  rule_chip_.set_active(rule);
  rule_chip_.set_sensitive(!busy_ && !shift_held_);
  const char* tooltip = shift_held_ ? "Release Shift to return to a one-time action"
                        : rule      ? "Turn off to apply an action once"
                                    : "Create a reusable rule without holding Shift";
  rule_chip_.set_tooltip_text(tooltip);
  rule_chip_.get_accessible()->set_name(rule ? "Creating rule" : "Create rule");
  rule_chip_.get_accessible()->set_description(tooltip);
}

void PrivacyOperationDialog::refreshMatches() {
  const bool none = inputs_.controller->matchContext().matches().empty();
  match_status_.set_visible(none);
  match_chips_.set_visible(!none);
  if (none) {
    match_status_.set_text(ruleMode()
                               ? "No safe application or window title is available, so a rule cannot be created."
                               : "No safe application or window title is available. One-time options still work.");
  }
  const std::optional<AutotrackingPrivacySafeMatch> acting = matchToActOn();
  for (auto& [match, chip] : chips_) {
    chip->set_active(acting && acting->kind == match.kind);
    chip->set_sensitive(!busy_);
  }
}

void PrivacyOperationDialog::refreshTiles() {
  const bool rule = ruleMode();
  const std::optional<AutotrackingPrivacySafeMatch> acting = matchToActOn();
  const AutotrackingPrivacyOperationSetRef& operations = inputs_.controller->operations();
  for (Tile& tile : tile_widgets_) {
    const AutotrackingPrivacyOperationDescriptor* operation = operations ? (*operations)[tile.id] : nullptr;
    if (operation == nullptr) continue;
    const bool enabled =
        !busy_ && (!rule || (acting && inputs_.controller->offersKind(*operation, acting->kind)));
    tile.button->set_sensitive(enabled);
    tile.ruleIcon->set_visible(rule);
    auto style = tile.button->get_style_context();
    if (rule) {
      style->add_class("qv-rule-mode");
    } else {
      style->remove_class("qv-rule-mode");
    }
    auto accessible = tile.button->get_accessible();
    accessible->set_name(rule ? "Create rule: " + operation->label() : operation->label());
    accessible->set_description(operation->explanation() + (rule ? " Creates a reusable rule for the selected match."
                                                                 : " Applies once to this activity."));
  }
}

void PrivacyOperationDialog::refreshError() {
  error_label_.set_visible(error_.has_value());
  error_label_.set_text(error_.value_or(""));
}

bool PrivacyOperationDialog::trackShift(GdkEventKey* event, bool down) {
  if (event->keyval != GDK_KEY_Shift_L && event->keyval != GDK_KEY_Shift_R) return false;
  if (down) {
    shift_keys_down_.insert(event->keyval);
  } else {
    shift_keys_down_.erase(event->keyval);
  }
  const bool held = down || !shift_keys_down_.empty();
  if (held != shift_held_ && !finished_) {
    shift_held_ = held;
    refresh();
  }
  return false;
}

// --- Activation

void PrivacyOperationDialog::activate(const AutotrackingPrivacyOperationDescriptor& operation) {
  if (busy_ || finished_) return;
  if (!ruleMode()) {
    busy_ = true;
    error_.reset();
    refresh();
    detach(runOnce(this, alive_, operation.activityCurationOperation()));
    return;
  }
  const autotracking::AutotrackingPrivacyOperationAvailability availability =
      inputs_.controller->availabilityFor(operation);
  const std::optional<AutotrackingPrivacySafeMatch> acting = matchToActOn();
  std::optional<AutotrackingPrivacySafeMatch> chosen;
  for (const AutotrackingPrivacySafeMatch& match : availability.matches) {
    if (acting && match.kind == acting->kind) {
      chosen = match;
      break;
    }
  }
  if (!availability.isAvailable || !chosen) {
    error_ = availability.unavailableReason;
    refresh();
    return;
  }
  busy_ = true;
  error_.reset();
  refresh();
  try {
    AutotrackingPrivacyOperationIntent intent = inputs_.controller->dispatch(*chosen, operation);
    detach(runRule(this, alive_, std::move(intent)));
  } catch (const AutotrackingPrivacyOperationSelectionException&) {
    fail(kSelectionChanged);
  }
}

Task<void> PrivacyOperationDialog::runOnce(PrivacyOperationDialog* self, std::shared_ptr<bool> alive,
                                           QuillvaneAutotrackingActivityCurationOperation operation) {
  std::weak_ptr<bool> watch = alive;
  alive.reset();
  std::optional<std::string> failure;
  try {
    if (!self->inputs_.onApply) throw std::runtime_error("no apply");
    Task<void> applying = self->inputs_.onApply(operation);
    co_await std::move(applying);
  } catch (const AutotrackingPrivacyOperationApplyException& refused) {
    failure = refused.message();
  } catch (...) {
    failure = kApplyFailed;
  }
  if (watch.expired()) co_return;
  if (failure) {
    self->fail(*failure);
    co_return;
  }
  if (self->get_visible()) self->closeDialog();
}

Task<void> PrivacyOperationDialog::runRule(PrivacyOperationDialog* self, std::shared_ptr<bool> alive,
                                           AutotrackingPrivacyOperationIntent intent) {
  std::weak_ptr<bool> watch = alive;
  alive.reset();
  std::optional<std::string> failure;
  try {
    if (!self->inputs_.onCreateRule) throw std::runtime_error("no rule");
    Task<void> creating = self->inputs_.onCreateRule(std::move(intent));
    co_await std::move(creating);
  } catch (const AutotrackingPrivacyOperationSelectionException&) {
    failure = kSelectionChanged;
  } catch (...) {
    failure = kRuleFailed;
  }
  if (watch.expired()) co_return;
  if (failure) {
    self->fail(*failure);
    co_return;
  }
  if (self->get_visible()) self->closeDialog();
}

void PrivacyOperationDialog::fail(std::string message) {
  busy_ = false;
  error_ = std::move(message);
  refresh();
}

void PrivacyOperationDialog::on_response(int) { closeDialog(); }

void PrivacyOperationDialog::closeDialog() {
  if (finished_) return;
  finished_ = true;
  if (inputs_.closeScope) inputs_.closeScope();
  hide();
  closed_.complete();
}

}  // namespace qv
