#include "quillvane/screens/tracker/timeline/timeline_evidence_card.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/async/background.h"
#include "base/async/completer.h"
#include "base/async/detach.h"
#include "base/image/jpeg_header.h"
#include "quillvane/screens/tracker/timeline/timeline_axis_geometry.h"
#include "quillvane/screens/tracker/timeline/timeline_confirm_dialog.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

using autotracking::AutotrackingRepresentativeFrame;
using autotracking::AutotrackingRepresentativeFrameStatus;
using autotracking::AutotrackingReviewConstituent;
using Operation = autotracking::QuillvaneAutotrackingActivityCurationOperation;

constexpr char kLockIcon[] = "changes-prevent-symbolic";
constexpr char kImageIcon[] = "image-x-generic-symbolic";
constexpr char kBrokenIcon[] = "image-missing-symbolic";
constexpr char kFallbackApplication[] = "Quillvane";
constexpr char kPrivateActivity[] = "Private activity";

void evidenceName(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible()) accessible->set_name(name);
}

void evidenceStyle(Gtk::Widget& widget, const std::string& css) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(css);
  widget.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Plain text only: captured values never become markup.
void evidenceLine(Gtk::Label& label, const char* cssClass = nullptr) {
  label.set_use_markup(false);
  label.set_xalign(0);
  label.set_ellipsize(Pango::ELLIPSIZE_END);
  label.set_single_line_mode(true);
  if (cssClass != nullptr) label.get_style_context()->add_class(cssClass);
}

Gtk::Window* activeToplevel() {
  Gtk::Window* fallback = nullptr;
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
    if (window == nullptr || !window->get_visible() || window->get_type_hint() == Gdk::WINDOW_TYPE_HINT_DIALOG) continue;
    if (window->is_active()) return window;
    if (fallback == nullptr) fallback = window;
  }
  return fallback;
}

std::string feedbackText(Operation operation, const std::string& label, const std::string& duration) {
  switch (operation) {
    case Operation::excludeEntirely:
      return label + " removed · " + duration;
    case Operation::countTimeOnly:
      return label + " hidden · time retained";
    case Operation::countAsBreak:
      return label + " counted as break · " + duration;
  }
  return label;
}

using NoticeSink = std::function<void(TimelineNotice)>;
using Controller = std::shared_ptr<ProductionDayTimelineController>;

void post(const NoticeSink& sink, TimelineNotice notice) {
  if (sink) sink(std::move(notice));
}

// Asks where the kept time goes; the chosen candidate's id, or none.
Task<std::optional<std::string>> chooseDestination(std::vector<AutotrackingReviewConstituent> candidates) {
  auto dialog = std::make_shared<Gtk::Dialog>("Count time in…", true);
  if (Gtk::Window* parent = activeToplevel()) dialog->set_transient_for(*parent);
  dialog->set_name("count-time-destination-dialog");
  Gtk::Box* content = dialog->get_content_area();
  content->set_spacing(4);
  content->set_margin_start(16);
  content->set_margin_end(16);
  content->set_margin_top(12);
  Completer<std::optional<std::string>> answer;
  for (const AutotrackingReviewConstituent& candidate : candidates) {
    auto* button = Gtk::make_managed<Gtk::Button>();
    auto* text = Gtk::make_managed<Gtk::Label>();
    evidenceLine(*text);
    text->set_max_width_chars(40);
    const std::string name = candidate.titleHidden ? candidate.displayApp : candidate.displayTitle;
    text->set_text(name);
    button->add(*text);
    button->set_name("count-time-destination-" + candidate.id);
    button->get_style_context()->add_class("qv-text");
    evidenceName(*button, name);
    button->signal_clicked().connect([answer, id = candidate.id]() mutable {
      if (!answer.isCompleted()) answer.complete(id);
    });
    content->pack_start(*button, false, false);
  }
  Gtk::Button* cancel = dialog->add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel->set_name("count-time-destination-cancel");
  dialog->signal_response().connect([answer](int) mutable {
    if (!answer.isCompleted()) answer.complete(std::nullopt);
  });
  dialog->show_all();
  std::optional<std::string> chosen = co_await answer.future();
  dialog->hide();
  co_return chosen;
}

void showCountTimeNotice(Controller controller, NoticeSink sink, std::string label, TimelineUndoCallback undo);

