// A signed-in device with Personal Access for the "Access methods" tests:
// the access method manager over the session's real keyring, a real shared
// folder and the loopback fake backend, and the Data access page's state
// over it, attached to a page whose snack bar records every message.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/bloc/synchronization_bloc.h"
#include "quillvane/screens/encryption_settings/access_method_prompts.h"
#include "quillvane/screens/encryption_settings/encryption_settings_state.h"
#include "quillvane/services/keys/provisioning/testing/provisioning_world.h"
#include "quillvane/services/keys/testing/keyring_world.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/synchronization/filesystem/filesystem_key_store.h"
#include "quillvane/synchronization/sync_preferences.h"
#include "quillvane/widgets/snack_bar/app_snack_bar.h"
#include "quillvane/widgets/testing/gui_test_support.h"
#include "testing/fakes/temp_dir.h"

namespace qv::encryption_settings::test {

namespace fs = std::filesystem;

inline keys::EpochKeyManagerOptions accessMethodManagerOptions() {
  keys::EpochKeyManagerOptions options;
  options.personalDekStorageGuard = []() -> Task<void> { co_return; };
  return options;
}

// 13 groups of four base32 characters joined by "-".
inline bool isAccessCodeText(const std::string& text) {
  if (text.size() != 13 * 5 - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i % 5 == 4 ? c == '-' : (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    if (!ok) return false;
  }
  return true;
}

// The page a state is shown on: a box under a snack-bar host, in a window.
class AccessMethodPage {
 public:
  AccessMethodPage() {
    overlay_.add(page_);
    overlay_.add_overlay(host_);
    host_.serve(page_);
    window_.add(overlay_);
    window_.showAndWait();
    // Every message is taken down as soon as it is recorded, so the next
    // one shows at once.
    listening_ = host_.queue().addListener([this] {
      if (const std::optional<SnackBarMessage>& shown = host_.queue().current()) {
        messages.push_back(*shown);
        host_.queue().hideCurrent();
      }
    });
  }

  Gtk::Box& page() { return page_; }
  Gtk::Window& window() { return window_; }
  std::vector<std::string> texts() const {
    std::vector<std::string> all;
    for (const SnackBarMessage& message : messages) all.push_back(message.message);
    return all;
  }

  std::vector<SnackBarMessage> messages;

 private:
  testing::TestWindow window_;
  Gtk::Overlay overlay_;
  Gtk::Box page_{Gtk::ORIENTATION_VERTICAL, 0};
  SnackBarHost host_;
  Subscription listening_;
};

class AccessMethodWorld {
 public:
  AccessMethodWorld() {
    fs::create_directories(dir_.path() / "profile");
    fs::create_directories(root_);
    runTask(preferences_->apply({{kSyncPathPreference, root_.string()}}));
    settings_ = std::make_shared<SynchronizationBloc>(preferences_);
    folder_ = std::make_shared<FilesystemKeyStore>(settings_, world_.manager, world_.logger);
    provisioning_ = world_.service();
    umk_ = runTask(world_.manager->ensureUmk());

    access::PersonalAccessMethodManager::Collaborators with;
    with.keyManager = world_.manager;
    with.isHttpSyncEnabled = [this] { return http; };
    with.getSyncRoot = [this] { return folderOn ? root_.string() : std::string(); };
    with.keyProvisioningService = provisioning_;
    with.filesystemKeyStore = folder_;
    manager = std::make_shared<access::PersonalAccessMethodManager>(with);
  }

  // The page's state over this world, attached to `page`.
  std::shared_ptr<EncryptionSettingsState> pageState(Gtk::Widget& page) {
    EncryptionSettingsServices services;
    services.keyManager = world_.manager;
    services.accessMethods = manager;
    services.log = world_.logger;
    EncryptionSettingsStatusSources sources;
    sources.isAnySyncEnabled = [this]() -> Task<bool> { co_return http || folderOn; };
    std::shared_ptr<keys::EpochKeyManager> keys = world_.manager;
    sources.hasCurrentUmk = [keys]() -> Task<bool> {
      const std::optional<keys::ResolvedKey> umk = co_await keys->authoritativeUmk();
      co_return umk.has_value();
    };
    std::shared_ptr<access::PersonalAccessMethodManager> methods = manager;
    sources.inspectInventory = [methods] { return methods->inspect(); };
    sources.inspectRecoveryHold = []() -> Task<recovery_hold::LocalRecoveryPendingInspection> {
      co_return recovery_hold::LocalRecoveryPendingInspection{};
    };
    auto state = std::make_shared<EncryptionSettingsState>(std::move(services), std::move(sources));
    state->attach(page);
    runTask(state->loadStatus());
    return state;
  }

  access::PersonalAccessMethodInventory inventory() { return runTask(manager->inspect()); }
  // The method as a fresh inventory holds it, on whichever targets.
  std::optional<access::PersonalAccessMethod> method(const std::string& wrapId) {
    return inventory().find(wrapId);
  }
  std::vector<std::string> targetsOf(const std::string& wrapId) {
    std::vector<std::string> targets;
    if (const std::optional<access::PersonalAccessMethod> found = method(wrapId)) {
      for (const auto& [target, record] : found->targetRecords) targets.push_back(target);
    }
    return targets;
  }
  crypto::AccessMethodTargetState stateOn(const std::string& wrapId, const std::string& target) {
    return method(wrapId)->targetStatuses.at(target).state;
  }
  // A method added straight through the manager, as an earlier session would have.
  access::PersonalAccessMethodAddResult addCode(const std::string& label = "") {
    return runTask(manager->add(label, std::nullopt, access::PersonalAccessMethodType::accessCode));
  }
  access::PersonalAccessMethodAddResult addPassword(const std::string& password) {
    return runTask(manager->add("", crypto::SecretText(password), access::PersonalAccessMethodType::accessPassword));
  }
  // An Access Password wrap kept as typed, as the set-up wizard keeps it.
  crypto::KeyWrapRecord storeWizardPassword(const std::string& password) {
    crypto::KeyWrapRecord wrap =
        runTask(world_.manager->createRecoveryPasswordWrapForUmk(umk_.key, umk_.keyId, crypto::SecretText(password)));
    runTask(world_.manager->storeRecoveryWrap(wrap));
    return wrap;
  }

  // The folder's key tree turned into a file, so nothing can be written
  // there (and nothing read), and back.
  void breakFolder() {
    const fs::path keys = root_ / ".quillvane/keys/umk";
    if (fs::exists(keys)) fs::rename(keys, root_ / ".quillvane/keys/umk.away");
    fs::create_directories(keys.parent_path());
    std::ofstream(keys) << "not a folder";
  }
  void mendFolder() {
    const fs::path keys = root_ / ".quillvane/keys/umk";
    fs::remove(keys);
    if (fs::exists(root_ / ".quillvane/keys/umk.away")) fs::rename(root_ / ".quillvane/keys/umk.away", keys);
  }
  fs::path folderFile(const crypto::KeyWrapRecord& wrap) const {
    return root_ / ".quillvane/keys/umk" / wrap.keyId / "wraps" / (wrap.wrapId + ".json");
  }
  // A second copy under another key folder: the folder's copy is no longer
  // one file, so its removal fails.
  void doubleInFolder(const crypto::KeyWrapRecord& wrap) {
    const fs::path copy = root_ / ".quillvane/keys/umk/umk-copy/wraps" / folderFile(wrap).filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(folderFile(wrap), copy);
  }
  std::vector<std::string> accountWrapIds() {
    std::vector<std::string> ids;
    for (const crypto::KeyWrapRecord& wrap : runTask(provisioning_->listUmkWraps())) ids.push_back(wrap.wrapId);
    return ids;
  }
  std::optional<crypto::KeyWrapRecord> localWrap(const std::string& wrapId) {
    for (const crypto::KeyWrapRecord& wrap : runTask(world_.manager->getStoredRecoveryWraps())) {
      if (wrap.wrapId == wrapId) return wrap;
    }
    return std::nullopt;
  }
  std::optional<std::string> storedMethods() { return (*keyring_).stored("epoch_recovery_wraps_v2"); }

  qv::test::FakeBackend& backend() { return world_.backend; }
  const keys::test::LinesSink& log() const { return *world_.sink; }
  keys::EpochKeyManager& keys() { return *world_.manager; }
  const fs::path& folder() const { return root_; }

  bool http = true;
  bool folderOn = true;
  std::shared_ptr<access::PersonalAccessMethodManager> manager;

 private:
  keys::test::KeyringWorld keyring_{accessMethodManagerOptions()};
  keys::test::ProvisioningWorld world_{*keyring_};
  qv::test::TempDir dir_;
  fs::path root_ = dir_.path() / "share";
  std::shared_ptr<PreferenceStore> preferences_ =
      std::make_shared<PreferenceStore>(PreferenceStore::fileIn(dir_.path() / "profile"));
  std::shared_ptr<SynchronizationBloc> settings_;
  std::shared_ptr<FilesystemKeyStore> folder_;
  std::shared_ptr<keys::EpochKeyProvisioningService> provisioning_;
  keys::ResolvedKey umk_;
};

// Answers as the page's dialogs would, from a script; records what it was asked.
class ScriptedAccessMethodPrompts final : public AccessMethodPrompts {
 public:
  using Answer = std::function<std::optional<AccessVerificationInput>(const AccessVerificationPrompt&)>;

  // The add dialog's answer: checked as its "Add method" checks it.
  void addDraft(access::PersonalAccessMethodType type, std::string label = "", std::string password = "") {
    auto checked = checkAccessMethodDraft(type, label, password, password);
    drafts.push_back(std::get<AccessMethodDraft>(std::move(checked)));
  }
  void addCancel() { drafts.push_back(std::nullopt); }
  // The verification dialog's answer: `typed` through `target`.
  void addVerification(std::string typed, std::string target = access::kLocalTarget) {
    answers.push_back([typed, target](const AccessVerificationPrompt&) {
      return std::optional<AccessVerificationInput>(AccessVerificationInput{crypto::SecretText(typed), target});
    });
  }
  // Types back the last Access Code shown.
  void addVerificationOfShownCode(std::string target = access::kLocalTarget) {
    answers.push_back([this, target](const AccessVerificationPrompt&) {
      return std::optional<AccessVerificationInput>(AccessVerificationInput{crypto::SecretText(codes.back()), target});
    });
  }
  void addVerificationCancel() {
    answers.push_back([](const AccessVerificationPrompt&) { return std::optional<AccessVerificationInput>(); });
  }

  Task<std::optional<AccessMethodDraft>> askNewMethod(Gtk::Widget*) override {
    ++newMethodAsks;
    if (onAskNewMethod) co_await onAskNewMethod();
    EXPECT_FALSE(drafts.empty()) << "no draft scripted";
    if (drafts.empty()) co_return std::nullopt;
    std::optional<AccessMethodDraft> draft = std::move(drafts.front());
    drafts.pop_front();
    co_return draft;
  }
  Task<std::optional<AccessVerificationInput>> askVerification(Gtk::Widget*, AccessVerificationPrompt prompt) override {
    verifications.push_back(prompt);
    EXPECT_FALSE(answers.empty()) << "no verification scripted";
    if (answers.empty()) co_return std::nullopt;
    Answer answer = std::move(answers.front());
    answers.pop_front();
    co_return answer(prompt);
  }
  Task<bool> confirm(Gtk::Widget*, AccessMethodConfirmation confirmation) override {
    confirmations.push_back(confirmation);
    co_return confirmAnswer;
  }
  Task<void> showNewCode(Gtk::Widget*, std::string code) override {
    codes.push_back(code);
    if (onCodeShown) co_await onCodeShown();
  }

  std::deque<std::optional<AccessMethodDraft>> drafts;
  std::deque<Answer> answers;
  bool confirmAnswer = true;
  // Run while the add dialog is open, and while the new code is shown.
  std::function<Task<void>()> onAskNewMethod;
  std::function<Task<void>()> onCodeShown;

  int newMethodAsks = 0;
  std::vector<AccessVerificationPrompt> verifications;
  std::vector<AccessMethodConfirmation> confirmations;
  std::vector<std::string> codes;
};

}  // namespace qv::encryption_settings::test
