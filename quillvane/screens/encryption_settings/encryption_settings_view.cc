#include "quillvane/screens/encryption_settings/encryption_settings_view.h"

#include <utility>

#include "base/async/detach.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"
#include "quillvane/utils/unhandled_error.h"

namespace qv::encryption_settings {

namespace {

constexpr char kDeviceActionsText[] =
    "Turning off protection decrypts local protected records and removes local access material. It does not "
    "remove account or Team Access.";
constexpr char kRecoveryAlreadyPending[] = "Local recovery is already pending.";
constexpr char kRekeyNote[] =
    "Local re-key creates different Personal Access and is separate from ordinary method management.";

void styleAsHeading(Gtk::Label& label) {
  label.set_xalign(0);
  label.set_line_wrap(true);
  label.get_style_context()->add_class("qv-title-large");
  label.get_style_context()->add_class("qv-da-heading");
  if (auto accessible = label.get_accessible()) accessible->set_role(Atk::ROLE_HEADING);
}

void packIn(Gtk::Box& box, Gtk::Widget& child) {
  box.pack_start(child, Gtk::PACK_SHRINK);
  child.show();
}

void removeChildren(Gtk::Box& box) {
  for (Gtk::Widget* child : box.get_children()) box.remove(*child);
}

}  // namespace

EncryptionSettingsSection::EncryptionSettingsSection(const std::string& title, const std::string& description)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 6), title_(title), description_(description) {
  styleAsHeading(title_);
  description_.set_xalign(0);
  description_.set_line_wrap(true);
  description_.get_style_context()->add_class("qv-da-small");
  children_.set_margin_top(8);
  pack_start(title_, Gtk::PACK_SHRINK);
  pack_start(description_, Gtk::PACK_SHRINK);
  pack_start(children_, Gtk::PACK_SHRINK);
  show_all();
}

ExceptionalLocalRecoveryContent::ExceptionalLocalRecoveryContent(std::function<void()> onStart, bool recoveryPending)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0) {
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 6);
  body->set_margin_top(6);
  body->set_margin_start(28);
  rekey_ = dataAccessButton(kRekeyButton, nullptr, "text");
  rekey_->signal_clicked().connect([onStart = std::move(onStart)] {
    if (onStart) onStart();
  });
  note_ = dataAccessLabel("", "qv-da-small");
  body->pack_start(*rekey_, Gtk::PACK_SHRINK);
  body->pack_start(*note_, Gtk::PACK_SHRINK);
  expander_ = dataAccessExpander("Exceptional local recovery", "edit-undo-symbolic", *body);
  pack_start(*expander_, Gtk::PACK_SHRINK);
  setRecoveryPending(recoveryPending);
  show_all();
}

void ExceptionalLocalRecoveryContent::setRecoveryPending(bool recoveryPending) {
  rekey_->set_sensitive(!recoveryPending);
  note_->set_text(recoveryPending ? kRecoveryAlreadyPending : kRekeyNote);
}

AdvancedDeviceActions::AdvancedDeviceActions(std::function<void()> onRekey, std::function<void()> onTurnOff)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8) {
  pack_start(*dataAccessLabel("Advanced device actions", "qv-da-semibold"), Gtk::PACK_SHRINK);
  exceptional_ = Gtk::make_managed<ExceptionalLocalRecoveryContent>(std::move(onRekey), false);
  pack_start(*exceptional_, Gtk::PACK_SHRINK);
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 8);
  body->set_margin_top(6);
  body->set_margin_start(28);
  body->pack_start(*dataAccessLabel(kDeviceActionsText), Gtk::PACK_SHRINK);
  turn_off_ = dataAccessButton(kTurnOffButton, nullptr, "outlined");
  turn_off_->get_style_context()->add_class("qv-da-danger");
  turn_off_->signal_clicked().connect([onTurnOff = std::move(onTurnOff)] {
    if (onTurnOff) onTurnOff();
  });
  body->pack_start(*turn_off_, Gtk::PACK_SHRINK);
  device_actions_ = dataAccessExpander("Device actions", "emblem-system-symbolic", *body);
  pack_start(*device_actions_, Gtk::PACK_SHRINK);
  show_all();
}

void AdvancedDeviceActions::update(bool recoveryPending, bool anySyncEnabled) {
  exceptional_->setRecoveryPending(recoveryPending);
  turn_off_->set_sensitive(!anySyncEnabled);
}

