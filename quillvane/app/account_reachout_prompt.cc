#include "quillvane/app/account_reachout_prompt.h"

#include "base/async/detach.h"
#include "quillvane/app/account_routes.h"
#include "quillvane/bloc/api_bloc.h"
#include "quillvane/config/app_config.h"
#include "quillvane/di/di.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/reachout/reachout_service.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

namespace {

enum Response { kNotNow = 1, kDontAskAgain = 2, kShare = 3 };

Task<bool> openThrough(BrowserOpener open, std::string url) {
  try {
    co_await open(std::move(url));
  } catch (...) {
    co_return false;
  }
  co_return true;
}

void plainText(Gtk::Label& label, const std::string& text, const char* style) {
  // Campaign texts come from a server: never markup.
  label.set_use_markup(false);
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  label.set_max_width_chars(48);
  label.get_style_context()->add_class(style);
}

}  // namespace

std::function<Task<bool>(std::string url)> campaignOpener(BrowserOpener open) {
  return [open = std::move(open)](std::string url) { return openThrough(open, std::move(url)); };
}

ReachoutCampaignDialog::ReachoutCampaignDialog(Gtk::Window* parent, const std::string& themeClass,
                                               const ReachoutCampaign& campaign, ReachoutDialogActions actions)
    : actions_(std::move(actions)) {
  set_name("reachout-dialog");
  // A dialog is a window of its own: it takes the theme of the frame it is over.
  get_style_context()->add_class("qv-dialog");
  if (!themeClass.empty()) get_style_context()->add_class(themeClass);
  set_title(campaign.title);
  set_modal(true);
  if (parent != nullptr) set_transient_for(*parent);
  set_border_width(16);
  Gtk::Box& area = *get_content_area();
  area.set_spacing(12);
  plainText(title_, campaign.title, "qv-dialog-title");
  title_.set_name("reachout-dialog-title");
  title_.get_accessible()->set_role(Atk::ROLE_HEADING);
  plainText(text_, campaign.description.empty() ? kReachoutFallbackInvitation : campaign.description, "qv-body");
  text_.set_name("reachout-dialog-text");
  area.pack_start(title_, Gtk::PACK_SHRINK);
  area.pack_start(text_, Gtk::PACK_SHRINK);
  add_button("Not now", kNotNow)->set_name("reachout-not-now");
  add_button("Don't ask again", kDontAskAgain)->set_name("reachout-dont-ask-again");
  Gtk::Button* share = add_button("Share your experience", kShare);
  share->set_name("reachout-share");
  share->get_style_context()->add_class("qv-filled");
  set_default_response(kShare);
  show_all_children();
}

void ReachoutCampaignDialog::on_response(int response) {
  if (busy_) return;
  switch (response) {
    case kNotNow:
      finish(ReachoutDialogResult::dismissed);
      return;
    case kDontAskAgain:
      busy_ = true;
      detach(suppress(this, alive_, actions_.suppress), [](std::exception_ptr) {});
      return;
    case kShare:
      busy_ = true;
      detach(share(this, alive_, actions_.share), [](std::exception_ptr) {});
      return;
    default:
      // Escape or the window's close button.
      finish(std::nullopt);
  }
}

Task<void> ReachoutCampaignDialog::suppress(ReachoutCampaignDialog* dialog, std::shared_ptr<bool> alive,
                                            std::function<Task<void>()> action) {
  std::exception_ptr failure;
  try {
    if (action) co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!*alive) co_return;
  dialog->busy_ = false;
  if (failure) {
    dialog->done_.fail(failure);
    dialog->hide();
    co_return;
  }
  dialog->finish(ReachoutDialogResult::suppressed);
}

Task<void> ReachoutCampaignDialog::share(ReachoutCampaignDialog* dialog, std::shared_ptr<bool> alive,
                                         std::function<Task<bool>()> action) {
  bool opened = false;
  try {
    if (action) opened = co_await action();
  } catch (...) {
    opened = false;
  }
  if (!*alive) co_return;
  dialog->busy_ = false;
  // A link that did not open keeps the dialog.
  if (opened) dialog->finish(ReachoutDialogResult::opened);
}

void ReachoutCampaignDialog::finish(std::optional<ReachoutDialogResult> result) {
  hide();
  if (!done_.isCompleted()) done_.complete(result);
}

