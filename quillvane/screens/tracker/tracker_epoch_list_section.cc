#include "quillvane/screens/tracker/tracker_epoch_list_section.h"

#include <utility>

namespace qv {

TrackerEpochListSection::TrackerEpochListSection(std::shared_ptr<EpochsBloc> store,
                                                 std::shared_ptr<WorkspaceFilterBloc> filter,
                                                 EpochWindowState& window, EpochEntryActions actions,
                                                 const Clock& clock)
    : store_(std::move(store)), window_(window), actions_(std::move(actions)), clock_(clock) {
  set_name("tracker-epoch-list");
  set_vexpand(true);
  set_transition_type(Gtk::STACK_TRANSITION_TYPE_NONE);
  progress_.start();
  progress_.set_halign(Gtk::ALIGN_CENTER);
  progress_.set_valign(Gtk::ALIGN_CENTER);
  add(progress_, "progress");
  empty_.get_style_context()->add_class("qv-body-secondary");
  add(empty_, "empty");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(panel_);
  add(scroller_, "list");
  show_all();
  set_visible_child("progress");

  auto adjustment = scroller_.get_vadjustment();
  // Scrolls only: a list still being laid out does not widen the window.
  adjustment->signal_value_changed().connect([this] { handleEpochScroll(); });

  if (filter) {
    filter_subscription_ = filter->filter().listen([this](const WorkspaceFilter&) {
      exhausted_ = false;
      shown_before_growth_.reset();
    });
  }
  days_subscription_ = store_->epochsByDaySingleValue(window_.recentLimit).listen([this](const EpochDays& days) {
    onDays(days);
  });
}

TrackerEpochListSection::~TrackerEpochListSection() {
  settle_.disconnect();
  days_subscription_ = Subscription();
  filter_subscription_ = Subscription();
}

void TrackerEpochListSection::onDays(const EpochDays& days) {
  shown_epochs_ = epochCount(days);
  if (shown_before_growth_) {
    if (shown_epochs_ <= *shown_before_growth_) exhausted_ = true;
    shown_before_growth_.reset();
  }
  // A full window may have more behind it (new Epochs came in).
  if (shown_epochs_ >= static_cast<std::size_t>(window_.recentLimit)) exhausted_ = false;
  // A hidden spinner still animates and would wake the loop every frame.
  progress_.stop();
  if (days.empty()) {
    days_.clear();
    expansion_.clear();
    set_visible_child("empty");
  } else {
    rebuild(days);
    set_visible_child("list");
  }
  if (window_.expanding) {
    // After this frame: the redraw runs before low-priority idles.
    settle_.disconnect();
    settle_ = Glib::signal_idle().connect(
        [this] {
          settleEpochExpansion();
          return false;
        },
        Glib::PRIORITY_LOW);
  }
}

void TrackerEpochListSection::rebuild(const EpochDays& days) {
  std::vector<std::string> keys;
  keys.reserve(days.size());
  for (const auto& day : days) keys.push_back(epochDayKey(day));
  expansion_ = mergeDayExpansion(keys, expansion_);

  const double kept = scroller_.get_vadjustment()->get_value();
  days_.clear();
  for (std::size_t i = 0; i < days.size(); ++i) {
    auto onExpansion = [this](const std::string& key, bool open) { expansion_[key] = open; };
    auto found = expansion_.find(keys[i]);
    const bool open = found != expansion_.end() && found->second;
    days_.push_back(std::make_unique<EpochsForDay>(days[i], keys[i], open, actions_, onExpansion, *store_, clock_));
    panel_.pack_start(*days_.back(), false, false);
  }
  scroller_.get_vadjustment()->set_value(kept);
}

void TrackerEpochListSection::handleEpochScroll() {
  auto adjustment = scroller_.get_vadjustment();
  const double maxExtent = adjustment->get_upper() - adjustment->get_page_size();
  const double remaining = maxExtent - adjustment->get_value();
  if (!EpochWindowGrowth::shouldGrow(remaining, maxExtent, window_.expanding, exhausted_)) return;
  window_.expanding = true;
  window_.recentLimit += EpochWindowGrowth::kStep;
  shown_before_growth_ = shown_epochs_;
  store_->setEpochWindowLimit(window_.recentLimit);
}

void TrackerEpochListSection::settleEpochExpansion() { window_.expanding = false; }

}  // namespace qv
