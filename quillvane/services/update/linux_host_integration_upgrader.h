// The desktop-integration release check: compares the feed's release with
// what the capture runtime reports for the installed service, decides whether
// and when the notice is shown, gives its texts, and remembers in the device
// preferences when it was last shown and which version the user skipped.
// Nothing is offered while capture is inactive or the application itself has
// an update to offer. Loop thread only; keep it in a shared_ptr.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/notifier.h"
#include "base/async/task.h"
#include "quillvane/services/profile/preference_store.h"
#include "quillvane/services/update/linux_host_integration_appcast_store.h"
#include "quillvane/services/update/quillvane_upgrader.h"

namespace qv::update {

inline constexpr char kLastTimeAlertedKey[] = "upgrader.linuxHostIntegration.lastTimeAlerted";
inline constexpr char kLastVersionAlertedKey[] = "upgrader.linuxHostIntegration.lastVersionAlerted";
inline constexpr char kUserIgnoredVersionKey[] = "upgrader.linuxHostIntegration.userIgnoredVersion";

// 3 days: a notice shown less than this long ago stays away.
inline constexpr Duration kRemindAfter = std::chrono::hours(72);

struct LinuxHostIntegrationUpgraderMessages {
  std::string languageCode = "en";
  std::string title;
  std::string prompt;
  std::string releaseNotes;  // the heading of the notes
  std::string buttonTitleIgnore;
  std::string buttonTitleLater;
  std::string buttonTitleUpdate;
};

// Readers of the current state, asked at every decision.
struct LinuxHostIntegrationInputs {
  std::function<bool()> appUpdateAvailable;
  std::function<std::optional<std::string>()> installedVersion;
  std::function<std::optional<std::int64_t>()> installedProtocol;
  std::function<bool()> integrationMissing;
  std::function<bool()> captureActive;
};

class LinuxHostIntegrationUpgrader : public std::enable_shared_from_this<LinuxHostIntegrationUpgrader> {
 public:
  LinuxHostIntegrationUpgrader(LinuxHostIntegrationInputs inputs,
                               std::shared_ptr<LinuxHostIntegrationAppcastStore> store,
                               std::shared_ptr<PreferenceStore> preferences, const Clock& clock, UrlOpener openUrl);

  // Reads the saved preferences, then fetches the feed.
  Task<void> initialize();
  // The same over a feed body the caller fetched.
  Task<void> initializeFromFeed(std::string feed);
  // The same when the caller's fetch failed: no release is remembered.
  void initializeWithoutFeed(std::string failure);
  // Fetches the feed again and publishes the new state.
  Task<void> updateVersionInfo();
  // Tells the state's listeners to look again.
  void updateStream() { state_.notifyListeners(); }
  Subscription listen(std::function<void()> listener) { return state_.addListener(std::move(listener)); }

  bool isUpdateAvailable() const;
  bool requiresAction() const;
  bool hasCurrentUpdateToDisplay() const;
  bool shouldDisplayUpgrade() const;

  std::string body() const;
  LinuxHostIntegrationUpgraderMessages messages() const;
  std::optional<std::string> releaseNotes() const;
  const LinuxHostIntegrationAppcastStore& store() const { return *store_; }

  void getSavedPrefs();
  Task<void> saveLastAlerted();
  // False (and nothing stored) while action is required.
  Task<bool> saveIgnored();
  Task<void> sendUserToAppStore();

 private:
  bool protocolMismatch() const;
  bool availableRule() const;
  bool requiredRule() const;
  std::string releaseVersionText() const;

  LinuxHostIntegrationInputs inputs_;
  std::shared_ptr<LinuxHostIntegrationAppcastStore> store_;
  std::shared_ptr<PreferenceStore> preferences_;
  const Clock& clock_;
  UrlOpener open_url_;
  ChangeNotifier state_;
  std::optional<Instant> last_alerted_;
  std::optional<std::string> ignored_version_;
};

}  // namespace qv::update
