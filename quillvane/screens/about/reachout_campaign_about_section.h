// The about screen's feedback entry. On creation it loads once: the
// eligibility request with the current sign-in state and, with a campaign,
// that campaign's local state (no throttle, launch count or suppression
// applies). Loading, failed or without a campaign it shows nothing; with one
// it shows "Feedback" and one row that opens the campaign, saying whether it
// was already opened on this device. An open that succeeded reloads.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/reachout/reachout_campaign.h"

namespace qv {

class ApiBloc;
class PreferenceStore;
class ReachoutService;

inline constexpr char kReachoutOpenedSubtitle[] = "You have already opened this feedback form on this device.";
inline constexpr char kReachoutOpenSubtitle[] = "Tap to open the feedback form in your browser.";

class ReachoutCampaignAboutSectionController : public ChangeNotifier {
 public:
  struct Collaborators {
    std::shared_ptr<ReachoutService> service;
    std::shared_ptr<PreferenceStore> preferences;
    std::shared_ptr<ApiBloc> apiBloc;  // null: "unknown"
    // Opens the link in the browser; true when it was opened.
    std::function<Task<bool>(std::string url)> openUrl;
    const Clock* clock = &SystemClock::instance();
  };

  explicit ReachoutCampaignAboutSectionController(Collaborators collaborators);
  ~ReachoutCampaignAboutSectionController() override;

  bool isLoading() const { return loading_; }
  // The campaign to show; none while loading, after a failure or without one.
  const std::optional<ReachoutCampaign>& campaign() const { return campaign_; }
  bool submitted() const { return submitted_; }
  std::string subtitle() const { return submitted_ ? kReachoutOpenedSubtitle : kReachoutOpenSubtitle; }

  void openCampaign();

 private:
  void load();
  static Task<void> runLoad(ReachoutCampaignAboutSectionController* self, std::shared_ptr<bool> alive, int number);
  static Task<void> runOpen(ReachoutCampaignAboutSectionController* self, std::shared_ptr<bool> alive,
                            ReachoutCampaign campaign);

  Collaborators with_;
  bool loading_ = false;
  std::optional<ReachoutCampaign> campaign_;
  bool submitted_ = false;
  int load_number_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The entry's widgets: an 8 px gap, the heading and the clickable row.
class ReachoutCampaignAboutSection : public Gtk::Box {
 public:
  explicit ReachoutCampaignAboutSection(std::unique_ptr<ReachoutCampaignAboutSectionController> controller);

  ReachoutCampaignAboutSectionController& controller() { return *controller_; }
  Gtk::Label& heading() { return heading_; }
  Gtk::Button& row() { return row_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& subtitle() { return subtitle_; }

 private:
  void refresh();

  std::unique_ptr<ReachoutCampaignAboutSectionController> controller_;
  Gtk::Label heading_;
  Gtk::Button row_;
  Gtk::Box row_box_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Image icon_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  Gtk::Image external_;
  Subscription subscription_;
};

}  // namespace qv