Task<void> changeCountTimeDestination(Controller controller, NoticeSink sink, std::string label,
                                      autotracking::AutotrackingActivityCurationReceipt receipt) {
  std::vector<AutotrackingReviewConstituent> candidates = controller->countTimeDestinationCandidates(receipt);
  if (candidates.empty()) {
    post(sink, {"No other adjacent work is available."});
    co_return;
  }
  const std::optional<std::string> chosen = co_await chooseDestination(std::move(candidates));
  if (!chosen) co_return;
  const std::optional<TimelineUndoCallback> undo = co_await controller->changeCountTimeDestination(receipt, *chosen);
  if (undo && controller->lastActivityCuration()) showCountTimeNotice(controller, sink, label, *undo);
}

// Replaces the notices shown; "Change" moves the kept time elsewhere.
void showCountTimeNotice(Controller controller, NoticeSink sink, std::string label, TimelineUndoCallback undo) {
  const autotracking::AutotrackingActivityCurationReceipt receipt = *controller->lastActivityCuration();
  TimelineNotice notice;
  notice.text = label + " hidden · " + controller->selectionNotice().value_or("Time retained.");
  notice.undo = std::move(undo);
  notice.actionLabel = "Change";
  notice.actionName = "count-time-change-destination";
  notice.action = [controller, sink, label, receipt] {
    detach(changeCountTimeDestination(controller, sink, label, receipt));
  };
  notice.seconds = 10;
  post(sink, std::move(notice));
}

}  // namespace

TimelineFramePlaceholder timelineFramePlaceholder(bool hidden, const std::optional<std::string>& message,
                                                  const std::optional<AutotrackingRepresentativeFrame>& frame,
                                                  const autotracking::AutotrackingUiState* captureState) {
  if (message) return {hidden ? kLockIcon : kImageIcon, *message};
  if (hidden) return {kLockIcon, "Hidden by a privacy rule"};
  if (frame && frame->status == AutotrackingRepresentativeFrameStatus::disabled) {
    return {kImageIcon, "Screenshot capture is off"};
  }
  if (captureState != nullptr) {
    const auto availability = captureState->capabilities.screenshotAvailability;
    if (availability == autotracking::AutotrackingScreenshotAvailability::unsupported) {
      return {kImageIcon, "Screenshots unsupported on this desktop"};
    }
    if (availability == autotracking::AutotrackingScreenshotAvailability::permissionRequired ||
        captureState->permission == autotracking::AutotrackingPermissionState::required) {
      return {kImageIcon, "Screenshot permission required"};
    }
  }
  return {kImageIcon, "Screenshot unavailable"};
}

// --- Frame surface

RepresentativeFrameSurface::RepresentativeFrameSurface(RepresentativeFrameSurfaceInputs inputs)
    : inputs_(std::move(inputs)) {
  set_size_request(-1, inputs_.height);
  image_.set_name(inputs_.imageName);
  image_.signal_draw().connect(sigc::mem_fun(*this, &RepresentativeFrameSurface::drawImage));
  evidenceName(image_, "Representative screenshot");
  if (auto accessible = image_.get_accessible()) accessible->set_role(Atk::ROLE_IMAGE);
  placeholder_.set_name(inputs_.placeholderName);
  placeholder_.set_visible_window(true);
  evidenceStyle(placeholder_, "* { background-color: alpha(currentColor, 0.08); }");
  icon_.set_pixel_size(26);
  caption_.set_use_markup(false);
  caption_.set_justify(Gtk::JUSTIFY_CENTER);
  caption_.set_line_wrap(true);
  caption_.get_style_context()->add_class("qv-body-secondary");
  placeholder_box_.set_valign(Gtk::ALIGN_CENTER);
  placeholder_box_.set_halign(Gtk::ALIGN_CENTER);
  placeholder_box_.pack_start(icon_, false, false);
  placeholder_box_.pack_start(caption_, false, false);
  placeholder_.add(placeholder_box_);
  stack_.add(placeholder_, "placeholder");
  stack_.add(image_, "image");
  add(stack_);
  // A stack shows only a visible child: show them before the first answer,
  // which may come at once.
  show_all();
  present();
  if (!inputs_.hidden && inputs_.constituent && inputs_.controller) {
    reading_ = true;
    detach(read(this, alive_));
  }
}

