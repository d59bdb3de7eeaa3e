#include "quillvane/screens/tracker/timeline/timeline_hover_card.h"

#include <utility>

#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_identity_colors.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

using autotracking::AutotrackingReviewConstituent;

void hoverName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible()) accessible->set_name(name);
}

void hoverLiveRegion(Gtk::Widget& widget) {
  if (auto accessible = widget.get_accessible()) accessible->set_role(Atk::ROLE_STATUSBAR);
}

void hoverLine(Gtk::Label& label) {
  label.set_use_markup(false);
  label.set_xalign(0);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_single_line_mode(true);
}

bool hoverHolds(const AutotrackingReviewConstituent& c, Instant at) { return c.startAt <= at && at < c.endAt; }

ColorScheme hoverScheme(Gtk::Widget& widget) {
  const AppFrame* frame = AppFrame::of(widget);
  return frame != nullptr ? frame->activeTheme().scheme : MaterialTheme::lightScheme();
}

}  // namespace

std::optional<AutotrackingReviewConstituent> timelineConstituentAt(const ProductionTimelineSpan& span,
                                                                   std::optional<Instant> at) {
  if (span.constituents.empty()) return std::nullopt;
  if (!at) return span.constituents.front();
  for (const AutotrackingReviewConstituent& c : span.constituents) {
    if (hoverHolds(c, *at)) return c;
  }
  return std::nullopt;
}

int timelineFrameIndex(const ProductionTimelineSpan& span, std::optional<Instant> at) {
  if (span.constituents.empty() || !at) return 1;
  for (std::size_t i = 0; i < span.constituents.size(); ++i) {
    if (hoverHolds(span.constituents[i], *at)) return static_cast<int>(i) + 1;
  }
  return 1;
}

// --- Position card

TimelinePositionPreview::TimelinePositionPreview(Instant at) {
  set_name("production-position-preview");
  set_shadow_type(Gtk::SHADOW_NONE);
  get_style_context()->add_class("qv-card");
  icon_.set_from_icon_name("alarm-symbolic", Gtk::ICON_SIZE_MENU);
  icon_.set_pixel_size(18);
  hoverLine(text_);
  row_.set_margin_start(10);
  row_.set_margin_end(10);
  row_.set_margin_top(10);
  row_.set_margin_bottom(10);
  row_.pack_start(icon_, false, false);
  row_.pack_start(text_, true, true);
  add(row_);
  hoverLiveRegion(*this);
  setInstant(at);
  show_all();
}

void TimelinePositionPreview::setInstant(Instant at) {
  const std::string clock = formatLocalClock(at);
  const std::string text = "Pointing at " + clock;
  if (text_.get_text() != text) text_.set_text(text);
  hoverName(*this, "Timeline position " + clock);
}

// --- Hover card

TimelineHoverPreviewCard::TimelineHoverPreviewCard(std::shared_ptr<ProductionDayTimelineController> controller,
                                                   ProductionTimelineSpan span, std::optional<Instant> at)
    : controller_(std::move(controller)), span_(std::move(span)), at_(at) {
  set_name("production-hover-preview");
  set_shadow_type(Gtk::SHADOW_NONE);
  get_style_context()->add_class("qv-card");
  frame_holder_.set_size_request(-1, kFrameHeight);
  frame_area_.add(frame_holder_);
  time_badge_.set_name("production-hover-preview-time");
  time_badge_.set_halign(Gtk::ALIGN_START);
  time_badge_.set_valign(Gtk::ALIGN_START);
  time_badge_.set_margin_start(6);
  time_badge_.set_margin_top(6);
  frame_badge_.set_name("production-hover-preview-frame");
  frame_badge_.set_halign(Gtk::ALIGN_END);
  frame_badge_.set_valign(Gtk::ALIGN_START);
  frame_badge_.set_margin_end(6);
  frame_badge_.set_margin_top(6);
  time_badge_.set_no_show_all(true);
  frame_badge_.set_no_show_all(true);
  frame_area_.add_overlay(time_badge_);
  frame_area_.add_overlay(frame_badge_);
  column_.pack_start(frame_area_, false, false);

  dot_.set_size_request(10, 10);
  dot_.set_valign(Gtk::ALIGN_CENTER);
  dot_.signal_draw().connect([this](const Cairo::RefPtr<Cairo::Context>& cr) {
    const Rgba colour = dotColour();
    cr->set_source_rgba(colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0);
    cr->arc(5, 5, 5, 0, 2 * G_PI);
    cr->fill();
    return true;
  });
  title_.set_name("production-hover-preview-title");
  hoverLine(title_);
  detail_.set_name("production-hover-preview-detail");
  hoverLine(detail_);
  detail_.get_style_context()->add_class("qv-body-secondary");
  texts_.pack_start(title_, false, false);
  texts_.pack_start(detail_, false, false);
  lock_.set_from_icon_name("changes-prevent-symbolic", Gtk::ICON_SIZE_MENU);
  lock_.set_pixel_size(16);
  lock_.set_no_show_all(true);
  details_.set_margin_start(10);
  details_.set_margin_end(10);
  details_.set_margin_top(10);
  details_.set_margin_bottom(10);
  details_.pack_start(dot_, false, false);
  details_.pack_start(texts_, true, true);
  details_.pack_start(lock_, false, false);
  column_.pack_start(details_, false, false);
  pointing_.set_name("production-hover-preview-pointing");
  hoverLine(pointing_);
  pointing_.set_margin_start(10);
  pointing_.set_margin_end(10);
  pointing_.set_margin_bottom(10);
  pointing_.set_no_show_all(true);
  column_.pack_start(pointing_, false, false);
  add(column_);
  refresh();
  show_all();
}