ReachoutPromptFrame::ReachoutPromptFrame(std::unique_ptr<Gtk::Widget> screens, ObserverFactory observer,
                                         std::function<std::shared_ptr<NavigationService>()> navigation,
                                         BrowserOpener open)
    : screens_(std::move(screens)), navigation_(std::move(navigation)), open_(std::move(open)) {
  set_name("reachout-prompt-frame");
  add(*screens_);
  screens_->show();
  observer_ = observer(hooks());
  first_draw_ = signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        first_draw_.disconnect();
        std::shared_ptr<bool> alive = alive_;
        Glib::signal_idle().connect_once([this, alive] {
          if (*alive && observer_) observer_->onFirstFrame();
        });
        return false;
      },
      true);
}

ReachoutPromptFrame::~ReachoutPromptFrame() {
  *alive_ = false;
  first_draw_.disconnect();
  blocked_by_.disconnect();
  observer_.reset();
  dialog_.reset();
  remove();
}

ReachoutPromptObserver::Hooks ReachoutPromptFrame::hooks() {
  ReachoutPromptObserver::Hooks hooks;
  std::shared_ptr<bool> alive = alive_;
  hooks.isOnScreen = [alive] { return *alive; };
  hooks.hasDialogPlace = [this, alive] {
    if (!*alive) return false;
    auto service = navigation_ ? navigation_() : nullptr;
    return service && service->navigator() != nullptr && dynamic_cast<Gtk::Window*>(get_toplevel()) != nullptr;
  };
  hooks.showDialog = [this](const ReachoutCampaign& campaign, ReachoutDialogActions actions) {
    return showDialog(campaign, std::move(actions));
  };
  hooks.showNotice = [navigation = navigation_](const std::string& message) {
    showNoticeOnFollowingPage(navigation, message, AppSnackBarSeverity::info);
  };
  hooks.openUrl = campaignOpener(open_);
  return hooks;
}

Task<std::optional<ReachoutDialogResult>> ReachoutPromptFrame::showDialog(ReachoutCampaign campaign,
                                                                        ReachoutDialogActions actions) {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  std::string themeClass;
  for (Gtk::Widget* widget = this; widget != nullptr; widget = widget->get_parent()) {
    if (auto* frame = dynamic_cast<AppFrame*>(widget)) {
      themeClass = frame->activeTheme().cssClass;
      break;
    }
  }
  dialog_ = std::make_unique<ReachoutCampaignDialog>(window, themeClass, campaign, std::move(actions));
  Task<std::optional<ReachoutDialogResult>> result = dialog_->result();
  // Another modal dialog over the window (the capture set-up at start) keeps
  // the pointer; shown now, the prompt would cover that dialog's buttons.
  blocked_by_.disconnect();
  Gtk::Window* blocker = nullptr;
  for (Gtk::Window* other : Gtk::Window::list_toplevels()) {
    if (other != dialog_.get() && other->get_visible() && other->get_modal() && window != nullptr &&
        other->get_transient_for() == window) {
      blocker = other;
    }
  }
  if (blocker != nullptr) {
    blocked_by_ = blocker->signal_hide().connect([this] {
      blocked_by_.disconnect();
      if (dialog_) dialog_->show();
    });
  } else {
    dialog_->show();
  }
  return result;
}

std::shared_ptr<ReachoutService> sessionReachoutService() {
  std::shared_ptr<const AppConfig> config = Di::find<AppConfig>();
  if (!config) return nullptr;
  ReachoutService::Options options;
  options.baseUrl = config->reachoutBaseUrl();
  return std::make_shared<ReachoutService>(std::move(options));
}

std::unique_ptr<Gtk::Widget> wrapInReachoutPrompt(std::unique_ptr<Gtk::Widget> screens, BrowserOpener open) {
  std::shared_ptr<ReachoutService> service = sessionReachoutService();
  std::shared_ptr<PreferenceStore> preferences = Di::find<PreferenceStore>();
  if (!service || !preferences) return screens;
  ReachoutPromptObserver::Collaborators with;
  with.service = std::move(service);
  with.preferences = std::move(preferences);
  with.apiBloc = Di::find<ApiBloc>();
  with.log = Di::find<AppLogger>();
  auto observer = [with](ReachoutPromptObserver::Hooks hooks) {
    return std::make_unique<ReachoutPromptObserver>(with, std::move(hooks));
  };
  auto navigation = [] { return Di::find<NavigationService>(); };
  return std::make_unique<ReachoutPromptFrame>(std::move(screens), std::move(observer), std::move(navigation),
                                               std::move(open));
}

}  // namespace qv