RepresentativeFrameSurface::~RepresentativeFrameSurface() { *alive_ = false; }

Task<void> RepresentativeFrameSurface::read(RepresentativeFrameSurface* self, std::shared_ptr<bool> alive) {
  auto controller = self->inputs_.controller;
  const AutotrackingReviewConstituent constituent = *self->inputs_.constituent;
  const bool accepted = self->inputs_.accepted;
  AutotrackingRepresentativeFrame frame;
  try {
    frame = co_await controller->readRepresentativeFrame(constituent, accepted);
  } catch (...) {
    frame = AutotrackingRepresentativeFrame{};
  }
  if (!*alive) co_return;
  Glib::RefPtr<Gdk::Pixbuf> decoded;
  const bool image = frame.status == AutotrackingRepresentativeFrameStatus::available && !frame.bytes.empty();
  if (image) {
    Task<Glib::RefPtr<Gdk::Pixbuf>> decoding = decodeScreenshot(frame.bytes);
    decoded = co_await std::move(decoding);
    if (!*alive) co_return;
  }
  self->reading_ = false;
  self->frame_ = std::move(frame);
  self->pixbuf_ = decoded;
  self->broken_ = image && !decoded;
  self->present();
}

// A cached frame is decoded only as a JPEG of at most kMaxScreenshotSide a
// side, read from its header first, and off the loop: bytes from a store
// a helper wrote are no reason to allocate gigabytes or stall the window.
Task<Glib::RefPtr<Gdk::Pixbuf>> RepresentativeFrameSurface::decodeScreenshot(std::string bytes) {
  const auto size = jpegFrameSize(bytes);
  if (!size || size->first > kMaxScreenshotSide || size->second > kMaxScreenshotSide) co_return {};
  auto decode = [bytes = std::move(bytes)]() -> std::shared_ptr<GdkPixbuf> {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
    if (loader == nullptr) return nullptr;
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                           nullptr) != FALSE;
    written = gdk_pixbuf_loader_close(loader, nullptr) != FALSE && written;
    GdkPixbuf* decoded = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::shared_ptr<GdkPixbuf> kept;
    if (decoded != nullptr) kept.reset(GDK_PIXBUF(g_object_ref(decoded)), [](GdkPixbuf* p) { g_object_unref(p); });
    g_object_unref(loader);
    return kept;
  };
  Task<std::shared_ptr<GdkPixbuf>> decoding = runInBackground(std::move(decode));
  const std::shared_ptr<GdkPixbuf> pixels = co_await std::move(decoding);
  if (!pixels) co_return {};
  co_return Glib::wrap(pixels.get(), true);
}

void RepresentativeFrameSurface::present() {
  const bool image = !inputs_.hidden && pixbuf_;
  const bool broken = !inputs_.hidden && broken_;
  shows_image_ = image;
  if (shows_image_) {
    stack_.set_visible_child("image");
    image_.queue_draw();
    return;
  }
  TimelineFramePlaceholder shown =
      timelineFramePlaceholder(inputs_.hidden, inputs_.message, frame_,
                               inputs_.controller ? inputs_.controller->captureState().get() : nullptr);
  if (broken) shown = {kBrokenIcon, "Screenshot unavailable"};
  icon_name_ = shown.icon;
  icon_.set_from_icon_name(shown.icon, Gtk::ICON_SIZE_DIALOG);
  icon_.set_pixel_size(26);
  caption_.set_text(shown.caption);
  evidenceName(placeholder_, shown.caption);
  stack_.set_visible_child("placeholder");
}

bool RepresentativeFrameSurface::drawImage(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!shows_image_ || !pixbuf_) return false;
  const double width = image_.get_allocated_width();
  const double height = image_.get_allocated_height();
  cr->set_source_rgba(0, 0, 0, 0.85);
  cr->paint();
  const double scale = std::min(width / pixbuf_->get_width(), height / pixbuf_->get_height());
  const double w = pixbuf_->get_width() * scale;
  const double h = pixbuf_->get_height() * scale;
  cr->save();
  cr->translate((width - w) / 2, (height - h) / 2);
  cr->scale(scale, scale);
  Gdk::Cairo::set_source_pixbuf(cr, pixbuf_, 0, 0);
  cr->paint();
  cr->restore();
  return true;
}

// --- Badge

