#include "quillvane/screens/tracker/timeline/timeline_period_title.h"

#include <utility>

#include "base/async/detach.h"

namespace qv {

TimelinePeriodTitleControl::TimelinePeriodTitleControl(std::shared_ptr<TimelinePeriodController> period, bool compact,
                                                       const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      period_(std::move(period)),
      compact_(compact),
      clock_(clock),
      popover_(*this) {
  popover_hold_.object = G_OBJECT(popover_.gobj());
  g_object_ref(popover_hold_.object);
  g_object_add_weak_pointer(popover_hold_.object, reinterpret_cast<gpointer*>(&popover_hold_.object));
  set_name("tracker-timeline-period-control");
  button_.set_name("tracker-timeline-period-title");
  button_.set_relief(Gtk::RELIEF_NONE);
  title_.set_name("tracker-timeline-day-label");
  title_.set_single_line_mode(true);
  title_.set_line_wrap(false);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.set_xalign(0);
  title_.get_style_context()->add_class("title");
  chevron_.set_from_icon_name("pan-down-symbolic", Gtk::ICON_SIZE_MENU);
  content_.pack_start(title_, true, true);
  content_.pack_start(chevron_, false, false);
  button_.add(content_);
  button_.signal_clicked().connect([this] { toggle(); });
  pack_start(button_, true, true);

  popover_.set_name("timeline-period-popup");
  popover_.set_position(Gtk::POS_BOTTOM);
  popover_.set_modal(true);
  popover_.add(popup_box_);
  popover_.signal_closed().connect([this, alive = alive_] {
    // The chooser goes after the click that closed it has run its course.
    Glib::signal_idle().connect_once([this, alive] {
      if (*alive && !popover_.get_visible() && chooser_) {
        popup_box_.remove(*chooser_);
        chooser_.reset();
      }
    });
    button_.grab_focus();
  });
  period_subscription_ = period_->addListener([this] { update(); });
  update();
}

TimelinePeriodTitleControl::~TimelinePeriodTitleControl() { *alive_ = false; }

void TimelinePeriodTitleControl::setCompact(bool compact) {
  if (compact == compact_) return;
  compact_ = compact;
  update();
}

void TimelinePeriodTitleControl::update() {
  const std::string text = period_->selection().title(compact_);
  title_.set_text(text);
  if (auto object = button_.get_accessible()) object->set_name(text);
  // A focused widget that turns insensitive drops the focus, and with it the
  // period keys: it comes back once the navigation is over.
  const bool idle = !period_->isNavigating();
  if (!idle && button_.is_focus()) refocus_ = true;
  button_.set_sensitive(idle);
  if (idle && std::exchange(refocus_, false)) button_.grab_focus();
}

void TimelinePeriodTitleControl::toggle() {
  if (popupOpen()) {
    closePopup();
  } else {
    openPopup();
  }
}

void TimelinePeriodTitleControl::openPopup() {
  if (chooser_) {
    popup_box_.remove(*chooser_);
    chooser_.reset();
  }
  const CalendarDate today = localDateOf(DateTime::local(clock_.now()));
  chooser_ = std::make_unique<TimelinePeriodChooser>(
      period_->selection(), today,
      [this, alive = alive_](TimelinePeriodSelection selection) { detach(commit(this, alive, selection)); });
  chooser_->set_size_request(kPopupWidth, kPopupHeight);
  popup_box_.pack_start(*chooser_, true, true);
  popup_box_.show_all();
  popover_.popup();
}

void TimelinePeriodTitleControl::closePopup() {
  if (popover_.get_visible()) popover_.popdown();
}

Task<void> TimelinePeriodTitleControl::commit(TimelinePeriodTitleControl* self, std::shared_ptr<bool> alive,
                                              TimelinePeriodSelection selection) {
  auto period = self->period_;
  const bool moved = co_await period->select(selection);
  if (!*alive) co_return;
  if (moved || selection == period->selection()) {
    self->closePopup();
    self->button_.grab_focus();
  }
}

}  // namespace qv
