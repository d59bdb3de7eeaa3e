#include "quillvane/screens/tracker/epoch_list_entry.h"

#include <utility>

#include "quillvane/screens/tracker/compact_button.h"
#include "quillvane/utils/time_utils.h"

namespace qv {

namespace {

std::optional<DateTime> localEnd(const schema::EpochEntity& epoch) {
  if (!epoch.end) return std::nullopt;
  return DateTime::local(*epoch.end);
}

}  // namespace

EpochListEntry::EpochListEntry(schema::EpochEntity epoch, EpochEntryActions actions, const Clock& clock)
    : epoch_(std::move(epoch)), actions_(std::move(actions)), clock_(clock) {
  set_name("epoch-entry-" + epoch_.id.value_or(""));
  set_visible_window(false);
  add_events(Gdk::BUTTON_PRESS_MASK | Gdk::BUTTON_RELEASE_MASK | Gdk::ENTER_NOTIFY_MASK | Gdk::LEAVE_NOTIFY_MASK);
  const bool running = !epoch_.end.has_value();

  if (running) {
    running_logo_ = std::make_unique<StopwatchLogo>(16);
    title_row_.pack_start(*running_logo_, false, false);
  }
  title_.set_text(epoch_.title.empty() ? "Untitled entry" : epoch_.title);
  title_.set_xalign(0);
  title_.set_ellipsize(Pango::ELLIPSIZE_END);
  title_.get_style_context()->add_class("qv-body");
  title_row_.pack_start(title_, true, true);
  summary_.pack_start(title_row_, false, false);

  meta_.set_selection_mode(Gtk::SELECTION_NONE);
  meta_.set_column_spacing(6);
  meta_.set_row_spacing(2);
  meta_.set_max_children_per_line(4);
  meta_.set_homogeneous(false);
  // At their own widths from the title's edge: a flow box spreads the spare
  // width of a line over its cells, which would centre the time and stretch
  // the pills.
  meta_.set_halign(Gtk::ALIGN_START);
  time_.set_text(TimeUtils::epochEntityLabel(DateTime::local(epoch_.start), localEnd(epoch_)));
  time_.get_style_context()->add_class("qv-muted");
  time_.set_xalign(0);
  time_.set_halign(Gtk::ALIGN_START);
  meta_.add(time_);
  if (epoch_.visibility == "team" && epoch_.workspaceId) {
    addPill("Team", new WorkspaceDot(*epoch_.workspaceId));
  }
  if (epoch_.isBillable) {
    // A money sign, crossed out when not billable.
    auto* icon = new Gtk::Label();
    icon->set_markup(*epoch_.isBillable ? "$" : "<s>$</s>");
    icon->get_style_context()->add_class("qv-muted");
    addPill(*epoch_.isBillable ? "Billable" : "Non-billable", icon);
  }
  summary_.pack_start(meta_, false, false);
  row_.pack_start(summary_, true, true);

  duration_.get_style_context()->add_class("qv-chip");
  duration_.set_valign(Gtk::ALIGN_CENTER);
  row_.pack_start(duration_, false, false);

  action_icon_.set_from_icon_name(running ? "media-playback-stop-symbolic" : "media-playback-start-symbolic",
                                  Gtk::ICON_SIZE_BUTTON);
  action_.set_image(action_icon_);
  action_.set_always_show_image(true);
  action_.set_label(running ? "Stop" : "Start");
  action_.get_style_context()->add_class(running ? "qv-filled" : "qv-outlined");
  action_.set_valign(Gtk::ALIGN_CENTER);
  action_.set_focus_on_click(false);
  useCompactSides(action_);
  action_.signal_clicked().connect([this, running] {
    if (action_repeats_.isRepeat()) return;
    if (running) {
      if (actions_.stop) actions_.stop();
    } else if (actions_.start) {
      actions_.start(epoch_);
    }
  });
  row_.pack_start(action_, false, false);
  row_.set_margin_top(6);
  row_.set_margin_bottom(6);
  row_.set_margin_start(8);
  row_.set_margin_end(8);
  add(row_);
  refresh();
  show_all();
}

void EpochListEntry::addPill(const std::string& text, Gtk::Widget* leading) {
  // Managed: the flow box owns the pill and the pill its parts.
  auto* pill = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 4));
  pill->get_style_context()->add_class("qv-chip");
  pill->set_halign(Gtk::ALIGN_START);
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->get_style_context()->add_class("qv-muted");
  pill->pack_start(*Gtk::manage(leading), false, false);
  pill->pack_start(*label, false, false);
  meta_.add(*pill);
  pills_.push_back(pill);
  pill_texts_.push_back(text);
}

std::vector<std::string> EpochListEntry::pillTexts() const { return pill_texts_; }

void EpochListEntry::refresh() {
  duration_.set_text(TimeUtils::durationFormatted(DateTime::local(epoch_.start), localEnd(epoch_), false, clock_));
}

bool EpochListEntry::on_button_press_event(GdkEventButton* event) {
  if (event->button == 1) pressed_ = event->type == GDK_BUTTON_PRESS;
  return true;
}

bool EpochListEntry::on_button_release_event(GdkEventButton* event) {
  if (event->button != 1) return true;
  const bool opens = std::exchange(pressed_, false);
  if (opens && actions_.open) actions_.open(epoch_);
  return true;
}

bool EpochListEntry::on_enter_notify_event(GdkEventCrossing*) {
  set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
  return false;
}

bool EpochListEntry::on_leave_notify_event(GdkEventCrossing*) {
  unset_state_flags(Gtk::STATE_FLAG_PRELIGHT);
  return false;
}

}  // namespace qv