TimelineFrameBadge::TimelineFrameBadge(const std::string& text) {
  set_visible_window(true);
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  evidenceStyle(*this, "* { background-color: rgba(0,0,0,0.62); border-radius: 6px; }");
  label_.set_use_markup(false);
  evidenceStyle(label_, "* { color: #ffffff; font-weight: bold; font-size: smaller; }");
  label_.set_margin_start(6);
  label_.set_margin_end(6);
  label_.set_margin_top(2);
  label_.set_margin_bottom(2);
  add(label_);
  // Shown with the badge: a badge kept out of show_all() by its holder is
  // shown alone, and its label must come with it.
  label_.show();
  setText(text);
}

void TimelineFrameBadge::setText(const std::string& text) {
  if (label_.get_text() != text) label_.set_text(text);
  evidenceName(*this, text);
}

// --- Card

ProductionSelectedEvidenceCard::ProductionSelectedEvidenceCard(ProductionSelectedEvidenceCardInputs inputs,
                                                               ProductionTimelineSpan span)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), inputs_(std::move(inputs)), span_(std::move(span)) {
  set_name("production-selected-evidence");
  evidenceName(*this, "Screenshot evidence");
  frame_area_.set_size_request(-1, kFrameHeight);
  pack_start(frame_area_, false, false);

  heading_.set_text("Screenshot evidence");
  heading_.set_xalign(0);
  heading_.get_style_context()->add_class("qv-title");
  badge_box_.set_visible_window(true);
  badge_box_.set_valign(Gtk::ALIGN_CENTER);
  evidenceStyle(badge_box_, "* { background-color: rgba(0,0,0,0.62); border-radius: 6px; }");
  badge_label_.set_name("production-selected-evidence-badge");
  evidenceStyle(badge_label_, "* { color: #ffffff; font-weight: bold; font-size: smaller; }");
  badge_label_.set_margin_start(6);
  badge_label_.set_margin_end(6);
  badge_label_.set_margin_top(2);
  badge_label_.set_margin_bottom(2);
  badge_box_.add(badge_label_);
  header_.pack_start(heading_, true, true);
  header_.pack_start(badge_box_, false, false);
  pack_start(header_, false, false);

  title_line_.set_name("production-selected-evidence-title");
  evidenceLine(title_line_);
  time_line_.set_name("production-selected-evidence-time");
  evidenceLine(time_line_, "qv-body-secondary");
  pack_start(title_line_, false, false);
  pack_start(time_line_, false, false);

  scrubber_.set_name("production-evidence-scrubber");
  previous_.set_name("production-evidence-previous");
  previous_.set_image_from_icon_name("go-previous-symbolic", Gtk::ICON_SIZE_MENU);
  previous_.set_tooltip_text("Previous screenshot frame");
  evidenceName(previous_, "Previous screenshot frame");
  previous_.get_style_context()->add_class("qv-text");
  previous_.signal_clicked().connect([this] { step(-1); });
  next_.set_name("production-evidence-next");
  next_.set_image_from_icon_name("go-next-symbolic", Gtk::ICON_SIZE_MENU);
  next_.set_tooltip_text("Next screenshot frame");
  evidenceName(next_, "Next screenshot frame");
  next_.get_style_context()->add_class("qv-text");
  next_.signal_clicked().connect([this] { step(1); });
  slider_.set_name("production-evidence-slider");
  slider_.set_digits(0);
  slider_.set_draw_value(true);
  slider_.set_value_pos(Gtk::POS_RIGHT);
  slider_.set_increments(1, 1);
  slider_.signal_format_value().connect(
      [](double value) { return Glib::ustring("Frame " + std::to_string(std::lround(value) + 1)); }, false);
  slider_.signal_value_changed().connect([this] {
    if (syncing_) return;
    const long rounded = std::lround(slider_.get_value());
    setFrameIndex(rounded < 0 ? 0 : static_cast<std::size_t>(rounded));
  });
  scrubber_.pack_start(previous_, false, false);
  scrubber_.pack_start(slider_, true, true);
  scrubber_.pack_start(next_, false, false);
  scrubber_.set_no_show_all(true);
  pack_start(scrubber_, false, false);

  remove_.set_name("production-remove-session-evidence");
  remove_icon_.set_from_icon_name("list-remove-symbolic", Gtk::ICON_SIZE_MENU);
  remove_box_.set_halign(Gtk::ALIGN_CENTER);
  remove_box_.pack_start(remove_icon_, false, false);
  remove_box_.pack_start(remove_label_, false, false);
  remove_.add(remove_box_);
  remove_box_.show_all();
  remove_.get_style_context()->add_class("qv-outlined");
  evidenceName(remove_, "Remove from this session");
  remove_.signal_clicked().connect([this] { detach(runRemove(this, alive_)); });
  remove_.set_no_show_all(true);
  pack_start(remove_, false, false);

  const Derived d = derive();
  options_ = std::make_unique<AutotrackingPrivacyOperationBoundary>(chooserInputs(d));
  options_->set_no_show_all(true);
  pack_start(*options_, false, false);
  refresh();
}

