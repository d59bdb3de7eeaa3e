// The "Data access" page: whether Personal Access is usable on this device,
// the access methods, the two exceptional device actions, Team Access per
// workspace, local record coverage and older-record updates, under the
// recovery notices. The view only lays out what its state holds and hands
// every button to the page's actions (EncryptionSettingsActions) and cards;
// it loads the status at start and on each sync change. Loop thread only.
#pragma once

#include <gtkmm.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "quillvane/screens/encryption_settings/encryption_settings_hooks.h"
#include "quillvane/screens/encryption_settings/encryption_settings_state.h"
#include "quillvane/screens/encryption_settings/widgets/access_status_cards.h"
#include "quillvane/screens/encryption_settings/widgets/historical_reencryption_jobs_card.h"
#include "quillvane/screens/encryption_settings/widgets/protection_cards.h"
#include "quillvane/screens/recovery/local_recovery_pending_notice.h"
#include "quillvane/widgets/base_scaffold.h"
#include "quillvane/widgets/layout/max_width_bin.h"

namespace qv {
struct SyncSettingsChange;
}

namespace qv::encryption_settings {

inline constexpr int kDataAccessMaxWidth = 760;
inline constexpr char kDataAccessIntroduction[] =
    "Manage access to protected records and this device\u2019s local coverage.";
inline constexpr char kTurnOffButton[] = "Turn off protection on this device";
inline constexpr char kRekeyButton[] = "Re-key local personal data\u2026";

// A heading marked for assistive tools, a description and the children.
class EncryptionSettingsSection : public Gtk::Box {
 public:
  EncryptionSettingsSection(const std::string& title, const std::string& description);

  Gtk::Label& titleLabel() { return title_; }
  Gtk::Label& descriptionLabel() { return description_; }
  // The children, in order; their owner keeps them.
  Gtk::Box& children() { return children_; }

 private:
  Gtk::Label title_;
  Gtk::Label description_;
  Gtk::Box children_{Gtk::ORIENTATION_VERTICAL, 12};
};

// "Exceptional local recovery": the re-key button, disabled while a local
// recovery is pending, and the sentence under it.
class ExceptionalLocalRecoveryContent : public Gtk::Box {
 public:
  ExceptionalLocalRecoveryContent(std::function<void()> onStart, bool recoveryPending);

  void setRecoveryPending(bool recoveryPending);
  Gtk::Expander& expander() { return *expander_; }
  Gtk::Button& rekeyButton() { return *rekey_; }
  Gtk::Label& noteLabel() { return *note_; }

 private:
  Gtk::Expander* expander_;
  Gtk::Button* rekey_;
  Gtk::Label* note_;
};

// "Advanced device actions": the exceptional recovery and "Device actions"
// with "Turn off protection on this device".
class AdvancedDeviceActions : public Gtk::Box {
 public:
  AdvancedDeviceActions(std::function<void()> onRekey, std::function<void()> onTurnOff);

  void update(bool recoveryPending, bool anySyncEnabled);
  ExceptionalLocalRecoveryContent& exceptionalRecovery() { return *exceptional_; }
  Gtk::Expander& deviceActions() { return *device_actions_; }
  Gtk::Button& turnOffButton() { return *turn_off_; }

 private:
  ExceptionalLocalRecoveryContent* exceptional_;
  Gtk::Expander* device_actions_;
  Gtk::Button* turn_off_;
};

// Replacements for what the view otherwise takes from its services.
struct EncryptionSettingsViewOptions {
  // Where status loads read; the services' own queries when absent.
  std::optional<EncryptionSettingsStatusSources> sources;
  // The sync bloc's change notifications when absent.
  EventStream<SyncSettingsChange>* syncChanges = nullptr;
  // The migration service's when absent.
  std::optional<ProtectionCoverageSource> coverage;
  std::optional<MigrationActions> migrationActions;
  // The orchestrator of the services when absent.
  std::optional<std::optional<HistoricalReencryptionJobsSource>> jobs;
  HistoricalReencryptionJobsCardOptions guide;
  // The pending notice's panels; the session's when absent.
  std::optional<recovery_screens::LocalRecoveryPendingNoticeServices> notices;
  // The notice about a finished recovery completion, shown above the
  // pending notice; none when empty.
  std::function<std::unique_ptr<Gtk::Widget>()> outcomeNotice;
};

class EncryptionSettingsView : public Gtk::ScrolledWindow {
 public:
  EncryptionSettingsView(EncryptionSettingsServices services, EncryptionSettingsViewOptions options = {});
  ~EncryptionSettingsView() override;

