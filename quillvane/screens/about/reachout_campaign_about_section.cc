#include "quillvane/screens/about/reachout_campaign_about_section.h"

#include "base/async/detach.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/reachout/reachout_prompt_observer.h"
#include "quillvane/services/reachout/reachout_service.h"
#include "quillvane/services/reachout/reachout_state.h"

namespace qv {

ReachoutCampaignAboutSectionController::ReachoutCampaignAboutSectionController(Collaborators collaborators)
    : with_(std::move(collaborators)) {
  load();
}

ReachoutCampaignAboutSectionController::~ReachoutCampaignAboutSectionController() { *alive_ = false; }

void ReachoutCampaignAboutSectionController::load() {
  loading_ = true;
  detach(runLoad(this, alive_, ++load_number_), [](std::exception_ptr) {});
}

Task<void> ReachoutCampaignAboutSectionController::runLoad(ReachoutCampaignAboutSectionController* self,
                                                           std::shared_ptr<bool> alive, int number) {
  const std::string authState =
      reachoutAuthState(self->with_.apiBloc ? self->with_.apiBloc->state() : AuthState(AuthInitial{}));
  std::shared_ptr<ReachoutService> service = self->with_.service;
  std::shared_ptr<PreferenceStore> preferences = self->with_.preferences;
  const Clock* clock = self->with_.clock;
  std::optional<ReachoutCampaign> campaign;
  bool submitted = false;
  try {
    const ReachoutEligibility eligibility = co_await service->getEligibleCampaign(authState);
    if (eligibility.campaign && preferences) {
      ReachoutState state(*preferences, *clock);
      const ReachoutCampaignLocalState local = co_await state.getReachoutCampaignLocalState(eligibility.campaign->slug);
      campaign = eligibility.campaign;
      submitted = local.submitted;
    }
  } catch (...) {
    campaign.reset();
  }
  if (!*alive || number != self->load_number_) co_return;
  self->loading_ = false;
  self->campaign_ = std::move(campaign);
  self->submitted_ = submitted;
  self->notifyListeners();
}

void ReachoutCampaignAboutSectionController::openCampaign() {
  if (!campaign_ || !with_.preferences) return;
  detach(runOpen(this, alive_, *campaign_), [](std::exception_ptr) {});
}

Task<void> ReachoutCampaignAboutSectionController::runOpen(ReachoutCampaignAboutSectionController* self,
                                                           std::shared_ptr<bool> alive, ReachoutCampaign campaign) {
  std::shared_ptr<PreferenceStore> preferences = self->with_.preferences;
  ReachoutState state(*preferences, *self->with_.clock);
  std::function<Task<bool>(std::string)> open = self->with_.openUrl;
  const std::string url = campaign.url;
  std::function<Task<bool>()> opener = [open, url] { return openReachoutCampaignLink(open, url); };
  bool opened = false;
  try {
    opened = co_await state.launchAndRecordReachoutCampaignOpen(campaign.slug, std::move(opener));
  } catch (...) {
    opened = false;
  }
  if (opened && *alive) self->load();
}

ReachoutCampaignAboutSection::ReachoutCampaignAboutSection(
    std::unique_ptr<ReachoutCampaignAboutSectionController> controller)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), controller_(std::move(controller)) {
  set_name("about-feedback");
  set_margin_top(8);
  heading_.set_text("Feedback");
  heading_.set_xalign(0);
  heading_.get_style_context()->add_class("qv-title-large");
  heading_.get_style_context()->add_class("qv-about-heading");
  heading_.get_accessible()->set_role(Atk::ROLE_HEADING);
  icon_.set_from_icon_name("mail-message-new-symbolic", Gtk::ICON_SIZE_LARGE_TOOLBAR);
  external_.set_from_icon_name("send-to-symbolic", Gtk::ICON_SIZE_BUTTON);
  // Campaign texts come from a server: plain text, never markup.
  title_.set_use_markup(false);
  subtitle_.set_use_markup(false);
  title_.set_xalign(0);
  subtitle_.set_xalign(0);
  title_.set_line_wrap(true);
  subtitle_.set_line_wrap(true);
  title_.get_style_context()->add_class("qv-body");
  subtitle_.get_style_context()->add_class("qv-body-secondary");
  title_.set_name("about-feedback-title");
  subtitle_.set_name("about-feedback-subtitle");
  texts_.pack_start(title_, Gtk::PACK_SHRINK);
  texts_.pack_start(subtitle_, Gtk::PACK_SHRINK);
  row_box_.pack_start(icon_, Gtk::PACK_SHRINK);
  row_box_.pack_start(texts_, Gtk::PACK_EXPAND_WIDGET);
  row_box_.pack_start(external_, Gtk::PACK_SHRINK);
  row_.set_name("about-feedback-row");
  row_.set_relief(Gtk::RELIEF_NONE);
  row_.add(row_box_);
  row_.signal_clicked().connect([this] { controller_->openCampaign(); });
  pack_start(heading_, Gtk::PACK_SHRINK);
  pack_start(row_, Gtk::PACK_SHRINK);
  show_all_children();
  set_no_show_all(true);
  subscription_ = controller_->addListener([this] { refresh(); });
  refresh();
}

void ReachoutCampaignAboutSection::refresh() {
  const auto& campaign = controller_->campaign();
  set_visible(campaign.has_value());
  if (!campaign) return;
  title_.set_text(campaign->title);
  subtitle_.set_text(controller_->subtitle());
  row_.get_accessible()->set_name(campaign->title);
  // A button reads out its name alone: the subtitle goes with it as its description.
  row_.get_accessible()->set_description(controller_->subtitle());
}

}  // namespace qv