EncryptionSettingsView::EncryptionSettingsView(EncryptionSettingsServices services,
                                               EncryptionSettingsViewOptions options)
    : options_(std::move(options)),
      personal_("Personal access", "Manage access to protected records on this device."),
      team_("Team access", "Check access for each active workspace on this device."),
      records_("Records on this device", "Check local record coverage separately from access availability."),
      maintenance_("Security maintenance and past updates", "Review older-record updates after access changes.") {
  set_name("encryption-settings-view");
  if (!services.actions) services.actions = std::make_shared<NoEncryptionSettingsActions>();
  EncryptionSettingsStatusSources sources =
      options_.sources ? *options_.sources : EncryptionSettingsStatusSources::of(services);
  sync_changes_ = options_.syncChanges;
  if (sync_changes_ == nullptr && services.sync) sync_changes_ = &services.sync->syncSettingsChanged();
  state_ = std::make_shared<EncryptionSettingsState>(std::move(services), std::move(sources));

  intro_.set_xalign(0);
  intro_.set_line_wrap(true);
  intro_.get_style_context()->add_class("qv-body");
  list_.set_margin_start(16);
  list_.set_margin_end(16);
  list_.set_margin_top(8);
  list_.set_margin_bottom(24);
  list_.pack_start(intro_, Gtk::PACK_SHRINK);
  list_.pack_start(notices_, Gtk::PACK_SHRINK);
  list_.pack_start(personal_, Gtk::PACK_SHRINK);
  list_.pack_start(team_divider_, Gtk::PACK_SHRINK);
  list_.pack_start(team_, Gtk::PACK_SHRINK);
  list_.pack_start(records_divider_, Gtk::PACK_SHRINK);
  list_.pack_start(records_, Gtk::PACK_SHRINK);
  list_.pack_start(maintenance_divider_, Gtk::PACK_SHRINK);
  list_.pack_start(maintenance_, Gtk::PACK_SHRINK);
  bin_.set_valign(Gtk::ALIGN_START);
  bin_.add(list_);
  set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  add(bin_);
  show_all_children();
  for (Gtk::Widget* hidden : std::initializer_list<Gtk::Widget*>{&team_divider_, &team_, &records_divider_, &records_,
                                                                 &maintenance_divider_, &maintenance_}) {
    hidden->set_no_show_all(true);
  }
  state_changes_ = state_->changes().addListener([this] { render(); });
  render();
}

EncryptionSettingsView::~EncryptionSettingsView() {
  sync_subscription_ = Subscription();
  state_changes_ = Subscription();
  state_->detach();
}

void EncryptionSettingsView::on_realize() {
  Gtk::ScrolledWindow::on_realize();
  if (started_) return;
  started_ = true;
  installDataAccessCssAround(*this);
  start();
}

void EncryptionSettingsView::start() {
  state_->attach(*this);
  std::weak_ptr<EncryptionSettingsState> weak = state_;
  if (sync_changes_ != nullptr) {
    sync_subscription_ = sync_changes_->listen([weak](const SyncSettingsChange&) {
      if (std::shared_ptr<EncryptionSettingsState> state = weak.lock(); state && state->isMounted()) {
        detach(state->loadStatus());
      }
    });
  }
  detach(state_->loadStatus());
}

void EncryptionSettingsView::run(std::function<Task<void>(std::shared_ptr<EncryptionSettingsState>)> action) {
  // Started after the click that asked for it: the action redraws the page,
  // which replaces the button being clicked.
  std::shared_ptr<EncryptionSettingsState> state = state_;
  Glib::signal_idle().connect_once([state, action = std::move(action)] {
    if (!state->isMounted()) return;
    detach(action(state), [](std::exception_ptr failure) { reportUnhandledError("A data access action", failure); });
  });
}

std::map<std::string, std::string> EncryptionSettingsView::workspaceNames() const {
  std::map<std::string, std::string> names;
  if (state_->snapshot()) {
    for (const access::DesktopAccessWorkspaceState& workspace : state_->snapshot()->workspaces) {
      names[workspace.workspaceId] = workspace.workspaceName;
    }
  }
  return names;
}