ProductionSelectedEvidenceCard::~ProductionSelectedEvidenceCard() {
  *alive_ = false;
  if (dialog_) dialog_->hide();
}

void ProductionSelectedEvidenceCard::update(ProductionTimelineSpan span) {
  span_ = std::move(span);
  refresh();
}

void ProductionSelectedEvidenceCard::setFrameIndex(std::size_t index) {
  const std::size_t count = span_.constituents.size();
  const std::size_t next = count == 0 ? 0 : std::min(index, count - 1);
  if (next == frame_index_) return;
  frame_index_ = next;
  refresh();
}

void ProductionSelectedEvidenceCard::step(int delta) {
  const std::size_t count = span_.constituents.size();
  if (count < 2) return;
  const std::size_t next = delta < 0 ? (frame_index_ + count - 1) % count : (frame_index_ + 1) % count;
  setFrameIndex(next);
}

ProductionSelectedEvidenceCard::Derived ProductionSelectedEvidenceCard::derive() const {
  Derived d;
  const ProductionDayTimelineController& controller = *inputs_.controller;
  if (frame_index_ < span_.constituents.size()) d.constituent = span_.constituents[frame_index_];
  d.privacy = controller.privacyFor(span_, d.constituent);
  const auto& c = d.constituent;
  d.title = d.privacy.titleHidden ? "Private" : (c && !c->displayTitle.empty() ? c->displayTitle : span_.title);
  if (span_.isSuggestion() || controller.acceptedEvidenceIsCurrent()) {
    d.application = c && !c->displayApp.empty() ? c->displayApp : kFallbackApplication;
  } else {
    d.application = kPrivateActivity;
  }
  d.label = d.privacy.titleHidden ? std::string(kPrivateActivity) : d.application;
  d.start = c ? c->startAt : span_.start;
  d.end = c ? c->endAt : span_.end;
  d.durationText = timeline::timelineDuration(d.end - d.start);
  return d;
}

AutotrackingPrivacyOperationBoundaryInputs ProductionSelectedEvidenceCard::chooserInputs(const Derived& d) {
  autotracking::QuillvaneAutotrackingReviewConstituent evidence;
  if (d.constituent) {
    evidence.id = d.constituent->id;
    evidence.startAt = d.constituent->startAt;
    evidence.endAt = d.constituent->endAt;
    evidence.displayTitle = d.constituent->displayTitle;
    evidence.displayApp = d.constituent->displayApp;
    evidence.visualGroupId = d.constituent->visualGroupId;
    evidence.titleHidden = d.constituent->titleHidden;
    evidence.privacyProtected = d.constituent->privacyProtected;
  }
  AutotrackingPrivacyOperationBoundaryInputs in{
      productionPrivacyOperations(),
      autotracking::AutotrackingPrivacySafeMatchContext::fromSelectedEvidence(evidence, d.privacy.privacyProtected,
                                                                             d.privacy.titleHidden)};
  in.scope = d.label + " · " + formatLocalClock(d.start) + "–" + formatLocalClock(d.end) + " · part of a " +
             timeline::timelineDuration(span_.end - span_.start) + " " + (span_.isSuggestion() ? "suggestion" : "entry");
  const TimelineEvidenceScope scope{span_.id, d.start, d.end};
  in.onOpen = [setScope = inputs_.setActionScope, scope] {
    if (setScope) setScope(scope);
  };
  in.onClose = [setScope = inputs_.setActionScope] {
    if (setScope) setScope(std::nullopt);
  };
  in.onApply = [this, alive = alive_](Operation operation) { return applyOnce(this, alive, operation); };
  in.onCreateRule = [this, alive = alive_](AutotrackingPrivacyOperationIntent intent) {
    return createRule(this, alive, std::move(intent));
  };
  return in;
}

