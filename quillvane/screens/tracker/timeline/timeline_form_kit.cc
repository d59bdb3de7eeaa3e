#include "quillvane/screens/tracker/timeline/timeline_form_kit.h"

#include <algorithm>
#include <cmath>

#include "quillvane/theme/color_scheme.h"

namespace qv {

namespace {

constexpr double kRaisedShadowOpacity = 0.12;
// The scrolled-under elevation 3 tints a surface by 8 % of the surface tint.
constexpr double kScrolledUnderTint = 0.08;
constexpr gint64 kChevronTurnMicros = 120000;
constexpr double kMinimumContrast = 4.5;

Rgba blendOver(Rgba top, double opacity, Rgba bottom) {
  auto mix = [opacity](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a * opacity + b * (1 - opacity)));
  };
  return Rgba{mix(top.red, bottom.red), mix(top.green, bottom.green), mix(top.blue, bottom.blue), 255};
}

bool reducedMotion() {
  auto settings = Gtk::Settings::get_default();
  return settings && !settings->property_gtk_enable_animations().get_value();
}

// Unchanged texts are left alone: each set is announced to assistive tools.
void setAccessible(Gtk::Widget& widget, const std::string& name, const std::string& description = "") {
  if (auto accessible = widget.get_accessible()) {
    if (accessible->get_name() != name) accessible->set_name(name);
    if (accessible->get_description() != description) accessible->set_description(description);
  }
}

}  // namespace

// --- Shell

bool timelineFormContentBelow(double upper, double pageSize, double value) {
  const double remaining = std::max(0.0, (upper - pageSize) - value);
  return remaining > 1.0;
}

TimelineFormShell::TimelineFormShell(Gtk::Widget& body, Gtk::Widget* actionShelf)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), has_shelf_(actionShelf != nullptr) {
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  scroller_.add(body);
  pack_start(scroller_, true, true);
  auto adjustment = scroller_.get_vadjustment();
  value_watch_ = adjustment->signal_value_changed().connect([this] { measure(); });
  extent_watch_ = adjustment->signal_changed().connect([this] { measure(); });
  if (actionShelf != nullptr) {
    boundary_.set_name("production-inspector-scroll-boundary");
    surface_.set_name("production-inspector-action-shelf");
    surface_.pack_start(*actionShelf, false, false);
    boundary_.pack_start(surface_, false, false);
    pack_start(boundary_, false, false);
    css_ = std::make_unique<SchemeCss>(
        std::vector<Gtk::Widget*>{&boundary_, &surface_},
        [this](const ColorScheme& scheme, const std::string& cssClass) {
          const bool raised = content_below_shown_;
          const Rgba shadow = scheme.shadow.withOpacity(kRaisedShadowOpacity);
          const Rgba shelf =
              raised ? blendOver(scheme.primary, kScrolledUnderTint, scheme.surfaceContainer) : scheme.surface;
          std::string css = "#production-inspector-scroll-boundary." + cssClass + " { border-top: 1px solid " +
                            scheme.outlineVariant.css() + "; box-shadow: " +
                            (raised ? "0 -4px 12px " + shadow.css() : std::string("none")) + "; }\n";
          css += "#production-inspector-action-shelf." + cssClass + " { background-color: " + shelf.css() + "; }\n";
          return css;
        });
  }
}

TimelineFormShell::~TimelineFormShell() {
  *alive_ = false;
  value_watch_.disconnect();
  extent_watch_.disconnect();
}

void TimelineFormShell::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  if (css_) css_->follow(*this);
}

void TimelineFormShell::measure() {
  auto adjustment = scroller_.get_vadjustment();
  content_below_measured_ =
      timelineFormContentBelow(adjustment->get_upper(), adjustment->get_page_size(), adjustment->get_value());
  if (update_pending_ || content_below_measured_ == content_below_shown_) return;
  update_pending_ = true;
  // Restyling during the scroll's own frame would lay the shelf out twice.
  add_tick_callback([this, alive = alive_](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (*alive) showMeasured();
    return false;
  });
  queue_draw();
}

void TimelineFormShell::showMeasured() {
  update_pending_ = false;
  if (!get_mapped() || content_below_measured_ == content_below_shown_) return;
  content_below_shown_ = content_below_measured_;
  if (css_) css_->refresh();
}

// --- Disclosure

