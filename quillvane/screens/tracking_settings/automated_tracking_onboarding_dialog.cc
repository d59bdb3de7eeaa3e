#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_dialog.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/screens/tracking_settings/tracking_settings_widgets.h"
#include "quillvane/widgets/feedback/accessible_help_button.h"
#include "quillvane/widgets/feedback/cairo_spinner.h"

namespace qv::autotracking {

namespace {

using Controller = AutomatedTrackingOnboardingController;
using Step = AutomatedTrackingOnboardingStep;
using Component = QuillvaneAutotrackingComponentState;
using Permission = QuillvaneAutotrackingPermissionReadiness;
using Platform = QuillvaneAutotrackingPlatform;
using ReadinessState = QuillvaneAutotrackingReadinessState;
using UrlState = QuillvaneAutotrackingOptionalObservationState;

constexpr char kGuidePath[] = "/docs/desktop/automated-tracking";

int stepNumber(Step step) { return static_cast<int>(step) + 1; }

const char* stepTitle(Step step) {
  switch (step) {
    case Step::capture:
      return "Review captured activity";
    case Step::privacy:
      return "Choose screenshot capture";
    case Step::readiness:
      break;
  }
  return "Complete setup";
}

const char* platformName(Platform platform) {
  switch (platform) {
    case Platform::kdeWayland:
      return "KDE Wayland";
    case Platform::gnomeWayland:
      return "GNOME Wayland";
    case Platform::linuxX11:
      return "Linux X11";
    case Platform::linuxGeneric:
      return "Unsupported Linux desktop";
    case Platform::macos:
      return "macOS";
    case Platform::windows:
      return "Windows";
    case Platform::unsupported:
      break;
  }
  return "Unsupported platform";
}

const char* componentLabel(Component state) {
  switch (state) {
    case Component::notRequired:
      return "Not required";
    case Component::unknown:
      return "Not verified";
    case Component::missing:
      return "Missing";
    case Component::disabled:
      return "Disabled";
    case Component::incompatible:
      return "Incompatible";
    case Component::activationFailed:
      return "Activation failed";
    case Component::degraded:
      return "Degraded";
    case Component::healthy:
      break;
  }
  return "Healthy";
}

const char* permissionLabel(Permission permission) {
  switch (permission) {
    case Permission::notRequired:
      return "Not required";
    case Permission::unknown:
      return "Not verified";
    case Permission::required:
      return "Required";
    case Permission::granted:
      return "Granted";
    case Permission::denied:
      break;
  }
  return "Denied";
}

const char* readinessLabel(ReadinessState state) {
  switch (state) {
    case ReadinessState::ready:
      return "Ready";
    case ReadinessState::degraded:
      return "Degraded";
    case ReadinessState::blocked:
      return "Blocked";
    case ReadinessState::unsupported:
      break;
  }
  return "Unsupported";
}

const char* urlStateLabel(UrlState state) {
  switch (state) {
    case UrlState::unsupported:
      return "Not supported by this source";
    case UrlState::unknown:
      return "Not verified";
    case UrlState::setupRequired:
      return "Setup available";
    case UrlState::ready:
      break;
  }
  return "Ready";
}

bool readyOrDegraded(ReadinessState state) {
  return state == ReadinessState::ready || state == ReadinessState::degraded;
}

std::string withoutScheme(const std::string& address) {
  const auto found = address.find("://");
  return found == std::string::npos ? address : address.substr(found + 3);
}

void announceLive(Gtk::Widget& widget, const std::string& name) {
  if (auto accessible = widget.get_accessible()) {
    accessible->set_name(name);
    // Screen readers announce changes of an alert-like region.
    accessible->set_role(Atk::ROLE_NOTIFICATION);
  }
}

}  // namespace

std::string automatedTrackingGuideUri(const std::string& website) {
  std::string host = withoutScheme(website);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return "https://" + host + kGuidePath;
}

AutomatedTrackingOnboardingDialog::AutomatedTrackingOnboardingDialog(Gtk::Window* parent,
                                                                     std::shared_ptr<Controller> controller,
                                                                     ExternalUrlOpener openUrl,
                                                                     std::string documentationUri)
    : Gtk::Dialog(controller->progress().compact ? "Capture settings for this profile" : "Set up automated capture",
                  true),
      controller_(std::move(controller)),
      open_url_(std::move(openUrl)),
      documentation_uri_(std::move(documentationUri)) {
  set_name(kName);
  if (parent != nullptr) set_transient_for(*parent);
  get_style_context()->add_class("qv-dialog");
  set_default_size(480, 560);
  get_accessible()->set_name(get_title());

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  content_.set_border_width(4);
  scroller_.add(content_);
  frame_.set_border_width(12);
  frame_.pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  frame_.pack_start(actions_, Gtk::PACK_SHRINK);
  overlay_.add(frame_);
  snack_bar_host_.set_valign(Gtk::ALIGN_END);
  overlay_.add_overlay(snack_bar_host_);
  snack_bar_host_.serve(frame_);
  get_content_area()->pack_start(overlay_, Gtk::PACK_EXPAND_WIDGET);

  subscription_ = controller_->addListener([this] { scheduleRebuild(); });
  active_watch_ = property_is_active().signal_changed().connect([this] { onActiveChanged(); });
  rebuild();
  overlay_.show_all();
}

AutomatedTrackingOnboardingDialog::~AutomatedTrackingOnboardingDialog() {
  watchParentClose(false);
  *alive_ = false;
  subscription_ = Subscription();
  pending_rebuild_.disconnect();
  active_watch_.disconnect();
  pulse_.disconnect();
  if (!finished_) closed_.complete();
}

bool AutomatedTrackingOnboardingDialog::on_delete_event(GdkEventAny*) {
  // A close of this window (its frame's button, Escape) is "Later"; it is
  // refused while an operation runs, as that button is disabled then.
  if (!finished_ && !controller_->working()) onSkip();
  return true;
}

void AutomatedTrackingOnboardingDialog::on_show() {
  Gtk::Dialog::on_show();
  watchParentClose(true);
}

void AutomatedTrackingOnboardingDialog::on_hide() {
  watchParentClose(false);
  Gtk::Dialog::on_hide();
}

namespace {
// The one dialog whose parent's close requests are routed; none is shown
// over another, but a second one must not take the first one's hook away.
AutomatedTrackingOnboardingDialog* routing = nullptr;

// GTK's own handler, as it installs it.
void deliverAsGtkDoes(GdkEvent* event, gpointer) { gtk_main_do_event(event); }
}  // namespace

void AutomatedTrackingOnboardingDialog::watchParentClose(bool watch) {
  if (watch == watching_parent_) return;
  if (watch) {
    if (routing != nullptr) return;
    routing = this;
    gdk_event_handler_set(&AutomatedTrackingOnboardingDialog::routeEvent, this, nullptr);
  } else if (routing == this) {
    routing = nullptr;
    gdk_event_handler_set(&deliverAsGtkDoes, nullptr, nullptr);
  }
  watching_parent_ = watch;
}

void AutomatedTrackingOnboardingDialog::routeEvent(GdkEvent* event, gpointer self) {
  auto* dialog = static_cast<AutomatedTrackingOnboardingDialog*>(self);
  Gtk::Window* parent = dialog->get_transient_for();
  GtkWidget* parentWidget = parent != nullptr ? GTK_WIDGET(parent->gobj()) : nullptr;
  if (event->type != GDK_DELETE || parentWidget == nullptr || event->any.window == nullptr ||
      event->any.window != gtk_widget_get_window(parentWidget)) {
    gtk_main_do_event(event);
    return;
  }
  g_object_ref(parentWidget);
  // Hidden at once, so the grab goes before the request is delivered.
  dialog->onParentCloseRequested();
  GtkWidget* grab = gtk_window_group_get_current_grab(gtk_window_get_group(GTK_WINDOW(parentWidget)));
  if (grab != nullptr && gtk_widget_get_toplevel(grab) != parentWidget) {
    // Another modal window (a help text opened from the set-up) still holds
    // the grab: the request goes to the parent all the same.
    if (!gtk_widget_event(parentWidget, event)) gtk_widget_destroy(parentWidget);
  } else {
    gtk_main_do_event(event);
  }
  g_object_unref(parentWidget);
}

void AutomatedTrackingOnboardingDialog::onParentCloseRequested() {
  if (finished_) return;
  // As "Later": the progress is kept, so the next start offers the set-up again.
  act([](Controller& c) { return c.skip(); });
  finish();
}

Gtk::Widget* AutomatedTrackingOnboardingDialog::find(const std::string& name) {
  return findNamedWidget(frame_, name);
}

void AutomatedTrackingOnboardingDialog::scheduleRebuild() {
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  // After the handler that notified: the clicked button may be replaced.
  pending_rebuild_ = Glib::signal_idle().connect([this] {
    rebuild_pending_ = false;
    rebuild();
    return false;
  });
}

void AutomatedTrackingOnboardingDialog::pack(Gtk::Widget& widget) { content_.pack_start(widget, Gtk::PACK_SHRINK); }

void AutomatedTrackingOnboardingDialog::rebuild() {
  pulse_.disconnect();
  busy_bar_ = nullptr;
  for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
  for (Gtk::Widget* child : actions_.get_children()) actions_.remove(*child);
  const bool compact = controller_->progress().compact;
  if (!compact) buildHeader();
  if (controller_->working()) {
    busy_bar_ = Gtk::make_managed<Gtk::ProgressBar>();
    busy_bar_->set_name("automated-onboarding-busy");
    announceLive(*busy_bar_, "Automated capture setup is working");
    pack(*busy_bar_);
    pulse_ = Glib::signal_timeout().connect(
        [this] {
          if (busy_bar_ != nullptr) busy_bar_->pulse();
          return true;
        },
        120);
  }
  if (compact) {
    buildCompactBody();
  } else {
    switch (controller_->progress().step) {
      case Step::capture:
        buildCaptureStep();
        break;
      case Step::privacy:
        buildPrivacyStep();
        break;
      case Step::readiness:
        buildReadinessStep();
        break;
    }
  }
  if (const std::optional<std::string>& message = controller_->message()) {
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    box->set_name("automated-onboarding-operation");
    box->get_style_context()->add_class("qv-card");
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
    icon->set_valign(Gtk::ALIGN_START);
    box->pack_start(*icon, Gtk::PACK_SHRINK);
    box->pack_start(wrappedText(*message), Gtk::PACK_EXPAND_WIDGET);
    announceLive(*box, *message);
    pack(*box);
  }
  buildActions();
  content_.show_all();
  actions_.show_all();
}

void AutomatedTrackingOnboardingDialog::buildHeader() {
  const Step step = controller_->progress().step;
  const int number = stepNumber(step);
  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
  header->set_name("automated-onboarding-progress");
  header->pack_start(wrappedText(stepTitle(step), "qv-title"), Gtk::PACK_SHRINK);
  header->pack_start(wrappedText("Step " + std::to_string(number) + " of 3", "qv-muted"), Gtk::PACK_SHRINK);
  auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
  bar->set_fraction(number / 3.0);
  bar->get_accessible()->set_name("Setup progress");
  header->pack_start(*bar, Gtk::PACK_SHRINK);
  header->get_accessible()->set_name(std::string(stepTitle(step)) + ". Step " + std::to_string(number) + " of 3");
  pack(*header);
}

void AutomatedTrackingOnboardingDialog::buildCompactBody() {
  pack(wrappedText("Choose whether this profile can capture screenshots."));
  buildPrivacyStep();
  const std::optional<QuillvaneAutotrackingReadinessEvidence>& evidence = controller_->readiness();
  if (controller_->working()) {
    pack(wrappedText("Starting capture and checking readiness…"));
  } else if (controller_->captureEnabled()) {
    if (!evidence || !readyOrDegraded(QuillvaneAutotrackingReadiness::evaluate(*evidence).state)) {
      buildReadinessStep();
    } else {
      pack(wrappedText("Capture is on for this profile. Activity capture is ready."));
    }
  } else {
    pack(wrappedText("Capture is off for this profile. Enable it to check readiness."));
  }
}

void AutomatedTrackingOnboardingDialog::buildCaptureStep() {
  pack(wrappedText("Track activity while Quillvane is open, then review it in Timeline."));
  auto* help = Gtk::make_managed<AccessibleHelpButton>(
      "About automated capture",
      "Automated capture records activity cues while Quillvane is open. You can pause capture and continue adding or "
      "editing entries manually. Screenshots are optional, stay off until you enable them, and remain with this "
      "profile.");
  help->set_name("automated-onboarding-capture-help");
  help->set_halign(Gtk::ALIGN_START);
  pack(*help);
  auto feature = [this](const char* iconName, const char* title, const char* text) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 10);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    // At a size the theme ships drawn: any other is scaled from its SVG,
    // which maps the SVG loader into the process for two icons.
    icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_LARGE_TOOLBAR);
    icon->set_valign(Gtk::ALIGN_START);
    auto* texts = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 2);
    texts->pack_start(wrappedText(title, "qv-subtitle"), Gtk::PACK_SHRINK);
    texts->pack_start(wrappedText(text, "qv-body-secondary"), Gtk::PACK_SHRINK);
    row->pack_start(*icon, Gtk::PACK_SHRINK);
    row->pack_start(*texts, Gtk::PACK_EXPAND_WIDGET);
    pack(*row);
  };
  feature("x-office-calendar-symbolic", "Timeline", "Review and correct captured activity.");
  feature("emblem-system-symbolic", "Automated capture settings", "Control privacy, screenshots, and local data.");
}

