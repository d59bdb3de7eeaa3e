#include "quillvane/widgets/classification/billable_toggle.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "quillvane/theme/color_scheme.h"

namespace qv {

BillableSelection billableSelectionOf(std::optional<bool> isBillable) {
  if (!isBillable) return BillableSelection::auto_;
  return *isBillable ? BillableSelection::billable : BillableSelection::nonBillable;
}

std::optional<bool> billableValueOf(BillableSelection selection) {
  switch (selection) {
    case BillableSelection::billable:
      return true;
    case BillableSelection::nonBillable:
      return false;
    case BillableSelection::auto_:
      break;
  }
  return std::nullopt;
}

namespace {

Rgba secondaryContainerOf(const ColorScheme& scheme) {
  return scheme.secondaryContainer ? *scheme.secondaryContainer : scheme.secondary;
}

Rgba onSecondaryContainerOf(const ColorScheme& scheme) {
  return scheme.onSecondaryContainer ? *scheme.onSecondaryContainer : scheme.onSecondary;
}

void setAbsoluteFontSize(Gtk::Label& label, int pixels) {
  Pango::AttrList attributes;
  auto size = Pango::Attribute::create_attr_size_absolute(pixels * PANGO_SCALE);
  attributes.insert(size);
  label.set_attributes(attributes);
}

// A one-line label that asks for no minimum width and, given less than its
// natural width, draws its text scaled down to fit.
class FitLabel : public Gtk::Label {
 protected:
  void get_preferred_width_vfunc(int& minimum, int& natural) const override {
    Gtk::Label::get_preferred_width_vfunc(minimum, natural);
    minimum = 0;
  }

  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    Glib::RefPtr<Pango::Layout> layout = get_layout();
    int width = 0;
    int height = 0;
    layout->get_pixel_size(width, height);
    const double available = get_allocated_width();
    const double scale = width > available && width > 0 ? available / width : 1.0;
    cr->save();
    cr->translate((available - width * scale) / 2, (get_allocated_height() - height * scale) / 2);
    cr->scale(scale, scale);
    get_style_context()->render_layout(cr, 0, 0, layout);
    cr->restore();
    return true;
  }
};

// The segments' icons, drawn in the text colour: sliders for "Auto", a
// banknote for "Billable", the banknote struck through for "Non-billable".
class BillableIcon : public Gtk::DrawingArea {
 public:
  explicit BillableIcon(BillableSelection kind) : kind_(kind) {
    set_valign(Gtk::ALIGN_CENTER);
    setSize(14);
  }

  void setSize(int size) { set_size_request(size, size); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override {
    const Gdk::RGBA colour = get_style_context()->get_color(get_state_flags());
    const double s = std::min(get_allocated_width(), get_allocated_height());
    cr->translate((get_allocated_width() - s) / 2, (get_allocated_height() - s) / 2);
    cr->set_source_rgba(colour.get_red(), colour.get_green(), colour.get_blue(), colour.get_alpha());
    cr->set_line_width(std::max(1.0, s / 10));
    cr->set_line_cap(Cairo::LINE_CAP_ROUND);
    if (kind_ == BillableSelection::auto_) {
      const double rows[] = {0.25, 0.5, 0.75};
      const double knobs[] = {0.65, 0.3, 0.55};
      for (int i = 0; i < 3; ++i) {
        cr->move_to(s * 0.1, s * rows[i]);
        cr->line_to(s * 0.9, s * rows[i]);
        cr->stroke();
        cr->arc(s * knobs[i], s * rows[i], s * 0.11, 0, 2 * M_PI);
        cr->fill();
      }
      return true;
    }
    cr->rectangle(s * 0.08, s * 0.25, s * 0.84, s * 0.5);
    cr->stroke();
    cr->arc(s * 0.5, s * 0.5, s * 0.12, 0, 2 * M_PI);
    cr->fill();
    if (kind_ == BillableSelection::nonBillable) {
      cr->move_to(s * 0.1, s * 0.1);
      cr->line_to(s * 0.9, s * 0.9);
      cr->stroke();
    }
    return true;
  }

 private:
  BillableSelection kind_;
};

}  // namespace

struct BillableToggle::Segment {
  explicit Segment(BillableSelection value) : value(value), icon(value) {}