TimelineFormDisclosure::TimelineFormDisclosure(Ids ids, Gtk::Widget& child, std::function<void(bool)> onExpandedChanged)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), on_expanded_changed_(std::move(onExpandedChanged)), child_(child) {
  set_name(ids.semanticsId);
  toggle_.set_name(ids.disclosureId);
  toggle_.set_relief(Gtk::RELIEF_NONE);
  toggle_.get_style_context()->add_class("qv-form-disclosure");
  toggle_.set_size_request(48, 48);
  label_.set_xalign(0);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);
  label_.get_style_context()->add_class("qv-form-disclosure-label");
  summary_.set_name(ids.summaryId);
  summary_.set_xalign(0);
  summary_.set_line_wrap(true);
  summary_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  summary_.set_ellipsize(Pango::ELLIPSIZE_END);
  summary_.get_style_context()->add_class("qv-muted");
  summary_.get_style_context()->add_class("qv-form-disclosure-summary");
  texts_.pack_start(label_, false, false);
  texts_.pack_start(summary_, false, false);
  chevron_.set_size_request(20, 20);
  chevron_.set_valign(Gtk::ALIGN_CENTER);
  chevron_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    const Gdk::RGBA colour = label_.get_style_context()->get_color(label_.get_state_flags());
    const double w = chevron_.get_allocated_width();
    const double h = chevron_.get_allocated_height();
    cr->translate(w / 2, h / 2);
    cr->rotate(turn_ * M_PI / 2);
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
    cr->set_line_width(2);
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    cr->set_line_join(Cairo::LINE_JOIN_ROUND);
    cr->move_to(-2.5, -5);
    cr->line_to(2.5, 0);
    cr->line_to(-2.5, 5);
    cr->stroke();
    return true;
  });
  row_.pack_start(texts_, true, true);
  row_.pack_start(chevron_, false, false);
  toggle_.add(row_);
  toggle_.signal_clicked().connect([this] { pressed(); });
  pack_start(toggle_, false, false);
  child_slot_.set_margin_top(4);
  child_slot_.set_margin_bottom(16);
  child_slot_.pack_start(child_, false, false);
  // The section's own parts are shown once; the slot decides whether it is open.
  child_.show_all();
  child_slot_.set_no_show_all(true);
  pack_start(child_slot_, false, false);
  // The toggle is one node: its parts are not announced on their own.
  for (Gtk::Widget* part : std::initializer_list<Gtk::Widget*>{&label_, &summary_, &chevron_}) {
    if (auto accessible = part->get_accessible()) accessible->set_role(Atk::ROLE_REDUNDANT_OBJECT);
  }
  css_ = std::make_unique<SchemeCss>(std::vector<Gtk::Widget*>{&toggle_, &label_, &summary_},
                                     [](const ColorScheme& scheme, const std::string& cssClass) {
                                       return "button.qv-form-disclosure." + cssClass +
                                              " { padding: 4px 8px; border-radius: 6px; min-height: 48px; "
                                              "outline-style: solid; outline-width: 2px; outline-offset: -2px; "
                                              "outline-color: transparent; }\n"
                                              "button.qv-form-disclosure." +
                                              cssClass + ":focus { outline-color: " + scheme.primary.css() +
                                              "; }\n"
                                              "label.qv-form-disclosure-label." +
                                              cssClass + " { color: " + scheme.primary.css() +
                                              "; font-weight: 600; }\n"
                                              "label.qv-form-disclosure-summary." +
                                              cssClass + " { font-weight: 400; }\n";
                                     });
}

TimelineFormDisclosure::~TimelineFormDisclosure() {
  *alive_ = false;
  if (tick_ != 0) remove_tick_callback(tick_);
}

void TimelineFormDisclosure::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  css_->follow(*this);
}

void TimelineFormDisclosure::update(const std::string& label, const std::string& summary, bool expanded) {
  const bool first = !updated_;
  updated_ = true;
  if (label_.get_text() != label) label_.set_text(label);
  if (summary_.get_text() != summary) summary_.set_text(summary);
  summary_.set_lines(expanded ? 2 : 4);
  const std::string tooltip = (expanded ? "Hide " : "Open ") + label + " editor";
  // A tooltip set asks the display for the pointer, so an unchanged one is kept.
  if (toggle_.get_tooltip_text() != tooltip) toggle_.set_tooltip_text(tooltip);
  setAccessible(toggle_, label + ", " + summary, tooltip);
  if (first) {
    expanded_ = expanded;
    turn_ = expanded ? 1 : 0;
  } else if (expanded != expanded_) {
    expanded_ = expanded;
    animateTo(expanded ? 1 : 0);
  }
  if (expanded) {
    child_slot_.show();
  } else {
    child_slot_.hide();
  }
}

void TimelineFormDisclosure::pressed() {
  if (on_expanded_changed_) {
    std::function<void(bool)> callback = on_expanded_changed_;
    callback(!expanded_);
  }
  // Keyboard users stay on the toggle once the section has opened or closed.
  add_tick_callback([this, alive = alive_](const Glib::RefPtr<Gdk::FrameClock>&) {
    if (*alive && get_mapped()) toggle_.grab_focus();
    return false;
  });
  queue_draw();
}