void AutomatedTrackingOnboardingDialog::buildPrivacyStep() {
  const bool busy = controller_->working();
  pack(wrappedText("Screenshots are optional and stay on this profile."));
  const AutotrackingPrivacyPolicy policy = controller_->runtime().privacyPolicy();
  pack(switchRow("Capture active-window screenshots", "System permission is requested only when needed.",
                 "automated-onboarding-screenshot-consent", policy.captureScreenshots, !busy,
                 [this](bool on) { act([on](Controller& c) { return c.setScreenshotConsent(on); }); }));
  auto* help = Gtk::make_managed<AccessibleHelpButton>(
      "About screenshot capture",
      "Screenshots are optional and are not enabled by base activity capture. Quillvane requests operating-system "
      "permission only when permission is needed for screenshots. You can change this choice later in Automated "
      "capture settings. If this desktop does not support active-window screenshots, activity capture can still "
      "remain available.");
  help->set_name("automated-onboarding-screenshot-help");
  help->set_halign(Gtk::ALIGN_START);
  pack(*help);
  const AutotrackingScreenshotAvailability stateAvailability =
      controller_->runtime().state().capabilities.screenshotAvailability;
  if (controller_->screenshotPermissionRequired()) {
    pack(wrappedText("Screen Recording access is needed only for screenshots. Activity capture can continue without "
                     "it."));
    Gtk::Button& allow = iconButton("Allow screenshots", "", "request-automated-screenshot-permission", "qv-outlined");
    allow.set_sensitive(!busy);
    allow.signal_clicked().connect([this] { act([](Controller& c) { return c.requestScreenshotPermission(); }); });
    pack(allow);
  } else if (policy.captureScreenshots && stateAvailability == AutotrackingScreenshotAvailability::unsupported) {
    Gtk::Label& text = wrappedText(
        "Active-window screenshots are not supported on this system. Activity capture remains available.");
    text.set_name("automated-onboarding-screenshot-unsupported");
    pack(text);
  } else if (controller_->screenshotConsent() &&
             controller_->screenshotAvailability() == AutotrackingScreenshotAvailability::helperUnavailable) {
    Gtk::Label& text = wrappedText(
        "Screenshots are temporarily unavailable. Activity capture remains available; check again later.");
    text.set_name("automated-onboarding-screenshot-unavailable");
    pack(text);
  }
}