void EncryptionSettingsView::render() {
  renderNotices();
  renderPersonal();
  renderTeam();
  renderRecords();
  renderMaintenance();
  loads_rendered_ = state_->loadsFinished();
}

void EncryptionSettingsView::renderNotices() {
  if (!outcome_notice_ && options_.outcomeNotice) {
    outcome_notice_ = options_.outcomeNotice();
    if (outcome_notice_) packIn(notices_, *outcome_notice_);
  }
  // Only a new hold rebuilds the pending notice, so a panel being filled in
  // keeps its state across the page's other changes.
  if (state_->loadsFinished() == 0) return;
  const std::string generation = recovery_hold::recoveryGenerationText(state_->recoveryInspection());
  if (notice_generation_ == generation) return;
  notice_generation_ = generation;
  if (pending_notice_) notices_.remove(*pending_notice_);
  pending_notice_.reset();
  recovery_screens::LocalRecoveryPendingNoticeServices services =
      options_.notices ? *options_.notices : recovery_screens::sessionLocalRecoveryPendingNoticeServices();
  pending_notice_ =
      std::make_unique<recovery_screens::LocalRecoveryPendingNotice>(state_->recoveryInspection(), services);
  packIn(notices_, *pending_notice_);
}

void EncryptionSettingsView::renderPersonal() {
  Gtk::Box& children = personal_.children();
  removeChildren(children);
  const bool loading = state_->isLoading();
  const bool umk = state_->hasCurrentUmk();
  personal_card_.reset();
  if (loading) {
    if (!spinner_) spinner_ = std::make_unique<Gtk::Spinner>();
    spinner_->set_halign(Gtk::ALIGN_CENTER);
    spinner_->set_size_request(32, 32);
    spinner_->start();
    if (auto accessible = spinner_->get_accessible()) accessible->set_name("Loading data access status");
    packIn(children, *spinner_);
  } else {
    spinner_.reset();
  }

  const access::DesktopPersonalAccessStatus status = state_->personalStatus();
  const std::optional<access::DesktopAccessSnapshot>& snapshot = state_->snapshot();
  const bool enrollmentOpen = snapshot && snapshot->sourceAuthorityStatus &&
                              *snapshot->sourceAuthorityStatus !=
                                  authority::PersonalSourceAuthorityEnrollmentStatus::enrolled;
  if (!loading && (status != access::DesktopPersonalAccessStatus::ready || enrollmentOpen)) {
    std::weak_ptr<EncryptionSettingsState> weak = state_;
    auto actions = state_->services().actions;
    personal_card_ = std::make_unique<PersonalAccessStatusCard>(
        status, [this, actions] { run([actions](auto state) { return actions->showEncryptionOnboarding(state); }); },
        [this, actions] { run([actions](auto state) { return actions->showRecoveryUnlock(state); }); },
        snapshot ? snapshot->sourceAuthorityStatus : std::nullopt);
    packIn(children, *personal_card_);
  }

  std::shared_ptr<AccessMethodSectionFactory> factory = state_->services().accessMethodSection;
  if (factory && umk && !loading && state_->isInventoryNotEmpty()) {
    AccessMethodSectionInputs inputs;
    inputs.managementLocked = state_->isRecoveryPending();
    inputs.canAdd = status != access::DesktopPersonalAccessStatus::notSetUp;
    const bool stale = !access_methods_ || loads_rendered_ != state_->loadsFinished() || !access_inputs_ ||
                       access_inputs_->managementLocked != inputs.managementLocked ||
                       access_inputs_->canAdd != inputs.canAdd;
    if (stale) {
      access_methods_ = factory->buildSection(state_, inputs);
      access_inputs_ = inputs;
    }
    if (access_methods_) packIn(children, *access_methods_);
  } else {
    access_methods_.reset();
    access_inputs_.reset();
  }

  if (umk && !loading) {
    if (!advanced_) {
      auto actions = state_->services().actions;
      advanced_ = std::make_unique<AdvancedDeviceActions>(
          [this, actions] { run([actions](auto state) { return actions->startLocalPersonalRekey(state); }); },
          [this, actions] { run([actions](auto state) { return actions->toggleEncryption(state); }); });
    }
    advanced_->update(state_->isRecoveryPending(), state_->isAnySyncEnabled());
    packIn(children, *advanced_);
  } else {
    advanced_.reset();
  }
}