void ProductionSelectedEvidenceCard::refresh() {
  const std::size_t count = span_.constituents.size();
  if (count == 0) {
    frame_index_ = 0;
  } else if (frame_index_ >= count) {
    frame_index_ = count - 1;
  }
  const Derived d = derive();
  const auto& c = d.constituent;
  const std::int64_t revision = inputs_.controller->reviewService()
                                    ? inputs_.controller->reviewService()->acceptedEvidenceRevision().value()
                                    : 0;
  // 1. The frame: a new surface, and so a new read, when any part changes.
  const std::string identity = "selected-evidence:" + span_.id + ":" + (c ? c->id : "") + ":" +
                               (c ? c->representativeFrameReferenceId.value_or("") : "") + ":" +
                               (d.privacy.privacyProtected ? "true" : "false") + ":" + std::to_string(revision) + ":" +
                               (removing_ ? "true" : "false") + ":" +
                               // A screenshot restored by Undo keeps its reference: read it again.
                               (c ? c->representativeFrameEvidenceId.value_or("") : "");
  if (!surface_ || identity != surface_identity_) {
    if (surface_) frame_area_.remove(*surface_);
    RepresentativeFrameSurfaceInputs in;
    in.constituent = removing_ ? std::nullopt : c;
    in.controller = inputs_.controller;
    in.hidden = d.privacy.privacyProtected || removing_;
    in.accepted = span_.isEpoch();
    if (removing_) in.message = "Removing screenshot…";
    in.imageName = "production-selected-representative-frame";
    in.placeholderName = "production-selected-screenshot-placeholder";
    in.height = kFrameHeight;
    surface_ = std::make_unique<RepresentativeFrameSurface>(std::move(in));
    surface_identity_ = identity;
    frame_area_.pack_start(*surface_, true, true);
    surface_->show_all();
  }
  // 2. Header, title and time.
  const std::string badge =
      count == 0 ? std::string("No frame") : "Frame " + std::to_string(frame_index_ + 1) + "/" + std::to_string(count);
  if (badge_label_.get_text() != badge) badge_label_.set_text(badge);
  const std::string title = d.privacy.titleHidden ? std::string("Private") : d.application + " · " + d.title;
  if (title_line_.get_text() != title) title_line_.set_text(title);
  title_line_.set_tooltip_text(title);
  const std::string times = formatLocalClock(d.start) + "–" + formatLocalClock(d.end) + " · " + d.durationText;
  if (time_line_.get_text() != times) time_line_.set_text(times);
  // 3. The scrubber.
  const bool scrub = count >= 2;
  scrubber_.set_visible(scrub);
  if (scrub) {
    syncing_ = true;
    slider_.set_range(0, static_cast<double>(count - 1));
    slider_.set_value(static_cast<double>(frame_index_));
    syncing_ = false;
    const std::string announced = "Screenshot evidence frame " + std::to_string(frame_index_ + 1) + " of " +
                                  std::to_string(count);
    evidenceName(scrubber_, announced);
    evidenceName(slider_, announced);
    const bool buttons = count >= kButtonsFrom;
    previous_.set_visible(buttons);
    next_.set_visible(buttons);
    slider_.show();
  }
  // 4. Remove and the activity options, suggestions only.
  const bool suggestion = span_.isSuggestion();
  remove_.set_visible(suggestion);
  remove_.set_sensitive(c && c->representativeFrameEvidenceId && !d.privacy.privacyProtected &&
                        !inputs_.controller->mutating() && !inputs_.controller->presetChanging() && !removing_);
  const bool options = suggestion && c.has_value();
  options_->set_visible(options);
  if (options) {
    // Only a changed activity replaces the chooser's context: an open dialog
    // keeps its choices while the day refreshes around it.
    const std::string key = span_.id + "\n" + c->id + "\n" + c->displayApp + "\n" + c->displayTitle + "\n" +
                            (d.privacy.privacyProtected ? "p" : "-") + (d.privacy.titleHidden ? "h" : "-") + "\n" +
                            formatLocalClock(d.start) + formatLocalClock(d.end);
    if (key != options_key_) {
      options_key_ = key;
      options_->setInputs(chooserInputs(d));
    }
    options_->set_no_show_all(false);
    options_->show_all();
    options_->set_no_show_all(true);
  }
}

