// For the "Data access" page's tests: status sources whose answers a test
// sets (and can hold back or fail), the actions a person's clicks reach,
// and the page in a themed window of the application's width.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/completer.h"
#include "base/async/stream.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/encryption_settings/encryption_settings_hooks.h"
#include "quillvane/screens/encryption_settings/encryption_settings_view.h"
#include "quillvane/screens/encryption_settings/widgets/data_access_parts.h"
#include "quillvane/theme/app_frame.h"
#include "quillvane/theme/material_theme.h"
#include "quillvane/widgets/testing/gui_test_support.h"

namespace qv::encryption_settings::test {

// What the next status loads find.
struct StatusAnswers {
  bool anySync = false;
  bool umk = true;
  std::optional<access::DesktopAccessSnapshot> snapshot;
  access::PersonalAccessMethodInventory inventory;
  recovery_hold::LocalRecoveryPendingInspection inspection;
  bool fail = false;
};

class ScriptedStatus {
 public:
  StatusAnswers answers;
  // While set, each load waits on it before reading the UMK.
  std::shared_ptr<Completer<void>> hold;
  int loadsStarted = 0;

  EncryptionSettingsStatusSources sources() {
    EncryptionSettingsStatusSources sources;
    sources.isAnySyncEnabled = [this]() -> Task<bool> {
      ++loadsStarted;
      co_return answers.anySync;
    };
    sources.hasCurrentUmk = [this]() -> Task<bool> {
      // What this load finds is fixed when it starts, as a real read would be.
      const StatusAnswers seen = answers;
      if (std::shared_ptr<Completer<void>> waiting = hold) {
        Task<void> released = waiting->future();
        co_await std::move(released);
      }
      if (seen.fail) throw std::runtime_error("key store unavailable");
      captured_.push_back(seen);
      co_return seen.umk;
    };
    // A page opened without a snapshot has no desktop access orchestrator.
    if (answers.snapshot) {
      sources.inspectAccessState = [this]() -> Task<access::DesktopAccessSnapshot> {
        const StatusAnswers& seen = captured_.back();
        if (!seen.snapshot) throw std::runtime_error("offline");
        co_return *seen.snapshot;
      };
    }
    sources.inspectInventory = [this]() -> Task<access::PersonalAccessMethodInventory> {
      co_return captured_.back().inventory;
    };
    sources.inspectRecoveryHold = [this]() -> Task<recovery_hold::LocalRecoveryPendingInspection> {
      co_return captured_.back().inspection;
    };
    return sources;
  }

 private:
  std::vector<StatusAnswers> captured_;
};

// Records each action the page's buttons run.
class RecordingActions final : public EncryptionSettingsActions {
 public:
  std::vector<std::string> ran;
  Task<void> toggleEncryption(std::shared_ptr<EncryptionSettingsState>) override {
    ran.push_back("toggleEncryption");
    co_return;
  }
  Task<void> startLocalPersonalRekey(std::shared_ptr<EncryptionSettingsState>) override {
    ran.push_back("startLocalPersonalRekey");
    co_return;
  }
  Task<void> showRecoveryUnlock(std::shared_ptr<EncryptionSettingsState>) override {
    ran.push_back("showRecoveryUnlock");
    co_return;
  }
  Task<void> showEncryptionOnboarding(std::shared_ptr<EncryptionSettingsState>) override {
    ran.push_back("showEncryptionOnboarding");
    co_return;
  }
};

// Builds a label per call so the test sees what inputs each build had.
class RecordingSectionFactory final : public AccessMethodSectionFactory {
 public:
  std::vector<AccessMethodSectionInputs> builds;
  std::unique_ptr<Gtk::Widget> buildSection(std::shared_ptr<EncryptionSettingsState>,
                                            AccessMethodSectionInputs inputs) override {
    builds.push_back(inputs);
    auto section = std::make_unique<Gtk::Label>("Access methods");
    section->set_name("access-methods-section");
    return section;
  }
};

inline access::DesktopAccessSnapshot snapshotWith(access::DesktopPersonalAccessStatus personal,
                                                  std::optional<authority::PersonalSourceAuthorityEnrollmentStatus>
                                                      enrollment = std::nullopt) {
  access::DesktopAccessSnapshot snapshot;
  snapshot.status = access::DesktopAccessStatus::personalOnly;
  snapshot.workspaceStatusAvailable = true;
  snapshot.personalStatus = personal;
  snapshot.sourceAuthorityStatus = enrollment;
  return snapshot;
}

// An inventory the page counts as not empty.
inline access::PersonalAccessMethodInventory inventoryWithLegacyRecord() {
  access::PersonalAccessMethodInventory inventory;
  crypto::LegacyRecoveryWrapRecord legacy;
  legacy.reason = "missing_umk_key_id";
  inventory.legacyRecords.push_back(legacy);
  return inventory;
}

// The page in a themed window 900 wide, as the navigator shows it.
class PageWindow {
 public:
  explicit PageWindow(ThemeMode mode = ThemeMode::light) : frame_("Quillvane", material_.light(), material_.dark(), mode) {
    installDataAccessCss(material_.light());
    installDataAccessCss(material_.dark());
    window_.set_default_size(900, 860);
    window_.add(frame_);
    window_.move(0, 0);
  }
  ~PageWindow() {
    if (page_) frame_.remove();
    testing::pumpEvents();
  }
  EncryptionSettingsPage& show(EncryptionSettingsServices services, EncryptionSettingsViewOptions options) {
    page_ = std::make_unique<EncryptionSettingsPage>(std::move(services), std::move(options));
    frame_.add(*page_);
    page_->show();
    window_.showAndWait();
    return *page_;
  }
  void close() {
    if (!page_) return;
    frame_.remove();
    page_.reset();
    testing::pumpEvents();
  }
  Gtk::Window& window() { return window_; }
  EncryptionSettingsPage& page() { return *page_; }

 private:
  MaterialTheme material_;
  AppFrame frame_;
  testing::TestWindow window_;
  std::unique_ptr<EncryptionSettingsPage> page_;
};

// Options that keep the page off the session's container.
inline EncryptionSettingsViewOptions isolatedOptions(ScriptedStatus& status, EventStream<SyncSettingsChange>* changes) {
  EncryptionSettingsViewOptions options;
  options.sources = status.sources();
  options.syncChanges = changes;
  options.coverage = ProtectionCoverageSource{};
  options.migrationActions = MigrationActions{};
  options.jobs = std::optional<HistoricalReencryptionJobsSource>{};
  options.notices = recovery_screens::LocalRecoveryPendingNoticeServices{};
  return options;
}

// Every label text under `widget` that is mapped, in tree order.
inline void collectShownTexts(Gtk::Widget& widget, std::vector<std::string>& texts) {
  if (!widget.get_mapped()) return;
  if (auto* label = dynamic_cast<Gtk::Label*>(&widget)) texts.push_back(label->get_text());
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) collectShownTexts(*child, texts);
  }
  if (auto* expander = dynamic_cast<Gtk::Expander*>(&widget)) {
    if (Gtk::Widget* label = expander->get_label_widget()) collectShownTexts(*label, texts);
  }
}

inline bool showsText(Gtk::Widget& widget, const std::string& text) {
  std::vector<std::string> texts;
  collectShownTexts(widget, texts);
  for (const std::string& shown : texts) {
    if (shown == text) return true;
  }
  return false;
}

}  // namespace qv::encryption_settings::test