void EncryptionSettingsView::renderTeam() {
  const bool shown = !state_->isLoading();
  team_shown_ = shown;
  team_divider_.set_visible(shown);
  team_.set_visible(shown);
  removeChildren(team_.children());
  team_card_.reset();
  if (!shown || !state_->snapshot()) return;
  std::weak_ptr<EncryptionSettingsState> weak = state_;
  team_card_ = std::make_unique<TeamAccessStatusCard>(state_->snapshot(), state_->isTeamAccessRefreshing(), [weak] {
    // After the click: the refresh redraws the card that holds the button.
    Glib::signal_idle().connect_once([weak] {
      if (std::shared_ptr<EncryptionSettingsState> state = weak.lock(); state && state->isMounted()) {
        detach(state->refreshTeamAccess());
      }
    });
  });
  packIn(team_.children(), *team_card_);
}

void EncryptionSettingsView::renderRecords() {
  const bool shown = !state_->isLoading();
  records_shown_ = shown;
  records_divider_.set_visible(shown);
  records_.set_visible(shown);
  removeChildren(records_.children());
  if (!shown) {
    protection_card_.reset();
    migration_card_.reset();
    return;
  }
  const std::shared_ptr<epochs::EpochMigrationService>& migration = state_->services().migration;
  ProtectionCoverageSource source =
      options_.coverage ? *options_.coverage : (migration ? ProtectionCoverageSource::of(migration)
                                                          : ProtectionCoverageSource{});
  if (!protection_card_) {
    protection_card_ = std::make_unique<ProtectionStatusCard>(source, state_->hasCurrentUmk(), sync_changes_);
  } else {
    protection_card_->setSource(source);
    protection_card_->setPersonalAccessEnabled(state_->hasCurrentUmk());
    protection_card_->setNotifications(sync_changes_);
  }
  packIn(records_.children(), *protection_card_);
  if (!state_->hasCurrentUmk()) {
    migration_card_.reset();
    return;
  }
  if (!migration_card_) {
    MigrationActions actions;
    if (options_.migrationActions) {
      actions = *options_.migrationActions;
    } else if (migration) {
      std::weak_ptr<epochs::EpochMigrationService> weak = migration;
      actions.start = [weak] {
        if (auto service = weak.lock()) {
          detach([](std::shared_ptr<epochs::EpochMigrationService> held) -> Task<void> {
            co_await held->start();
          }(service), [](std::exception_ptr) {});
        }
      };
      actions.pause = [weak] {
        if (auto service = weak.lock()) service->pause();
      };
      actions.resume = [weak] {
        if (auto service = weak.lock()) service->resume();
      };
      actions.stop = [weak] {
        if (auto service = weak.lock()) service->stop();
      };
    }
    migration_card_ = std::make_unique<MigrationProgressCard>(source.states, std::move(actions));
  }
  packIn(records_.children(), *migration_card_);
}

void EncryptionSettingsView::renderMaintenance() {
  const bool shown = state_->hasCurrentUmk() && !state_->isLoading();
  maintenance_shown_ = shown;
  maintenance_divider_.set_visible(shown);
  maintenance_.set_visible(shown);
  removeChildren(maintenance_.children());
  if (!shown) {
    jobs_card_.reset();
    return;
  }
  std::optional<HistoricalReencryptionJobsSource> source =
      options_.jobs ? *options_.jobs : HistoricalReencryptionJobsSource::of(state_->services().historicalReencryption);
  if (!jobs_card_) {
    jobs_card_ = std::make_unique<HistoricalReencryptionJobsCard>(std::move(source), workspaceNames(), options_.guide);
  } else {
    jobs_card_->setSource(std::move(source));
    jobs_card_->setWorkspaceNames(workspaceNames());
  }
  packIn(maintenance_.children(), *jobs_card_);
}

EncryptionSettingsPage::EncryptionSettingsPage(EncryptionSettingsServices services,
                                               EncryptionSettingsViewOptions options)
    : BaseScaffold("Data access", {}, Options{}) {
  set_name("encryption-settings-page");
  view_ = std::make_unique<EncryptionSettingsView>(std::move(services), std::move(options));
  body().pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  trackScrolling(*view_);
  view_->show();
}

EncryptionSettingsPage::~EncryptionSettingsPage() = default;

}  // namespace qv::encryption_settings