void TimelineFormDisclosure::animateTo(double target) {
  turn_target_ = target;
  if (reducedMotion() || !get_mapped()) {
    if (tick_ != 0) remove_tick_callback(tick_);
    tick_ = 0;
    turn_ = target;
    chevron_.queue_draw();
    return;
  }
  turn_from_ = turn_;
  turn_started_ = 0;
  if (tick_ != 0) return;
  tick_ = add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) {
    const gint64 now = clock->get_frame_time();
    if (turn_started_ == 0) turn_started_ = now;
    const double t = std::min(1.0, static_cast<double>(now - turn_started_) / kChevronTurnMicros);
    turn_ = turn_from_ + (turn_target_ - turn_from_) * t;
    chevron_.queue_draw();
    if (t < 1.0) return true;
    tick_ = 0;
    return false;
  });
}

// --- Section heading

TimelineFormSectionHeading::TimelineFormSectionHeading(const std::string& title,
                                                       const std::optional<std::string>& subtitle,
                                                       const std::optional<std::string>& iconName)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0) {
  set_margin_top(4);
  set_margin_bottom(8);
  if (iconName) {
    icon_.set_from_icon_name(*iconName, Gtk::ICON_SIZE_MENU);
    icon_.set_pixel_size(18);
    icon_.set_margin_end(8);
    icon_.set_valign(Gtk::ALIGN_START);
    icon_.get_style_context()->add_class("qv-icon");
    pack_start(icon_, false, false);
  }
  title_.set_text(title);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("qv-body");
  Pango::AttrList attributes;
  auto weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_SEMIBOLD);
  attributes.insert(weight);
  title_.set_attributes(attributes);
  if (auto accessible = title_.get_accessible()) accessible->set_role(Atk::ROLE_HEADING);
  texts_.pack_start(title_, false, false);
  if (subtitle) {
    subtitle_.set_text(*subtitle);
    subtitle_.set_xalign(0);
    subtitle_.set_line_wrap(true);
    subtitle_.get_style_context()->add_class("qv-muted");
    texts_.pack_start(subtitle_, false, false);
  }
  pack_start(texts_, true, true);
}

// --- Actions

std::optional<Rgba> timelinePrimaryForegroundFor(Rgba background, Rgba foreground, Rgba surface) {
  if (contrastRatio(foreground, background) >= kMinimumContrast) return std::nullopt;
  if (contrastRatio(surface, background) >= kMinimumContrast) return surface;
  const Rgba black = Rgba::fromRgb(0x000000);
  if (contrastRatio(black, background) >= kMinimumContrast) return black;
  return Rgba::fromRgb(0xFFFFFF);
}

TimelineFormActions::TimelineFormActions(Gtk::Widget& secondary, Gtk::Widget& primary, bool expandPrimary,
                                         Gtk::Widget* guarded)
    : secondary_(&secondary), primary_(&primary), expand_primary_(expandPrimary) {
  set_has_window(false);
  set_redraw_on_allocate(false);
  secondary_->set_parent(*this);
  primary_->set_parent(*this);
  css_ = std::make_unique<SchemeCss>(std::vector<Gtk::Widget*>{guarded != nullptr ? guarded : primary_},
                                     [this](const ColorScheme& scheme, const std::string& cssClass) {
                                       return guardCss(scheme, cssClass);
                                     });
}

TimelineFormActions::~TimelineFormActions() {
  if (secondary_ != nullptr) secondary_->unparent();
  if (primary_ != nullptr) primary_->unparent();
}

void TimelineFormActions::setFilledButtonTheme(TimelineFilledButtonTheme theme) {
  theme_ = theme;
  css_->refresh();
}

std::string TimelineFormActions::guardCss(const ColorScheme& scheme, const std::string& cssClass) {
  const Rgba background = theme_.background.value_or(scheme.primary);
  const Rgba foreground = theme_.foreground.value_or(scheme.onPrimary);
  override_ = timelinePrimaryForegroundFor(background, foreground, scheme.surface);
  std::string css;
  if (theme_.background || theme_.foreground) {
    css += "button." + cssClass + ":not(:disabled) { background-color: " + background.css() +
           "; color: " + foreground.css() + "; }\n";
  }
  if (override_) {
    // The disabled state keeps the theme's own foreground.
    css += "button." + cssClass + ":not(:disabled), button." + cssClass + ":not(:disabled) label, button." + cssClass +
           ":not(:disabled) image { color: " + override_->css() + "; }\n";
  }
  // A class of its own even without rules, so the provider stays attached.
  css += "button." + cssClass + " {}\n";
  return css;
}

