// The "Records on this device" cards. ProtectionStatusCard counts the local
// records that are protected, reloading the count on each migration state
// and each sync change; a generation counter lets only the newest count in.
// MigrationProgressCard shows the background job that protects older
// plaintext records, with its start, pause, resume and stop buttons. Neither
// holds business logic: the facts come from the migration service.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/stream.h"
#include "base/async/subscription.h"
#include "base/async/task.h"
#include "quillvane/services/epochs/protection/epoch_migration_service.h"

namespace qv {
struct SyncSettingsChange;
}

namespace qv::encryption_settings {

// What the protection card reads of the migration service.
struct ProtectionCoverageSource {
  // Tells one service from another when the card is given a new source.
  const void* identity = nullptr;
  BehaviorStream<epochs::MigrationState>* states = nullptr;
  std::function<epochs::MigrationState()> currentState;
  std::function<Task<epochs::ProtectionCoverage>()> coverage;

  static ProtectionCoverageSource of(std::shared_ptr<epochs::EpochMigrationService> migration);
};

enum class ProtectionStatusKind { disabled, migrating, pending, protectedRecords };

ProtectionStatusKind protectionStatusKindOf(bool personalAccessEnabled, const epochs::MigrationState& migration,
                                            const std::optional<epochs::ProtectionCoverage>& coverage);
// "Protection disabled", "Updating local records", …
std::string protectionLabelOf(ProtectionStatusKind kind);
// The supporting text; "Loading local protection coverage." while loading or unknown.
std::string protectionTextOf(ProtectionStatusKind kind, const std::optional<epochs::ProtectionCoverage>& coverage,
                             bool loading);
// "Checking records on this device" or "<p> of <t> local records protected".
std::string protectionCountLineOf(const std::optional<epochs::ProtectionCoverage>& coverage);

class ProtectionStatusCard : public Gtk::Box {
 public:
  ProtectionStatusCard(ProtectionCoverageSource source, bool personalAccessEnabled,
                       EventStream<SyncSettingsChange>* notifications);
  ~ProtectionStatusCard() override;

  // Inputs changed: each reloads the coverage as the card's rules say.
  void setSource(ProtectionCoverageSource source);
  void setPersonalAccessEnabled(bool enabled);
  void setNotifications(EventStream<SyncSettingsChange>* notifications);

  ProtectionStatusKind kind() const;
  bool coverageLoading() const { return coverage_loading_; }
  const std::optional<epochs::ProtectionCoverage>& coverage() const { return coverage_; }
  std::int64_t generation() const { return generation_; }

  Gtk::Label& pillLabel() { return pill_; }
  Gtk::Label& countLabel() { return count_; }
  Gtk::Label& textLabel() { return text_; }
  Gtk::Spinner& spinner() { return spinner_; }
  Gtk::ProgressBar& progressBar() { return bar_; }
  const std::string& iconName() const { return icon_name_; }

 private:
  void bindSource();
  void reloadCoverage();
  static Task<void> loadCoverage(ProtectionStatusCard* card, std::shared_ptr<bool> alive, std::int64_t generation,
                                 std::function<Task<epochs::ProtectionCoverage>()> coverage);
  void render();

  ProtectionCoverageSource source_;
  bool personal_access_enabled_;
  EventStream<SyncSettingsChange>* notifications_;
  Subscription state_subscription_;
  Subscription notification_subscription_;
  epochs::MigrationState migration_;
  std::optional<epochs::ProtectionCoverage> coverage_;
  bool coverage_loading_ = true;
  std::int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string icon_name_;
  std::string colour_class_;

  Gtk::Box header_{Gtk::ORIENTATION_HORIZONTAL, 8};
  Gtk::Image icon_;
  Gtk::Label title_{"Records on this device"};
  Gtk::Spinner spinner_;
  Gtk::Label pill_;
  Gtk::Label count_;
  Gtk::Label text_;
  Gtk::ProgressBar bar_;
};

struct MigrationActions {
  std::function<void()> start;
  std::function<void()> pause;
  std::function<void()> resume;
  std::function<void()> stop;
};

// Whether the migration card shows anything for `state`.
bool migrationCardShown(const epochs::MigrationState& state);
std::string migrationTitleOf(const epochs::MigrationState& state);

class MigrationProgressCard : public Gtk::Box {
 public:
  MigrationProgressCard(BehaviorStream<epochs::MigrationState>* states, MigrationActions actions);

  // The buttons shown, by label; nullptr where absent.
  Gtk::Button* button(const std::string& label);
  Gtk::Label* titleLabel() { return title_; }
  Gtk::Label* textLabel() { return text_; }
  Gtk::Label* counterLabel() { return counter_; }
  Gtk::Label* errorLabel() { return error_; }
  Gtk::ProgressBar* progressBar() { return bar_; }
  bool isShowingCard() const { return title_ != nullptr; }

 private:
  void render(const epochs::MigrationState& state);

  MigrationActions actions_;
  Subscription subscription_;
  Gtk::Label* title_ = nullptr;
  Gtk::Label* text_ = nullptr;
  Gtk::Label* counter_ = nullptr;
  Gtk::Label* error_ = nullptr;
  Gtk::ProgressBar* bar_ = nullptr;
  std::vector<Gtk::Button*> buttons_;
};

}  // namespace qv::encryption_settings
