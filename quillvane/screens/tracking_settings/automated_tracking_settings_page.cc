#include "quillvane/screens/tracking_settings/automated_tracking_settings_page.h"

#include <utility>

#include "base/async/background.h"
#include "base/async/detach.h"
#include "quillvane/di/di.h"
#include "quillvane/services/navigation/navigation_service.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/screens/integrations/autotracking_privacy_rules_page.h"
#include "quillvane/screens/integrations/coordinator_autotracking_privacy_rules.h"
#include "quillvane/screens/tracking_settings/automated_tracking_settings_texts.h"
#include "quillvane/screens/tracking_settings/tracking_settings_widgets.h"
#include "quillvane/services/api/authenticated_pattern_contribution_transport.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/autotracking/capture/errors.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_assembly.h"
#include "quillvane/widgets/feedback/accessible_help_button.h"

namespace qv::autotracking {

namespace {

constexpr char kCaptureHelp[] =
    "When enabled, automated capture runs across views and routes while Quillvane is open, including when minimized "
    "or in the system tray. Recorded interruptions count saved capture gaps, such as failed starts, profile changes, "
    "local-data resets, or lost liveness. This is an event count, not a count of missing timeline entries. Check the "
    "current Status and any message above to see whether action is needed.";
constexpr char kCapabilityHelp[] =
    "Permissions and platform integration show the current readiness state. Available capture lists the signals this "
    "desktop has reported. Status and any message in the Capture section indicate whether attention is needed. "
    "Desktop permission prompts are separate from Snap interface access and session verification. Built in means no "
    "external helper; it does not mean capture is ready.";
constexpr char kLocalDataHelp[] =
    "Activity, screenshots, and review state stay local to this profile until you clear them. Automated capture does "
    "not upload this data or change existing tracked entries. Clear local automated tracking data removes those local "
    "capture and review records after you confirm.";
constexpr char kRecoveryHelp[] =
    "Quillvane reports missing components and denied permissions in the capture status. Replay setup to review "
    "readiness. Installing a component or changing an operating-system permission still requires your explicit "
    "action in the system settings or installer.";
constexpr char kContributionInfo[] =
    "Help improve activity grouping by sharing activity patterns and your review decisions. You can preview the data "
    "before confirming. Nothing is shared automatically.";
constexpr char kResetText[] =
    "This stops capture while it clears this profile’s local activity, screenshots, review projections, corrections, "
    "and pending mappings. Existing tracked entries are not changed. Automated capture restarts afterward when it "
    "remains enabled.";

// Holds only the coordinator: the panel may still be building when the page
// goes.
Task<PatternContributionDraft> assembleContribution(std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator,
                                                    Instant windowStart, Instant windowEnd) {
  Task<std::shared_ptr<const PatternContributionProjection>> materializing =
      coordinator->materializePatternContribution(windowEnd, windowStart, windowEnd);
  std::shared_ptr<const PatternContributionProjection> projection = co_await std::move(materializing);
  // The profile may have gone while the projection was built.
  const std::shared_ptr<const AutotrackingUiState> state = coordinator->state().value();
  if (!state || !state->storageRoot) throw AutotrackingStateError(kNoActiveLocalProfileMessage);
  if (!projection) throw AutotrackingStateError("No contribution projection was produced.");
  // Reading a month of review rows and building the document stays off the
  // loop.
  auto build = [projection, file = *state->storageRoot / "review" / "state.sqlite", windowStart, windowEnd] {
    return buildPatternContributionDraft(*projection, file, windowStart, windowEnd);
  };
  co_return co_await runInBackground(std::move(build));
}

Gtk::Label& errorText(const std::string& text, const std::string& name) {
  Gtk::Label& label = wrappedText(text, "qv-error-text");
  label.set_name(name);
  return label;
}

}  // namespace

AutomatedTrackingSettingsPage::AutomatedTrackingSettingsPage(std::function<void()> onReplaySetup,
                                                             SuggestionsProvider privacyRuleSuggestions,
                                                             std::function<Task<void>(bool)> onCaptureEnabledChanged,
                                                             Options options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0),
      on_replay_setup_(std::move(onReplaySetup)),
      privacy_rule_suggestions_(std::move(privacyRuleSuggestions)),
      on_capture_enabled_changed_(std::move(onCaptureEnabledChanged)),
      options_(std::move(options)) {
  set_name("automated-capture-settings-page");
  if (!options_.coordinator) options_.coordinator = [] { return Di::autotracking(); };
  if (!options_.pushPage) {
    options_.pushPage = [](FullScreenPageBuilder builder) {
      std::shared_ptr<NavigationService> navigation = Di::find<NavigationService>();
      if (!navigation) return;
      Task<std::any> shown = navigation->navigateTo(kFullScreenPageRoute, std::move(builder));
      (void)shown;
    };
  }
  if (!options_.apiService) options_.apiService = [] { return Di::find<QuillvaneApiService>(); };
  coordinator_ = options_.coordinator();
  if (std::shared_ptr<QuillvaneApiService> api = options_.apiService()) {
    share_service_ = std::make_shared<PatternContributionShareService>(
        std::make_shared<AuthenticatedPatternContributionTransport>(std::move(api)));
    createContributionSection();
  }

  scroller_.set_name("automated-tracking-settings");
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  content_.set_border_width(8);
  scroller_.add(content_);
  BaseScaffold::Options frame;
  frame.windowControls = options_.windowControls;
  scaffold_ = std::make_unique<BaseScaffold>(kTitle, std::vector<Gtk::Widget*>{&scroller_}, std::move(frame));
  scaffold_->trackScrolling(scroller_);
  pack_start(*scaffold_, Gtk::PACK_EXPAND_WIDGET);

  state_subscription_ = coordinator_->state().addListener([this] { scheduleRebuild(); });
  policy_subscription_ = coordinator_->privacyPolicy().addListener([this] { scheduleRebuild(); });
  runner_subscription_ = runner_.addListener([this] { scheduleRebuild(); });
  rebuild();
  show_all_children();
}

AutomatedTrackingSettingsPage::~AutomatedTrackingSettingsPage() {
  *alive_ = false;
  state_subscription_ = Subscription();
  policy_subscription_ = Subscription();
  runner_subscription_ = Subscription();
  pending_rebuild_.disconnect();
  if (confirmation_answer_) confirmation_answer_->complete(std::nullopt);
  confirmation_.reset();
}

Gtk::Widget* AutomatedTrackingSettingsPage::find(const std::string& name) {
  return findNamedWidget(*scaffold_, name);
}

void AutomatedTrackingSettingsPage::scheduleRebuild() {
  if (rebuild_pending_) return;
  rebuild_pending_ = true;
  // After the handler that changed the state: a switch may be what is replaced.
  pending_rebuild_ = Glib::signal_idle().connect([this] {
    rebuild_pending_ = false;
    rebuild();
    return false;
  });
}

void AutomatedTrackingSettingsPage::pack(Gtk::Widget& widget) { content_.pack_start(widget, Gtk::PACK_SHRINK); }

void AutomatedTrackingSettingsPage::section(const std::string& title, bool first) {
  if (!first) {
    auto* divider = Gtk::make_managed<Gtk::Separator>();
    divider->set_margin_top(4);
    pack(*divider);
  }
  pack(sectionTitle(title));
}

void AutomatedTrackingSettingsPage::helpButton(const std::string& name, const std::string& title,
                                               const std::string& text) {
  auto* help = Gtk::make_managed<AccessibleHelpButton>(title, text);
  help->set_name(name);
  help->set_halign(Gtk::ALIGN_START);
  pack(*help);
}

void AutomatedTrackingSettingsPage::rebuild() {
  const std::shared_ptr<const AutotrackingUiState> published = coordinator_->state().value();
  AutotrackingUiState state = published ? *published : AutotrackingUiState::noProfile();
  state.liveActivity.reset();
  state.healthObservedAt.reset();
  const std::shared_ptr<const AutotrackingPrivacyPolicy> publishedPolicy = coordinator_->privacyPolicy().value();
  const AutotrackingPrivacyPolicy policy = publishedPolicy ? *publishedPolicy : AutotrackingPrivacyPolicy{};
  Shown next{state, policy, runner_.busy(), runner_.operationError()};
  if (shown_ == next) return;
  shown_ = std::move(next);
  for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
  const bool profile = state.profileId.has_value();
  const bool editable = profile && !runner_.busy();
  buildCapture(state, editable);
  buildPrivacy(state, policy, editable, profile);
  buildCapability(state);
  buildLocalData(editable);
  buildRecovery();
  if (const std::optional<std::string>& error = runner_.operationError()) {
    pack(errorText(*error, "automated-tracking-operation-error"));
  }
  if (contribution_section_) {
    pack(*contribution_divider_);
    pack(*contribution_section_);
  }
  content_.show_all();
}

void AutomatedTrackingSettingsPage::buildCapture(const AutotrackingUiState& state, bool editable) {
  section("Capture", true);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name(state.explicitlyEnabled ? "emblem-ok-symbolic" : "camera-disabled-symbolic",
                           Gtk::ICON_SIZE_LARGE_TOOLBAR);
  pack(switchRow("Automated capture",
                 state.explicitlyEnabled ? "Runs while Quillvane is open, even when minimized or in the system tray."
                                         : "Off for this profile. List and Timeline remain available.",
                 "automated-capture-settings-toggle", state.explicitlyEnabled, editable,
                 [this](bool on) {
                   std::function<Task<void>(bool)> change = on_capture_enabled_changed_;
                   runAction([change, on] { return change(on); });
                 },
                 icon));
  pack(statusLine("View", trackingViewLabel(state.view)));
  Gtk::Label& status = statusLine("Status", lifecycleLabel(state.lifecycle));
  status.set_name("automated-tracking-status");
  pack(status);
  if (state.message) pack(errorText(*state.message, "automated-tracking-health-message"));
  if (!state.captureGaps.empty()) {
    Gtk::Label& gaps = wrappedText(captureInterruptionSummary(state));
    gaps.set_name("automated-tracking-capture-gaps");
    pack(gaps);
  }
  helpButton("capture-settings-help", "Capture and interruptions", kCaptureHelp);
}

void AutomatedTrackingSettingsPage::buildPrivacy(const AutotrackingUiState& state,
                                                 const AutotrackingPrivacyPolicy& policy, bool editable,
                                                 bool profile) {
  section("Privacy");
  pack(switchRow("Capture window titles", "Turn this off to keep capture at app-level cues only.",
                 "autotracking-window-title-consent", policy.captureWindowTitles, editable, [this, policy](bool on) {
                   updatePolicy(policy.copyWith(std::nullopt, on));
                 }));
  pack(switchRow("Capture active-window screenshots", screenshotSubtitle(state, policy),
                 "autotracking-screenshot-consent", policy.captureScreenshots, editable, [this, policy](bool on) {
                   updatePolicy(policy.copyWith(std::nullopt, std::nullopt, on));
                 }));
  Gtk::Button& rules = iconButton("Manage privacy rules", "view-list-symbolic", "manage-privacy-rules");
  rules.set_sensitive(profile);
  rules.signal_clicked().connect([this] { openPrivacyRules(); });
  pack(rules);
}

void AutomatedTrackingSettingsPage::buildCapability(const AutotrackingUiState& state) {
  section("Capability and permissions");
  pack(statusLine("Permissions", permissionStatusLabel(state.permission)));
  pack(statusLine("Platform integration", integrationStatusLabel(state.integration)));
  pack(statusLine("Available capture", capabilitySummary(state.capabilities)));
  helpButton("capture-capability-help", "Capture permissions and availability", kCapabilityHelp);
  if (retryOffered(state)) {
    Gtk::Button& retry = iconButton("Check again and retry capture", "view-refresh-symbolic", "autotracking-retry");
    retry.set_sensitive(!runner_.busy());
    retry.signal_clicked().connect([this] {
      std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = coordinator_;
      runAction([coordinator] { return coordinator->retry(); });
    });
    pack(retry);
  }
}

void AutomatedTrackingSettingsPage::buildLocalData(bool editable) {
  section("Local data and retention");
  pack(wrappedText("Captured activity, screenshots, and review data stay on this device."));
  helpButton("capture-local-data-help", "Local data and retention", kLocalDataHelp);
  Gtk::Button& clear = iconButton("Clear local automated tracking data", "user-trash-symbolic",
                                  "clear-local-automated-tracking-data");
  clear.set_sensitive(editable);
  clear.signal_clicked().connect([this] { resetLocalData(); });
  pack(clear);
}

void AutomatedTrackingSettingsPage::buildRecovery() {
  section("Recovery and guidance");
  pack(wrappedText("Check Status and its message above when capture needs attention."));
  helpButton("capture-recovery-help", "Recovery and guidance", kRecoveryHelp);
  Gtk::Button& replay =
      iconButton("Replay automated capture setup", "media-playlist-repeat-symbolic", "replay-tracker-onboarding");
  replay.signal_clicked().connect([this] {
    if (on_replay_setup_) on_replay_setup_();
  });
  pack(replay);
}

void AutomatedTrackingSettingsPage::createContributionSection() {
  contribution_divider_ = std::make_unique<Gtk::Separator>();
  contribution_divider_->set_margin_top(4);
  auto* title = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* label = Gtk::make_managed<Gtk::Label>("Optional pattern contribution");
  title->pack_start(*label, Gtk::PACK_SHRINK);
  auto* info = Gtk::make_managed<Gtk::Image>();
  info->set_from_icon_name("dialog-information-symbolic", Gtk::ICON_SIZE_MENU);
  info->set_name("pattern-contribution-info");
  info->set_tooltip_text(kContributionInfo);
  info->get_accessible()->set_name(kContributionInfo);
  title->pack_start(*info, Gtk::PACK_SHRINK);
  contribution_section_ = std::make_unique<Gtk::Expander>();
  contribution_section_->set_name("pattern-contribution-section");
  contribution_section_->set_label_widget(*title);
  contribution_section_->set_expanded(false);
  contribution_section_->get_accessible()->set_name("Optional pattern contribution");
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = coordinator_;
  PatternContributionSharePanel::BuildCallback build = [coordinator](Instant start, Instant end) {
    return assembleContribution(coordinator, start, end);
  };
  contribution_panel_ = std::make_unique<PatternContributionSharePanel>(
      std::move(build), share_service_, options_.clock ? *options_.clock : SystemClock::instance());
  contribution_panel_->set_margin_top(8);
  contribution_section_->add(*contribution_panel_);
}

Task<PatternContributionDraft> AutomatedTrackingSettingsPage::buildContribution(Instant windowStart,
                                                                               Instant windowEnd) {
  return assembleContribution(coordinator_, windowStart, windowEnd);
}

void AutomatedTrackingSettingsPage::runAction(std::function<Task<void>()> action) {
  detach(runner_.run(std::move(action)));
}

void AutomatedTrackingSettingsPage::updatePolicy(AutotrackingPrivacyPolicy policy) {
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = coordinator_;
  runAction([coordinator, policy = std::move(policy)] { return coordinator->updatePrivacyPolicy(policy); });
}

void AutomatedTrackingSettingsPage::resetLocalData() {
  std::shared_ptr<bool> alive = alive_;
  detach([](AutomatedTrackingSettingsPage* page, std::shared_ptr<bool> shown) -> Task<void> {
    const std::optional<bool> confirmed = co_await page->confirmLocalDataReset();
    if (!*shown || confirmed != true) co_return;
    std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = page->coordinator_;
    page->runAction([coordinator] { return coordinator->resetLocalData(); });
  }(this, std::move(alive)));
}

Task<std::optional<bool>> AutomatedTrackingSettingsPage::confirmLocalDataReset() {
  if (confirmation_) co_return std::nullopt;
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  confirmation_ = std::make_unique<Gtk::Dialog>("Clear automated tracking data?", true);
  Gtk::Dialog& dialog = *confirmation_;
  dialog.set_name(kConfirmationName);
  dialog.get_style_context()->add_class("qv-dialog");
  if (window != nullptr) dialog.set_transient_for(*window);
  if (AppFrame* frame = AppFrame::of(*this)) frame->shareThemeWith(dialog);
  dialog.set_default_size(420, -1);
  Gtk::Label& text = wrappedText(kResetText);
  text.set_max_width_chars(48);
  text.set_margin_start(12);
  text.set_margin_end(12);
  text.set_margin_top(12);
  dialog.get_content_area()->pack_start(text, Gtk::PACK_SHRINK);
  Gtk::Button* cancel = dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  cancel->set_name("clear-local-data-cancel");
  Gtk::Button* clear = dialog.add_button("Clear local data", Gtk::RESPONSE_ACCEPT);
  clear->set_name("clear-local-data-confirm");
  clear->get_style_context()->add_class("qv-filled");
  confirmation_answer_.emplace();
  Task<std::optional<bool>> answer = confirmation_answer_->future();
  dialog.signal_response().connect([this](int response) {
    std::optional<bool> answered;
    if (response == Gtk::RESPONSE_ACCEPT) answered = true;
    if (response == Gtk::RESPONSE_CANCEL) answered = false;
    Completer<std::optional<bool>> done = *confirmation_answer_;
    confirmation_answer_.reset();
    // The dialog goes once its handler has returned.
    if (Gtk::Dialog* closing = confirmation_.release()) {
      closing->hide();
      Glib::signal_idle().connect_once([closing] { delete closing; });
    }
    done.complete(answered);
  });
  dialog.show_all();
  std::optional<bool> result = co_await std::move(answer);
  co_return result;
}

void AutomatedTrackingSettingsPage::openPrivacyRules() {
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator = coordinator_;
  SuggestionsProvider suggestions = privacy_rule_suggestions_;
  options_.pushPage([coordinator, suggestions]() -> std::unique_ptr<Gtk::Widget> {
    return std::make_unique<AutotrackingPrivacyRulesPage>(
        std::make_shared<CoordinatorAutotrackingPrivacyRules>(coordinator),
        suggestions ? suggestions : SuggestionsProvider([] { return AutotrackingPrivacySuggestions{}; }));
  });
}

}  // namespace qv::autotracking