  const std::shared_ptr<EncryptionSettingsState>& state() const { return state_; }

  Gtk::Label& introduction() { return intro_; }
  EncryptionSettingsSection& personalSection() { return personal_; }
  // Nullptr where the layout leaves them out.
  Gtk::Spinner* loadingIndicator() { return spinner_.get(); }
  PersonalAccessStatusCard* personalAccessCard() { return personal_card_.get(); }
  Gtk::Widget* accessMethodSection() { return access_methods_.get(); }
  AdvancedDeviceActions* advancedDeviceActions() { return advanced_.get(); }
  EncryptionSettingsSection* teamSection() { return team_shown_ ? &team_ : nullptr; }
  TeamAccessStatusCard* teamAccessCard() { return team_card_.get(); }
  EncryptionSettingsSection* recordsSection() { return records_shown_ ? &records_ : nullptr; }
  ProtectionStatusCard* protectionCard() { return protection_card_.get(); }
  MigrationProgressCard* migrationCard() { return migration_card_.get(); }
  EncryptionSettingsSection* maintenanceSection() { return maintenance_shown_ ? &maintenance_ : nullptr; }
  HistoricalReencryptionJobsCard* jobsCard() { return jobs_card_.get(); }
  recovery_screens::LocalRecoveryPendingNotice* pendingNotice() { return pending_notice_.get(); }
  Gtk::Widget* outcomeNotice() { return outcome_notice_.get(); }
  MaxWidthBin& content() { return bin_; }

 protected:
  void on_realize() override;

 private:
  void start();
  void render();
  void renderNotices();
  void renderPersonal();
  void renderTeam();
  void renderRecords();
  void renderMaintenance();
  void run(std::function<Task<void>(std::shared_ptr<EncryptionSettingsState>)> action);
  std::map<std::string, std::string> workspaceNames() const;

  EncryptionSettingsViewOptions options_;
  std::shared_ptr<EncryptionSettingsState> state_;
  EventStream<SyncSettingsChange>* sync_changes_ = nullptr;
  Subscription state_changes_;
  Subscription sync_subscription_;
  bool started_ = false;
  int loads_rendered_ = -1;
  std::optional<AccessMethodSectionInputs> access_inputs_;
  std::optional<std::string> notice_generation_;

  MaxWidthBin bin_{kDataAccessMaxWidth};
  Gtk::Box list_{Gtk::ORIENTATION_VERTICAL, 20};
  Gtk::Label intro_{kDataAccessIntroduction};
  Gtk::Box notices_{Gtk::ORIENTATION_VERTICAL, 12};
  std::unique_ptr<Gtk::Widget> outcome_notice_;
  std::unique_ptr<recovery_screens::LocalRecoveryPendingNotice> pending_notice_;
  EncryptionSettingsSection personal_;
  std::unique_ptr<Gtk::Spinner> spinner_;
  std::unique_ptr<PersonalAccessStatusCard> personal_card_;
  std::unique_ptr<Gtk::Widget> access_methods_;
  std::unique_ptr<AdvancedDeviceActions> advanced_;
  Gtk::Separator team_divider_;
  EncryptionSettingsSection team_;
  bool team_shown_ = false;
  std::unique_ptr<TeamAccessStatusCard> team_card_;
  Gtk::Separator records_divider_;
  EncryptionSettingsSection records_;
  bool records_shown_ = false;
  std::unique_ptr<ProtectionStatusCard> protection_card_;
  std::unique_ptr<MigrationProgressCard> migration_card_;
  Gtk::Separator maintenance_divider_;
  EncryptionSettingsSection maintenance_;
  bool maintenance_shown_ = false;
  std::unique_ptr<HistoricalReencryptionJobsCard> jobs_card_;
};

// The routed page: "Data access" over the view.
class EncryptionSettingsPage : public BaseScaffold {
 public:
  EncryptionSettingsPage(EncryptionSettingsServices services, EncryptionSettingsViewOptions options = {});
  ~EncryptionSettingsPage() override;

  EncryptionSettingsView& view() { return *view_; }

 private:
  std::unique_ptr<EncryptionSettingsView> view_;
};

}  // namespace qv::encryption_settings