void TimelineHoverPreviewCard::update(ProductionTimelineSpan span, std::optional<Instant> at) {
  span_ = std::move(span);
  at_ = at;
  refresh();
}

void TimelineHoverPreviewCard::refresh() {
  const std::optional<AutotrackingReviewConstituent> c = timelineConstituentAt(span_, at_);
  const ProductionTimelinePrivacyState privacy = controller_->privacyFor(span_, c);
  const bool isProtected = privacy.privacyProtected;
  const bool isPrivate = privacy.titleHidden;
  std::string title = c && !c->displayTitle.empty() ? c->displayTitle : span_.title;
  if (isPrivate) title = "Private";
  std::string application;
  if (span_.isSuggestion() || controller_->acceptedEvidenceIsCurrent()) {
    application = c && !c->displayApp.empty() ? c->displayApp : "Quillvane";
  } else {
    application = "Private activity";
  }
  const Instant start = c ? c->startAt : span_.start;
  const Instant end = c ? c->endAt : span_.end;
  const std::string identity = c && !c->visualGroupId.empty() ? c->visualGroupId : span_.visualIdentity;
  dot_identity_ = identity;
  dot_private_ = isPrivate;
  dot_.queue_draw();

  const std::int64_t revision =
      controller_->reviewService() ? controller_->reviewService()->acceptedEvidenceRevision().value() : 0;
  const std::string surfaceIdentity = "representative-frame:" + std::to_string(revision) + ":" + (c ? c->id : "") +
                                      ":" + (c ? c->representativeFrameReferenceId.value_or("") : "") + ":" +
                                      (isProtected ? "private" : "display");
  if (!surface_ || surfaceIdentity != surface_identity_) {
    if (surface_) frame_holder_.remove(*surface_);
    RepresentativeFrameSurfaceInputs in;
    in.constituent = c;
    in.controller = controller_;
    in.hidden = isProtected;
    in.accepted = span_.isEpoch();
    in.height = kFrameHeight;
    surface_ = std::make_unique<RepresentativeFrameSurface>(std::move(in));
    surface_identity_ = surfaceIdentity;
    frame_holder_.pack_start(*surface_, true, true);
    surface_->show_all();
  }
  time_badge_.set_visible(at_.has_value());
  if (at_) time_badge_.setText(formatLocalClock(*at_));
  frame_badge_.set_visible(!span_.constituents.empty());
  if (!span_.constituents.empty()) {
    frame_badge_.setText("Frame " + std::to_string(timelineFrameIndex(span_, at_)) + "/" +
                         std::to_string(span_.constituents.size()));
  }
  if (time_badge_.get_visible()) time_badge_.show_all();
  if (frame_badge_.get_visible()) frame_badge_.show_all();

  if (title_.get_text() != title) title_.set_text(title);
  const std::string detail = application + " · " + formatLocalClock(start) + "–" + formatLocalClock(end) + " · " +
                             timeline::timelineDuration(end - start);
  if (detail_.get_text() != detail) detail_.set_text(detail);
  lock_.set_visible(isProtected);
  if (isProtected) {
    lock_.set_tooltip_text(privacy.label());
    hoverName(lock_, privacy.label());
  }
  pointing_.set_visible(at_.has_value());
  if (at_) pointing_.set_text("Pointing at " + formatLocalClock(*at_));
  hoverName(*this, title + ", " + detail);
}

Rgba TimelineHoverPreviewCard::dotColour() {
  const ColorScheme scheme = hoverScheme(*this);
  return dot_private_ ? scheme.outline : timeline::colorForCategory(dot_identity_, scheme.brightness);
}

// --- Message

TimelineMessage::TimelineMessage(const std::string& icon, const std::string& title, const std::string& body,
                                 const std::string& actionLabel, const std::string& actionIcon,
                                 std::function<void()> action)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), on_action_(std::move(action)) {
  set_valign(Gtk::ALIGN_CENTER);
  set_halign(Gtk::ALIGN_CENTER);
  set_margin_start(24);
  set_margin_end(24);
  set_margin_top(24);
  set_margin_bottom(24);
  icon_.set_from_icon_name(icon, Gtk::ICON_SIZE_DIALOG);
  icon_.set_pixel_size(36);
  title_.set_text(title);
  title_.get_style_context()->add_class("qv-title");
  title_.set_margin_top(8);
  body_.set_text(body);
  body_.set_justify(Gtk::JUSTIFY_CENTER);
  body_.set_line_wrap(true);
  body_.set_margin_top(4);
  pack_start(icon_, false, false);
  pack_start(title_, false, false);
  pack_start(body_, false, false);
  if (!actionLabel.empty()) {
    action_.set_label(actionLabel);
    if (!actionIcon.empty()) {
      action_.set_image_from_icon_name(actionIcon, Gtk::ICON_SIZE_BUTTON);
      action_.set_always_show_image(true);
    }
    action_.set_margin_top(8);
    action_.set_halign(Gtk::ALIGN_CENTER);
    action_.signal_clicked().connect([this] {
      if (on_action_) on_action_();
    });
    pack_start(action_, false, false);
  }
}

}  // namespace qv