void AutomatedTrackingOnboardingDialog::buildHostComponentRow(Component state) {
  const std::string label = componentLabel(state);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  Gtk::Box& status = statusRowWithIcon("Host component", label, label == "Healthy" || label == "Not required");
  status.set_name("automated-onboarding-host-component");
  status.set_valign(Gtk::ALIGN_CENTER);
  Gtk::Button& guide = iconButton("Host setup guide", "", "automated-onboarding-host-guide");
  guide.signal_clicked().connect([this] { openDocumentation(); });
  // Narrow dialogs put the action under its row.
  const bool narrow = get_allocated_width() > 1 && get_allocated_width() < 360;
  if (narrow) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 4);
    column->pack_start(status, Gtk::PACK_SHRINK);
    column->pack_start(guide, Gtk::PACK_SHRINK);
    pack(*column);
    return;
  }
  row->pack_start(status, Gtk::PACK_EXPAND_WIDGET);
  row->pack_end(guide, Gtk::PACK_SHRINK);
  pack(*row);
}

void AutomatedTrackingOnboardingDialog::buildReadinessStep() {
  const std::optional<QuillvaneAutotrackingReadinessEvidence>& evidence = controller_->readiness();
  if (!evidence) {
    auto* spinner = Gtk::make_managed<CairoSpinner>();
    spinner->set_name("automated-onboarding-checking");
    spinner->set_halign(Gtk::ALIGN_CENTER);
    spinner->start();
    announceLive(*spinner, "Checking automated tracking setup");
    pack(*spinner);
    return;
  }
  const bool busy = controller_->working();
  const ReadinessState state = QuillvaneAutotrackingReadiness::evaluate(*evidence).state;
  const bool wayland = evidence->platform == Platform::kdeWayland || evidence->platform == Platform::gnomeWayland;
  pack(wrappedText(platformName(evidence->platform), "qv-subtitle"));

  Gtk::Box& activity = statusRowWithIcon("Activity capture", readinessLabel(state), readyOrDegraded(state));
  activity.set_name("automated-onboarding-readiness");
  pack(activity);
  if (wayland) {
    buildHostComponentRow(evidence->hostComponent);
    const char* integration =
        evidence->platform == Platform::kdeWayland ? "KWin integration" : "GNOME Shell extension";
    Gtk::Box& row = statusRowWithIcon(integration, componentLabel(evidence->desktopIntegration),
                                      evidence->desktopIntegration == Component::healthy);
    row.set_name("automated-onboarding-desktop-integration");
    pack(row);
  }
  Gtk::Box& permission =
      statusRowWithIcon("System permission", permissionLabel(evidence->permission),
                        evidence->permission == Permission::granted || evidence->permission == Permission::notRequired);
  permission.set_name("automated-onboarding-permission");
  pack(permission);

  if (evidence->capability && evidence->capability->optionalUrl) {
    const UrlState urlState = evidence->optionalUrlState();
    Gtk::Box& url = statusRowWithIcon("Browser web addresses (optional)", urlStateLabel(urlState),
                                      urlState == UrlState::ready);
    url.set_name("automated-onboarding-optional-url");
    pack(url);
    if (const auto& status = evidence->optionalUrlStatus) {
      for (const std::optional<std::string>* text : {&status->message, &status->reverseInstruction, &status->guidance}) {
        if (*text) pack(wrappedText(**text, "qv-body-secondary"));
      }
    }
    pack(wrappedText("This optional setup does not grant capture consent or start recording.", "qv-body-secondary"));
    if (urlState == UrlState::setupRequired) {
      const std::string label = evidence->optionalUrlStatus && evidence->optionalUrlStatus->actionLabel
                                    ? *evidence->optionalUrlStatus->actionLabel
                                    : std::string("Enable optional URL access");
      Gtk::Button& enable = iconButton(label, "", "enable-optional-url-access", "qv-outlined");
      enable.set_sensitive(!busy);
      enable.signal_clicked().connect([this] { act([](Controller& c) { return c.enableOptionalUrlTracking(); }); });
      pack(enable);
    }
  }
  if (wayland && !(evidence->hostComponent == Component::healthy && evidence->desktopIntegration == Component::healthy)) {
    Gtk::Label& noChannel = wrappedText("This build cannot start host setup.");
    noChannel.set_name("automated-onboarding-no-channel");
    pack(noChannel);
  }
  Gtk::Button& check = iconButton("Check again", "view-refresh-symbolic", "retry-automated-readiness", "qv-outlined");
  check.set_sensitive(!busy);
  check.signal_clicked().connect([this] { act([](Controller& c) { return c.retry(); }); });
  pack(check);
  if (state == ReadinessState::blocked || state == ReadinessState::unsupported) {
    pack(wrappedText("Complete the required action, then check again."));
  }
}