Task<bool> ProductionSelectedEvidenceCard::askRemove() {
  dialog_ = std::make_unique<Gtk::Dialog>("Remove screenshot evidence?", true);
  if (auto* toplevel = dynamic_cast<Gtk::Window*>(get_toplevel())) dialog_->set_transient_for(*toplevel);
  dialog_->set_name("production-confirm-remove-session-evidence");
  Gtk::Box* content = dialog_->get_content_area();
  content->set_margin_start(16);
  content->set_margin_end(16);
  content->set_margin_top(12);
  auto* text = Gtk::make_managed<Gtk::Label>(
      "This removes the selected screenshot from this review session. The cached screenshot remains under normal "
      "retention.");
  text->set_line_wrap(true);
  text->set_max_width_chars(48);
  text->set_xalign(0);
  content->pack_start(*text, false, false);
  co_return co_await confirmInDialog(*dialog_, "production-confirm-remove-session-evidence-cancel", "Remove",
                                     "production-confirm-remove-session-evidence-remove");
}

Task<void> ProductionSelectedEvidenceCard::runRemove(ProductionSelectedEvidenceCard* self,
                                                     std::shared_ptr<bool> alive) {
  const Derived d = self->derive();
  if (!d.constituent || !d.constituent->representativeFrameEvidenceId || self->removing_) co_return;
  const std::string evidenceId = *d.constituent->representativeFrameEvidenceId;
  const std::string spanId = self->span_.id;
  Controller controller = self->inputs_.controller;
  NoticeSink sink = self->inputs_.showNotice;
  const bool confirmed = co_await self->askRemove();
  if (!*alive) co_return;
  if (self->dialog_) self->dialog_->hide();
  if (!confirmed) co_return;
  self->removing_ = true;
  self->refresh();
  const std::optional<TimelineUndoCallback> undo = co_await controller->detachEvidence(evidenceId, spanId);
  if (*alive) {
    self->removing_ = false;
    self->refresh();
  }
  // The notice is the view's: it shows even when a refresh replaced the card.
  if (!undo) {
    post(sink, {controller->mutationError().value_or("The screenshot could not be removed. Try again.")});
    co_return;
  }
  post(sink, {"Screenshot removed from this session", *undo, {}, {}, {}, 10});
}

Task<void> ProductionSelectedEvidenceCard::applyOnce(ProductionSelectedEvidenceCard* self, std::shared_ptr<bool> alive,
                                                     Operation operation) {
  const Derived d = self->derive();
  if (!d.constituent) throw AutotrackingPrivacyOperationApplyException("That activity cannot be changed safely.");
  Controller controller = self->inputs_.controller;
  NoticeSink sink = self->inputs_.showNotice;
  const std::string spanId = self->span_.id;
  const std::optional<TimelineUndoCallback> undo =
      co_await controller->curateActivity(d.constituent->id, operation, spanId);
  if (!undo) {
    throw AutotrackingPrivacyOperationApplyException(
        controller->mutationError().value_or("That activity cannot be changed safely."));
  }
  // Curating the first frame gives the inspector a new panel, and so a new
  // card: the undo notice must not depend on this one still being shown.
  (void)alive;
  if (operation == Operation::countTimeOnly && controller->lastActivityCuration()) {
    showCountTimeNotice(controller, sink, d.label, *undo);
    co_return;
  }
  post(sink, {feedbackText(operation, d.label, d.durationText), *undo, {}, {}, {}, 10});
}

Task<void> ProductionSelectedEvidenceCard::createRule(ProductionSelectedEvidenceCard* self,
                                                      std::shared_ptr<bool> alive,
                                                      AutotrackingPrivacyOperationIntent intent) {
  (void)alive;
  Controller controller = self->inputs_.controller;
  NoticeSink sink = self->inputs_.showNotice;
  const std::optional<TimelineUndoCallback> undo = co_await controller->makeAutomaticActivityCuration(std::move(intent));
  if (!undo) throw AutotrackingPrivacyOperationApplyException("The activity rule could not be created.");
  post(sink, {controller->selectionNotice().value_or("Activity rule created"), *undo, {}, {}, {}, 10});
}

}  // namespace qv
