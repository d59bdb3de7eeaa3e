#include "quillvane/screens/tracking_settings/pattern_contribution_share_panel.h"

#include <chrono>

#include "base/async/detach.h"
#include "quillvane/screens/tracking_settings/pattern_contribution_dialogs.h"
#include "quillvane/theme/app_frame.h"

namespace qv::autotracking {
namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

std::string successMessage(const PatternContributionReceipt& receipt) {
  return "Shared successfully. Receipt " + receipt.receiptId + ".";
}

}  // namespace

PatternContributionSharePanel::PatternContributionSharePanel(BuildCallback build,
                                                             std::shared_ptr<PatternContributionShareService> service,
                                                             const Clock& clock)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 12), build_(std::move(build)), service_(std::move(service)), clock_(&clock) {
  set_name(kName);

  period_.append("1", "Last day");
  period_.append("7", "Last 7 days");
  period_.append("31", "Last 31 days");
  period_.set_active_id("7");
  period_.set_name("pattern-contribution-period");
  period_.get_accessible()->set_name("Period");
  period_.set_halign(Gtk::ALIGN_START);
  period_.signal_changed().connect([this] { onPeriodChanged(); });
  pack_start(period_, Gtk::PACK_SHRINK);

  share_icon_.set_from_icon_name("emblem-shared-symbolic", Gtk::ICON_SIZE_BUTTON);
  share_.set_image(share_icon_);
  share_.set_always_show_image(true);
  share_.set_label("Share data");
  share_.set_name("share-pattern-data");
  share_.get_style_context()->add_class("qv-filled");
  share_.get_style_context()->add_class("suggested-action");
  share_.set_halign(Gtk::ALIGN_START);
  share_.signal_clicked().connect([this] { onShareClicked(); });
  pack_start(share_, Gtk::PACK_SHRINK);

  retry_.set_name("retry-pattern-contribution");
  retry_.set_relief(Gtk::RELIEF_NONE);
  retry_.set_halign(Gtk::ALIGN_START);
  retry_.set_no_show_all(true);
  retry_.signal_clicked().connect([this] { onRetryClicked(); });
  pack_start(retry_, Gtk::PACK_SHRINK);

  result_.set_name("pattern-contribution-result");
  result_.set_line_wrap(true);
  result_.set_max_width_chars(1);
  result_.set_xalign(0);
  result_.set_selectable(true);
  result_.set_no_show_all(true);
  pack_start(result_, Gtk::PACK_SHRINK);

  refresh();
}

PatternContributionSharePanel::~PatternContributionSharePanel() { *alive_ = false; }

void PatternContributionSharePanel::onPeriodChanged() {
  const Glib::ustring id = period_.get_active_id();
  period_days_ = id == "1" ? 1 : id == "31" ? 31 : 7;
}

void PatternContributionSharePanel::onShareClicked() {
  if (busy_) return;
  detach(share(this, alive_));
}

void PatternContributionSharePanel::onRetryClicked() {
  if (busy_) return;
  detach(retry(this, alive_));
}

Task<void> PatternContributionSharePanel::share(PatternContributionSharePanel* panel, Alive alive) {
  panel->setBusy(true);
  panel->setMessage(std::nullopt);
  const Instant end = panel->clock_->now();
  const Instant start = end - std::chrono::seconds(kSecondsPerDay * panel->period_days_);

  std::optional<PatternContributionDraft> draft;
  try {
    Task<PatternContributionDraft> building = panel->build_(start, end);
    draft.emplace(co_await std::move(building));
  } catch (...) {
    draft.reset();
  }
  if (!*alive) co_return;
  if (!draft) {
    panel->setBusy(false);
    panel->setMessage(std::string(kNoShareableDataMessage));
    co_return;
  }

  auto dialog =
      std::make_unique<PatternContributionConfirmationDialog>(panel->parentWindow(), *draft, panel->themeClass());
  dialog->present();
  Task<bool> answering = dialog->result();
  const bool confirmed = co_await std::move(answering);
  dialog.reset();
  if (!*alive) co_return;
  if (!confirmed) {
    panel->setBusy(false);
    co_return;
  }
  Task<void> delivering = deliver(panel, alive, std::move(draft));
  co_await std::move(delivering);
}

Task<void> PatternContributionSharePanel::retry(PatternContributionSharePanel* panel, Alive alive) {
  panel->setBusy(true);
  Task<void> delivering = deliver(panel, alive, std::nullopt);
  co_await std::move(delivering);
}

Task<void> PatternContributionSharePanel::deliver(PatternContributionSharePanel* panel, Alive alive,
                                                  std::optional<PatternContributionDraft> draft) {
  std::shared_ptr<PatternContributionShareService> service = panel->service_;
  std::optional<std::string> message;
  std::exception_ptr other;
  try {
    Task<PatternContributionReceipt> sending = draft ? service->submit(std::move(*draft)) : service->retry();
    const PatternContributionReceipt receipt = co_await std::move(sending);
    message = successMessage(receipt);
  } catch (const PatternContributionFailure& failure) {
    message = failure.displayMessage();
  } catch (...) {
    other = std::current_exception();
  }
  if (!*alive) co_return;
  if (message) panel->setMessage(std::move(message));
  panel->setBusy(false);
  if (other) std::rethrow_exception(other);
}

void PatternContributionSharePanel::setBusy(bool busy) {
  busy_ = busy;
  refresh();
}

void PatternContributionSharePanel::setMessage(std::optional<std::string> message) {
  message_ = std::move(message);
  refresh();
}

void PatternContributionSharePanel::refresh() {
  period_.set_sensitive(!busy_);
  share_.set_sensitive(!busy_);
  retry_.set_sensitive(!busy_);
  retry_.set_visible(service_ && service_->hasPendingDraft());
  result_.set_text(message_.value_or(""));
  result_.set_visible(message_.has_value());
}

std::string PatternContributionSharePanel::themeClass() {
  for (Gtk::Widget* widget = this; widget != nullptr; widget = widget->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(widget)) return frame->activeTheme().cssClass;
  }
  return {};
}

Gtk::Window* PatternContributionSharePanel::parentWindow() {
  return dynamic_cast<Gtk::Window*>(get_toplevel());
}

}  // namespace qv::autotracking
