// The panel of the tracking settings page with which a person shares the
// pattern contribution of a recent period: a period selector, "Share data",
// "Retry" while the service keeps an uncertain delivery, and the result
// message. Nothing is sent without the confirmation dialog's "Confirm and
// share". One share or retry runs at a time (the controls are disabled
// meanwhile); an operation that outlives the panel finishes without
// touching it. Keys are widget names.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/time/instant.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_draft.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_share_service.h"

namespace qv::autotracking {

class PatternContributionSharePanel : public Gtk::Box {
 public:
  // Builds the draft of [periodStart, periodEnd); any failure is shown as
  // kNoShareableDataMessage.
  using BuildCallback = std::function<Task<PatternContributionDraft>(Instant periodStart, Instant periodEnd)>;

  static constexpr char kName[] = "pattern-contribution-panel";
  static constexpr char kNoShareableDataMessage[] = "No shareable data could be prepared.";

  // `clock` gives the end of the period; it must outlive the panel.
  PatternContributionSharePanel(BuildCallback build, std::shared_ptr<PatternContributionShareService> service,
                                const Clock& clock = SystemClock::instance());
  ~PatternContributionSharePanel() override;

  int periodDays() const { return period_days_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& resultMessage() const { return message_; }

  Gtk::ComboBoxText& periodSelector() { return period_; }
  Gtk::Button& shareButton() { return share_; }
  Gtk::Button& retryButton() { return retry_; }
  Gtk::Label& resultLabel() { return result_; }

 private:
  using Alive = std::shared_ptr<bool>;

  static Task<void> share(PatternContributionSharePanel* panel, Alive alive);
  static Task<void> retry(PatternContributionSharePanel* panel, Alive alive);
  // Sends (submit or retry) and shows the outcome; other errors pass on.
  static Task<void> deliver(PatternContributionSharePanel* panel, Alive alive,
                            std::optional<PatternContributionDraft> draft);
  void onShareClicked();
  void onRetryClicked();
  void onPeriodChanged();
  void setBusy(bool busy);
  void setMessage(std::optional<std::string> message);
  void refresh();
  Gtk::Window* parentWindow();
  // The CSS class of the theme of the frame the panel is shown in.
  std::string themeClass();

  BuildCallback build_;
  std::shared_ptr<PatternContributionShareService> service_;
  const Clock* clock_;
  int period_days_ = 7;
  bool busy_ = false;
  std::optional<std::string> message_;
  Alive alive_ = std::make_shared<bool>(true);

  Gtk::ComboBoxText period_;
  Gtk::Button share_;
  Gtk::Image share_icon_;
  Gtk::Button retry_{"Retry"};
  Gtk::Label result_;
};

}  // namespace qv::autotracking