void TimelineFormActions::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Container::on_hierarchy_changed(previousToplevel);
  css_->follow(*this);
}

Gtk::SizeRequestMode TimelineFormActions::get_request_mode_vfunc() const { return Gtk::SIZE_REQUEST_HEIGHT_FOR_WIDTH; }

void TimelineFormActions::get_preferred_width_vfunc(int& minimum, int& natural) const {
  minimum = natural = 0;
  if (secondary_ == nullptr || primary_ == nullptr) return;
  int secondaryMin = 0, secondaryNat = 0, primaryMin = 0, primaryNat = 0;
  secondary_->get_preferred_width(secondaryMin, secondaryNat);
  primary_->get_preferred_width(primaryMin, primaryNat);
  minimum = std::max(secondaryMin, primaryMin) + 2 * kSidePadding;
  natural = std::max(secondaryNat + kGap + primaryNat, kRowFromInnerWidth) + 2 * kSidePadding;
}

void TimelineFormActions::get_preferred_height_vfunc(int& minimum, int& natural) const {
  int minWidth = 0, naturalWidth = 0;
  get_preferred_width_vfunc(minWidth, naturalWidth);
  get_preferred_height_for_width_vfunc(minWidth, minimum, natural);
}

void TimelineFormActions::get_preferred_height_for_width_vfunc(int width, int& minimum, int& natural) const {
  minimum = natural = 0;
  if (secondary_ == nullptr || primary_ == nullptr) return;
  int secondaryMin = 0, secondaryNat = 0, primaryMin = 0, primaryNat = 0;
  secondary_->get_preferred_height(secondaryMin, secondaryNat);
  primary_->get_preferred_height(primaryMin, primaryNat);
  if (rowFits(width)) {
    minimum = std::max(secondaryMin, primaryMin) + 2 * kEndPadding;
    natural = std::max(secondaryNat, primaryNat) + 2 * kEndPadding;
  } else {
    minimum = secondaryMin + kGap + primaryMin + 2 * kEndPadding;
    natural = secondaryNat + kGap + primaryNat + 2 * kEndPadding;
  }
}

void TimelineFormActions::get_preferred_width_for_height_vfunc(int, int& minimum, int& natural) const {
  get_preferred_width_vfunc(minimum, natural);
}

void TimelineFormActions::on_size_allocate(Gtk::Allocation& allocation) {
  set_allocation(allocation);
  if (secondary_ == nullptr || primary_ == nullptr) return;
  const int x = allocation.get_x() + kSidePadding;
  const int y = allocation.get_y() + kEndPadding;
  const int inner = std::max(0, allocation.get_width() - 2 * kSidePadding);
  in_row_ = rowFits(allocation.get_width());
  int secondaryMin = 0, secondaryNat = 0, primaryMin = 0, primaryNat = 0;
  secondary_->get_preferred_height_for_width(inner, secondaryMin, secondaryNat);
  primary_->get_preferred_height_for_width(inner, primaryMin, primaryNat);
  if (in_row_) {
    int primaryWidthMin = 0, primaryWidthNat = 0;
    primary_->get_preferred_width(primaryWidthMin, primaryWidthNat);
    const int primaryWidth = expand_primary_ ? (inner - kGap) / 2 : std::min(primaryWidthNat, inner - kGap);
    const int secondaryWidth = std::max(0, inner - kGap - primaryWidth);
    const int height = std::max(0, allocation.get_height() - 2 * kEndPadding);
    Gtk::Allocation left(x, y, secondaryWidth, height);
    Gtk::Allocation right(x + secondaryWidth + kGap, y, primaryWidth, height);
    secondary_->size_allocate(left);
    primary_->size_allocate(right);
  } else {
    Gtk::Allocation top(x, y, inner, secondaryNat);
    Gtk::Allocation bottom(x, y + secondaryNat + kGap, inner, primaryNat);
    secondary_->size_allocate(top);
    primary_->size_allocate(bottom);
  }
}

void TimelineFormActions::forall_vfunc(gboolean, GtkCallback callback, gpointer data) {
  if (secondary_ != nullptr) callback(secondary_->gobj(), data);
  if (primary_ != nullptr) callback(primary_->gobj(), data);
}

void TimelineFormActions::on_add(Gtk::Widget*) {}

void TimelineFormActions::on_remove(Gtk::Widget* child) {
  if (child == nullptr) return;
  const bool visible = child->get_visible();
  if (child == secondary_) {
    secondary_->unparent();
    secondary_ = nullptr;
  } else if (child == primary_) {
    primary_->unparent();
    primary_ = nullptr;
  }
  if (visible) queue_resize();
}

GType TimelineFormActions::child_type_vfunc() const { return G_TYPE_NONE; }

}  // namespace qv