  BillableSelection value;
  Gtk::ToggleButton button;
  Gtk::Box content{Gtk::ORIENTATION_HORIZONTAL, 6};
  BillableIcon icon;
  FitLabel label;
};

BillableToggle::BillableToggle() : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0) {
  set_name("task-editor-billable-toggle");
  set_homogeneous(true);
  get_style_context()->add_class("linked");
  const std::pair<BillableSelection, const char*> kSegments[] = {
      {BillableSelection::auto_, "Auto"},
      {BillableSelection::billable, "Billable"},
      {BillableSelection::nonBillable, "Non-billable"},
  };
  std::vector<Gtk::Widget*> buttons;
  for (const auto& [value, text] : kSegments) {
    auto segment = std::make_unique<Segment>(value);
    segment->label.set_text(text);
    segment->content.set_halign(Gtk::ALIGN_CENTER);
    segment->content.pack_start(segment->icon, false, false);
    segment->content.pack_start(segment->label, true, true);
    segment->button.add(segment->content);
    segment->button.set_name(std::string("billable-segment-") + text);
    segment->button.get_style_context()->add_class("qv-billable-segment");
    const BillableSelection chosen = value;
    segment->button.signal_toggled().connect([this, chosen] { segmentToggled(chosen); });
    pack_start(segment->button, true, true);
    buttons.push_back(&segment->button);
    segments_.push_back(std::move(segment));
  }
  css_ = std::make_unique<SchemeCss>(
      buttons, [this](const ColorScheme& scheme, const std::string& cssClass) {
        const std::string side = compact_ ? "4px" : "10px";
        const std::string button = "button.qv-billable-segment." + cssClass;
        return button + " { border-color: " + scheme.outline.css() + "; border-radius: 20px; padding: 0 " + side +
               "; min-height: 36px; color: " + scheme.onSurface.css() + "; }\n" + button +
               ":not(:first-child) { border-top-left-radius: 0; border-bottom-left-radius: 0; }\n" + button +
               ":not(:last-child) { border-top-right-radius: 0; border-bottom-right-radius: 0; border-right-width: "
               "0; }\n" +
               button + ":checked { background-color: " + secondaryContainerOf(scheme).withOpacity(0.92).css() +
               "; color: " + onSecondaryContainerOf(scheme).css() + "; }\n";
      });
  applyCompact(false);
  show_all_children();
  showSelection();
}

BillableToggle::~BillableToggle() { compact_idle_.disconnect(); }

void BillableToggle::update(BillableSelection selection, OnSelected onSelected) {
  selected_ = selection;
  on_selected_ = std::move(onSelected);
  showSelection();
}

Gtk::ToggleButton& BillableToggle::segment(BillableSelection selection) {
  return segments_[static_cast<std::size_t>(selection)]->button;
}

Gtk::Label& BillableToggle::segmentLabel(BillableSelection selection) {
  return segments_[static_cast<std::size_t>(selection)]->label;
}

void BillableToggle::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  const bool compact = allocation.get_width() < kCompactBelowWidth;
  if (compact == compact_ || compact_idle_.connected()) return;
  // Restyling inside an allocation would resize during it.
  compact_idle_ = Glib::signal_idle().connect([this] {
    applyCompact(get_allocated_width() < kCompactBelowWidth);
    return false;
  });
}

void BillableToggle::on_hierarchy_changed(Gtk::Widget* previousToplevel) {
  Gtk::Box::on_hierarchy_changed(previousToplevel);
  css_->follow(*this);
}

void BillableToggle::segmentToggled(BillableSelection value) {
  if (applying_) return;
  showSelection();
  if (!on_selected_) return;
  OnSelected callback = on_selected_;
  callback(value);
}

void BillableToggle::showSelection() {
  applying_ = true;
  for (const auto& segment : segments_) segment->button.set_active(segment->value == selected_);
  applying_ = false;
}

void BillableToggle::applyCompact(bool compact) {
  compact_ = compact;
  for (const auto& segment : segments_) {
    // Compact labels are 11 px; otherwise the theme's small body text.
    setAbsoluteFontSize(segment->label, compact ? 11 : 12);
    segment->icon.setSize(compact ? 12 : 14);
    segment->content.set_spacing(compact ? 4 : 6);
  }
  css_->refresh();
}

}  // namespace qv