void AutomatedTrackingOnboardingDialog::buildActions() {
  const bool busy = controller_->working();
  const bool compact = controller_->progress().compact;
  const Step step = controller_->progress().step;
  auto* skip = Gtk::make_managed<Gtk::Button>(compact ? "Skip" : "Later");
  skip->set_name("skip-automated-onboarding");
  skip->set_tooltip_text("Finish setup later");
  skip->set_relief(Gtk::RELIEF_NONE);
  skip->set_sensitive(!busy);
  skip->signal_clicked().connect([this] { onSkip(); });
  actions_.pack_start(*skip, Gtk::PACK_SHRINK);

  std::string label;
  if (compact && !controller_->captureEnabled()) {
    label = "Enable capture";
  } else if (step == Step::readiness) {
    label = "Finish";
  } else if (step == Step::capture) {
    label = controller_->captureEnabled() ? "Next" : "Enable capture";
  } else {
    label = "Next";
  }
  auto* primary = Gtk::make_managed<Gtk::Button>(label);
  primary->set_name("automated-onboarding-next");
  primary->get_style_context()->add_class("qv-filled");
  primary->set_sensitive(!busy && (compact || step != Step::readiness || controller_->canComplete()));
  primary->signal_clicked().connect([this] { onPrimary(); });
  actions_.pack_end(*primary, Gtk::PACK_SHRINK);
  if (!compact && step != Step::capture) {
    auto* back = Gtk::make_managed<Gtk::Button>("Back");
    back->set_name("automated-onboarding-back");
    back->set_relief(Gtk::RELIEF_NONE);
    back->set_sensitive(!busy);
    back->signal_clicked().connect([this] { act([](Controller& c) { return c.back(); }); });
    actions_.pack_end(*back, Gtk::PACK_SHRINK);
  }
}

