#include "quillvane/screens/tracker/tracker_onboarding_overlay.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

void roundedRect(const Cairo::RefPtr<Cairo::Context>& cr, double x, double y, double width, double height,
                 double radius) {
  const double r = std::min({radius, width / 2, height / 2});
  cr->begin_new_sub_path();
  cr->arc(x + width - r, y + r, r, -M_PI / 2, 0);
  cr->arc(x + width - r, y + height - r, r, 0, M_PI / 2);
  cr->arc(x + r, y + height - r, r, M_PI / 2, M_PI);
  cr->arc(x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cr->close_path();
}

void named(Gtk::Widget& widget, const std::string& name, const std::string& accessible) {
  widget.set_name(name);
  if (auto object = widget.get_accessible()) object->set_name(accessible);
}

}  // namespace

void DimmerPainter::paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) const {
  if (!rect_) {
    if (!dim_) return;
    cr->set_source_rgba(0, 0, 0, kDimOpacity);
    cr->rectangle(0, 0, width, height);
    cr->fill();
    return;
  }
  const double x = rect_->x - kCutOutMargin;
  const double y = rect_->y - kCutOutMargin;
  const double w = rect_->width + 2 * kCutOutMargin;
  const double h = rect_->height + 2 * kCutOutMargin;
  if (dim_) {
    cr->save();
    cr->set_fill_rule(Cairo::FILL_RULE_EVEN_ODD);
    cr->rectangle(0, 0, width, height);
    roundedRect(cr, x, y, w, h, kCutOutMargin);
    cr->set_source_rgba(0, 0, 0, kDimOpacity);
    cr->fill();
    cr->restore();
  }
  roundedRect(cr, x, y, w, h, kCutOutMargin);
  cr->set_source_rgba(1, 1, 1, 0.9);
  cr->set_line_width(2);
  cr->stroke();
}

TrackerOnboardingOverlay::TrackerOnboardingOverlay(Inputs inputs) : inputs_(std::move(inputs)) {
  named(dim_, "tracker-onboarding-dimmer", "Onboarding backdrop");
  dim_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::SCROLL_MASK | Gdk::SMOOTH_SCROLL_MASK |
                  Gdk::POINTER_MOTION_MASK);
  // The page below is not to be used while a step shows.
  dim_.signal_button_press_event().connect([](GdkEventButton*) { return true; });
  dim_.signal_button_release_event().connect([](GdkEventButton*) { return true; });
  dim_.signal_scroll_event().connect([](GdkEventScroll*) { return true; });
  dim_.signal_draw().connect(sigc::mem_fun(*this, &TrackerOnboardingOverlay::onDraw));
  dim_.signal_realize().connect([this] { applyPointerPassThrough(); }, true);

  title_.set_xalign(0);
  title_.set_line_wrap(true);
  title_.get_style_context()->add_class("qv-title");
  named(title_, "tracker-onboarding-title", "");
  if (auto object = title_.get_accessible()) object->set_role(Atk::ROLE_HEADING);
  hint_.set_xalign(0);
  hint_.set_line_wrap(true);
  hint_.get_style_context()->add_class("qv-error-text");
  hint_.set_name("tracker-onboarding-hint");
  hint_.set_no_show_all(true);

  skip_.get_style_context()->add_class("qv-text");
  back_.get_style_context()->add_class("qv-text");
  next_.get_style_context()->add_class("qv-filled");
  skip_.set_name("tracker-onboarding-skip");
  back_.set_name("tracker-onboarding-back");
  next_.set_name("tracker-onboarding-next");
  skip_.signal_clicked().connect([this] {
    if (inputs_.onSkip) inputs_.onSkip();
  });
  back_.signal_clicked().connect([this] {
    if (inputs_.onBack) inputs_.onBack();
  });
  next_.signal_clicked().connect([this] {
    if (inputs_.onNext) inputs_.onNext();
  });
  for (Gtk::Button* button : {&skip_, &back_, &next_}) buttons_.append(*button);
  back_.set_no_show_all(true);
  buttons_.set_margin_top(12);

  content_.pack_start(title_, false, false);
  content_.pack_start(lines_box_, false, false);
  content_.pack_start(hint_, false, false);
  content_.pack_start(buttons_, false, false);
  content_.set_margin_top(16);
  content_.set_margin_bottom(16);
  content_.set_margin_start(20);
  content_.set_margin_end(20);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(content_);
  card_frame_.pack_start(scroller_, true, true);
  card_frame_.get_style_context()->add_class("qv-dialog");
  named(card_frame_, "tracker-onboarding-card", "Onboarding");
  card_frame_.set_halign(Gtk::ALIGN_CENTER);
  card_frame_.set_valign(Gtk::ALIGN_END);
  card_frame_.set_margin_bottom(kCardMargin);
  card_frame_.set_margin_top(kCardMargin);

  controller_subscription_ = inputs_.controller->addListener([this] { rebuild(); });
}

TrackerOnboardingOverlay::~TrackerOnboardingOverlay() {
  *alive_ = false;
  host_size_.disconnect();
  if (frame_clock_ != nullptr && after_paint_ != 0) g_signal_handler_disconnect(frame_clock_, after_paint_);
}

void TrackerOnboardingOverlay::attachTo(Gtk::Overlay& host) {
  host_ = &host;
  host.add_overlay(dim_);
  host.add_overlay(card_frame_);
  host_size_ = host.signal_size_allocate().connect([this](Gtk::Allocation&) {
    Glib::signal_idle().connect_once([this, alive = alive_] {
      if (*alive) fitCard();
    });
  });
  card_frame_.show_all();
  // Only a run shows the layers; showing the page's widgets leaves them be.
  card_frame_.set_no_show_all(true);
  dim_.set_no_show_all(true);
  rebuild();
}

