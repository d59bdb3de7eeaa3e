#include "quillvane/screens/tracker/epochs_for_day.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "quillvane/screens/tracker/epoch_list_model.h"
#include "quillvane/services/epochs/epoch_entity_rules.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

// With QV_BENCH_FIRST_FRAME=1 the start-up benchmark learns when the list
// first shows entries: the first day card of the process drawn.
void reportFirstCardDraw(Gtk::Widget& card) {
  static bool reported = false;
  const char* flag = std::getenv("QV_BENCH_FIRST_FRAME");
  if (reported || flag == nullptr || std::strcmp(flag, "1") != 0) return;
  auto connection = std::make_shared<sigc::connection>();
  *connection = card.signal_draw().connect(
      [connection](const Cairo::RefPtr<Cairo::Context>&) {
        if (!std::exchange(reported, true)) {
          std::fputs("first-day-card\n", stderr);
          std::fflush(stderr);
        }
        connection->disconnect();
        return false;
      },
      false);
}

}  // namespace

EpochsForDay::EpochsForDay(std::vector<EpochEntity> epochs, std::string dayKey, bool expanded,
                           EpochEntryActions actions,
                           std::function<void(const std::string& dayKey, bool expanded)> onExpansionChanged,
                           EpochsBloc& store, const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      epochs_(std::move(epochs)),
      day_key_(std::move(dayKey)),
      on_expansion_changed_(std::move(onExpansionChanged)),
      clock_(clock) {
  set_name("epoch-day-" + day_key_);
  std::reverse(epochs_.begin(), epochs_.end());

  day_label_.set_xalign(0);
  day_label_.get_style_context()->add_class("qv-title");
  day_icon_.set_from_icon_name("x-office-calendar-symbolic", Gtk::ICON_SIZE_MENU);
  count_label_.get_style_context()->add_class("qv-muted");
  count_row_.pack_start(day_icon_, false, false);
  count_row_.pack_start(count_label_, false, false);
  header_texts_.pack_start(day_label_, false, false);
  header_texts_.pack_start(count_row_, false, false);
  header_.pack_start(header_texts_, true, true);
  expander_.set_label_widget(header_);
  // The expander gives its title only its natural width, whatever it is
  // asked: the total floats over the title row at the card's right edge, and
  // a press on it still opens and closes the card.
  total_label_.get_style_context()->add_class("qv-chip");
  header_overlay_.add(expander_);
  header_overlay_.add_overlay(total_label_);
  header_overlay_.set_overlay_pass_through(total_label_, true);
  header_overlay_.signal_get_child_position().connect(sigc::mem_fun(*this, &EpochsForDay::placeTotal), false);

  for (std::size_t i = 0; i < epochs_.size(); ++i) {
    // A divider under the header, thinner ones between entries.
    separators_.push_back(std::make_unique<Gtk::Separator>());
    if (i > 0) separators_.back()->set_opacity(0.5);
    body_.pack_start(*separators_.back(), false, false);
    entries_.push_back(std::make_unique<EpochListEntry>(epochs_[i], actions, clock_));
    body_.pack_start(*entries_.back(), false, false);
  }
  expander_.add(body_);
  expander_.set_expanded(expanded);
  expander_.property_expanded().signal_changed().connect([this] {
    showExpansion();
    if (on_expansion_changed_) on_expansion_changed_(day_key_, expander_.get_expanded());
  });
  pack_start(header_overlay_, false, false);
  set_margin_bottom(8);
  showExpansion();
  refresh();
  show_all();
  reportFirstCardDraw(*this);

  timer_subscription_ = store.timerPipe().listen([this](const TimerEvents& event) {
    if (event.kind == TimerEventsEnum::impulse || event.kind == TimerEventsEnum::stop) refresh();
  });
}

EpochsForDay::~EpochsForDay() { timer_subscription_ = Subscription(); }

void EpochsForDay::refresh() {
  day_label_.set_text(formatLocalDayLabel(epochs_.front().start, clock_));
  count_label_.set_text(entryCountText(epochs_.size()));
  total_label_.set_text(TimeUtils::formatDuration(epochs::sumDurations(epochs_, clock_)));
  // The header is no label, so the expander would reach assistive tools as a
  // nameless toggle: it is named with the texts it shows.
  const Glib::ustring name = day_label_.get_text() + ", " + count_label_.get_text() + ", " + total_label_.get_text();
  if (Glib::RefPtr<Atk::Object> accessible = expander_.get_accessible(); accessible && accessible->get_name() != name) {
    accessible->set_name(name);
  }
  for (auto& entry : entries_) entry->refresh();
}

bool EpochsForDay::placeTotal(Gtk::Widget* widget, Gdk::Rectangle& allocation) {
  if (widget != &total_label_) return false;
  int minimum = 0;
  int width = 0;
  int height = 0;
  total_label_.get_preferred_width(minimum, width);
  total_label_.get_preferred_height(minimum, height);
  int x = 0;
  int y = 0;
  header_.translate_coordinates(header_overlay_, 0, 0, x, y);
  allocation.set_x(std::max(0, header_overlay_.get_allocated_width() - width));
  allocation.set_y(std::max(0, y + (header_.get_allocated_height() - height) / 2));
  allocation.set_width(width);
  allocation.set_height(height);
  return true;
}

void EpochsForDay::showExpansion() {
  // An open card is drawn as a raised card, a closed one plain.
  auto style = get_style_context();
  if (expander_.get_expanded()) {
    style->add_class("qv-card");
  } else {
    style->remove_class("qv-card");
  }
}

}  // namespace qv