void AutomatedTrackingOnboardingDialog::act(std::function<Task<void>(Controller&)> action) {
  std::shared_ptr<Controller> controller = controller_;
  detach([](std::shared_ptr<Controller> held, std::function<Task<void>(Controller&)> run) -> Task<void> {
    co_await run(*held);
  }(std::move(controller), std::move(action)));
}

void AutomatedTrackingOnboardingDialog::finish() {
  if (finished_) return;
  finished_ = true;
  hide();
  closed_.complete();
}

void AutomatedTrackingOnboardingDialog::onSkip() {
  std::shared_ptr<Controller> controller = controller_;
  std::shared_ptr<bool> alive = alive_;
  detach([](AutomatedTrackingOnboardingDialog* dialog, std::shared_ptr<Controller> held,
            std::shared_ptr<bool> shown) -> Task<void> {
    co_await held->skip();
    if (*shown) dialog->finish();
  }(this, std::move(controller), std::move(alive)));
}

void AutomatedTrackingOnboardingDialog::onPrimary() {
  std::shared_ptr<Controller> controller = controller_;
  std::shared_ptr<bool> alive = alive_;
  detach([](AutomatedTrackingOnboardingDialog* dialog, std::shared_ptr<Controller> held,
            std::shared_ptr<bool> shown) -> Task<void> {
    co_await held->next();
    if (*shown && !held->active()) dialog->finish();
  }(this, std::move(controller), std::move(alive)));
}

void AutomatedTrackingOnboardingDialog::openDocumentation() {
  std::shared_ptr<bool> alive = alive_;
  ExternalUrlOpener opener = open_url_;
  std::string uri = documentation_uri_;
  detach([](AutomatedTrackingOnboardingDialog* dialog, ExternalUrlOpener open, std::string address,
            std::shared_ptr<bool> shown) -> Task<void> {
    bool opened = false;
    try {
      if (open) opened = co_await open(address);
    } catch (...) {
      opened = false;
    }
    if (opened || !*shown) co_return;
    SnackBarMessage message;
    message.message = "Could not open the guide. Visit " + withoutScheme(address) + ".";
    message.severity = AppSnackBarSeverity::error;
    dialog->snack_bar_host_.queue().show(std::move(message));
  }(this, std::move(opener), std::move(uri), std::move(alive)));
}

void AutomatedTrackingOnboardingDialog::onActiveChanged() {
  if (!is_active()) {
    was_inactive_ = get_mapped();
    return;
  }
  if (!was_inactive_ || finished_) return;
  was_inactive_ = false;
  act([](Controller& c) { return c.refreshAfterAppResume(); });
}

}  // namespace qv::autotracking