bool TrackerOnboardingOverlay::dims() const {
  return inputs_.controller->showsOverlay() && !inputs_.controller->allowsBackgroundInteraction();
}

// The overlay's pass-through only reaches its own child window; the dim
// layer's input window above it would still take every click, so at the
// delimiter step that window's input shape is emptied too.
void TrackerOnboardingOverlay::applyPointerPassThrough() {
  const bool through = inputs_.controller->allowsBackgroundInteraction();
  if (host_ != nullptr) host_->set_overlay_pass_through(dim_, through);
  GdkWindow* window = dim_.get_realized() ? gtk_widget_get_window(GTK_WIDGET(dim_.gobj())) : nullptr;
  if (window == nullptr) return;
  if (through) {
    cairo_region_t* nothing = cairo_region_create();
    gdk_window_input_shape_combine_region(window, nothing, 0, 0);
    cairo_region_destroy(nothing);
  } else {
    gdk_window_input_shape_combine_region(window, nullptr, 0, 0);
  }
}

void TrackerOnboardingOverlay::rebuild() {
  const TrackerOnboardingController& controller = *inputs_.controller;
  const bool shows = controller.showsOverlay();
  dim_.set_visible(shows);
  card_frame_.set_visible(shows);
  applyPointerPassThrough();
  resolved_.reset();
  repaintIfChanged();
  if (!shows) return;

  const TrackerOnboardingStepContent content = controller.content();
  title_.set_text(content.title);
  if (auto object = title_.get_accessible()) object->set_name(content.title);
  for (auto& line : lines_) lines_box_.remove(*line);
  lines_.clear();
  for (const std::string& text : content.lines) {
    auto line = std::make_unique<Gtk::Label>(text);
    line->set_xalign(0);
    line->set_line_wrap(true);
    line->get_style_context()->add_class("qv-body");
    lines_box_.pack_start(*line, false, false);
    line->show();
    lines_.push_back(std::move(line));
  }
  hint_.set_visible(!controller.canProceed());
  back_.set_visible(controller.isActive() && controller.stepIndex() > 0);
  next_.set_label(controller.isLastStep() ? "Finish" : "Next");
  next_.set_sensitive(controller.canProceed());
  fitCard();
  scheduleHighlight();
}

void TrackerOnboardingOverlay::fitCard() {
  if (host_ == nullptr) return;
  const int hostWidth = host_->get_allocated_width();
  const int hostHeight = host_->get_allocated_height();
  if (hostWidth <= 1) return;
  const int width = std::min(kCardMaxWidth, std::max(0, hostWidth - 2 * kCardMargin));
  const int available = std::max(0, hostHeight - 2 * kCardMargin);
  int currentWidth = 0;
  int currentHeight = 0;
  card_frame_.get_size_request(currentWidth, currentHeight);
  if (currentWidth != width) card_frame_.set_size_request(width, -1);
  // The whole content when it fits, else what fits; the rest scrolls.
  int minimum = 0;
  int natural = 0;
  content_.get_preferred_height_for_width(std::max(1, width - 2), minimum, natural);
  const int wanted = std::min(natural, available);
  if (scroller_.get_max_content_height() != available || scroller_.get_min_content_height() != wanted) {
    scroller_.set_min_content_height(-1);
    scroller_.set_max_content_height(available);
    scroller_.set_min_content_height(wanted);
  }
}

void TrackerOnboardingOverlay::scheduleHighlight() {
  if (frame_clock_ != nullptr && after_paint_ != 0) {
    g_signal_handler_disconnect(frame_clock_, after_paint_);
    after_paint_ = 0;
    frame_clock_ = nullptr;
  }
  GdkFrameClock* clock = dim_.get_realized() ? gtk_widget_get_frame_clock(GTK_WIDGET(dim_.gobj())) : nullptr;
  if (clock == nullptr) {
    Glib::signal_idle().connect_once([this, alive = alive_] {
      if (*alive) resolveHighlight();
    });
    return;
  }
  frame_clock_ = clock;
  after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* clock, gpointer self) {
                                    auto* overlay = static_cast<TrackerOnboardingOverlay*>(self);
                                    g_signal_handler_disconnect(clock, overlay->after_paint_);
                                    overlay->after_paint_ = 0;
                                    overlay->frame_clock_ = nullptr;
                                    overlay->resolveHighlight();
                                  }),
                                  this);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

void TrackerOnboardingOverlay::resolveHighlight() {
  if (!inputs_.controller->showsOverlay() || !dim_.get_mapped()) return;
  std::optional<HighlightRect> rect = inputs_.highlight ? inputs_.highlight() : std::nullopt;
  if (rect) {
    // The painter works in the dim layer's own coordinates.
    int originX = 0;
    int originY = 0;
    if (Gtk::Widget* toplevel = dim_.get_toplevel()) dim_.translate_coordinates(*toplevel, 0, 0, originX, originY);
    rect->x -= originX;
    rect->y -= originY;
  }
  if (rect == resolved_) return;
  resolved_ = rect;
  repaintIfChanged();
}

void TrackerOnboardingOverlay::repaintIfChanged() {
  const DimmerPainter next(resolved_, dims());
  if (!painted_ || next.shouldRepaint(*painted_)) dim_.queue_draw();
}

bool TrackerOnboardingOverlay::onDraw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!inputs_.controller->showsOverlay()) return true;
  DimmerPainter painter(resolved_, dims());
  painter.paint(cr, dim_.get_allocated_width(), dim_.get_allocated_height());
  painted_ = painter;
  return true;
}

}  // namespace qv
