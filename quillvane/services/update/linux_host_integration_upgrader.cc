#include "quillvane/services/update/linux_host_integration_upgrader.h"

#include "base/time/iso8601.h"

namespace qv::update {
namespace {

constexpr char kMissingBody[] =
    "Automated tracking on this Wayland desktop needs the Quillvane Linux desktop integration, but it is not "
    "installed or could not be found. Open the setup instructions to install it.";

}  // namespace

LinuxHostIntegrationUpgrader::LinuxHostIntegrationUpgrader(LinuxHostIntegrationInputs inputs,
                                                           std::shared_ptr<LinuxHostIntegrationAppcastStore> store,
                                                           std::shared_ptr<PreferenceStore> preferences,
                                                           const Clock& clock, UrlOpener openUrl)
    : inputs_(std::move(inputs)),
      store_(std::move(store)),
      preferences_(std::move(preferences)),
      clock_(clock),
      open_url_(std::move(openUrl)) {}

Task<void> LinuxHostIntegrationUpgrader::initialize() {
  getSavedPrefs();
  co_await updateVersionInfo();
}

Task<void> LinuxHostIntegrationUpgrader::initializeFromFeed(std::string feed) {
  auto self = shared_from_this();
  self->getSavedPrefs();
  co_await self->store_->getVersionInfoFromFeed(std::move(feed));
  self->state_.notifyListeners();
}

void LinuxHostIntegrationUpgrader::initializeWithoutFeed(std::string failure) {
  getSavedPrefs();
  store_->forgetRelease(std::move(failure));
  state_.notifyListeners();
}

Task<void> LinuxHostIntegrationUpgrader::updateVersionInfo() {
  auto self = shared_from_this();
  co_await self->store_->getVersionInfo();
  self->state_.notifyListeners();
}

bool LinuxHostIntegrationUpgrader::protocolMismatch() const {
  const auto& release = store_->release();
  const auto installed = inputs_.installedProtocol();
  return release && installed && *installed != release->protocolVersion;
}

bool LinuxHostIntegrationUpgrader::availableRule() const {
  const auto& release = store_->release();
  return release && linuxHostIntegrationUpdateAvailable(inputs_.installedProtocol(), inputs_.installedVersion(),
                                                        inputs_.integrationMissing(), *release);
}

bool LinuxHostIntegrationUpgrader::requiredRule() const {
  const auto& release = store_->release();
  return release && linuxHostIntegrationUpdateRequired(inputs_.installedProtocol(), inputs_.installedVersion(),
                                                       inputs_.integrationMissing(), *release);
}

bool LinuxHostIntegrationUpgrader::isUpdateAvailable() const { return inputs_.captureActive() && availableRule(); }

bool LinuxHostIntegrationUpgrader::requiresAction() const { return inputs_.captureActive() && requiredRule(); }

bool LinuxHostIntegrationUpgrader::hasCurrentUpdateToDisplay() const {
  return !inputs_.appUpdateAvailable() && isUpdateAvailable();
}

bool LinuxHostIntegrationUpgrader::shouldDisplayUpgrade() const {
  if (inputs_.appUpdateAvailable()) return false;
  if (!isUpdateAvailable()) return false;
  const bool required = requiresAction();
  if (required) return true;
  if (last_alerted_ && clock_.now() - *last_alerted_ < kRemindAfter) return false;
  return ignored_version_ != releaseVersionText();
}

std::string LinuxHostIntegrationUpgrader::releaseVersionText() const {
  const auto& release = store_->release();
  return release ? release->version.text() : std::string();
}

std::string LinuxHostIntegrationUpgrader::body() const {
  if (inputs_.integrationMissing()) return kMissingBody;
  std::string body;
  if (protocolMismatch()) {
    body = "The installed Linux desktop integration uses protocol " + std::to_string(*inputs_.installedProtocol()) +
           ", but this version of Quillvane requires protocol " + std::to_string(store_->release()->protocolVersion) +
           ". ";
  } else {
    body = "A newer Quillvane Linux desktop integration is available. ";
  }
  const auto installed = inputs_.installedVersion();
  if (installed && !installed->empty()) {
    body += "Version " + releaseVersionText() + " is available; you have " + *installed + ".";
  } else {
    body += "The installed version could not be identified.";
  }
  return body;
}

LinuxHostIntegrationUpgraderMessages LinuxHostIntegrationUpgrader::messages() const {
  const bool missing = inputs_.integrationMissing();
  LinuxHostIntegrationUpgraderMessages messages;
  messages.title = missing ? "Set up desktop integration" : "Desktop integration update";
  messages.prompt = missing ? "Open the installation instructions, install the integration, then return to Quillvane."
                            : "Open the update instructions, update the integration, then return to Quillvane.";
  messages.releaseNotes = missing ? "About this integration" : "What changed";
  messages.buttonTitleUpdate = missing ? "View setup" : "View update";
  messages.buttonTitleIgnore = requiredRule() ? "Turn off capture" : "Skip this version";
  messages.buttonTitleLater = "Remind me in 3 days";
  return messages;
}

std::optional<std::string> LinuxHostIntegrationUpgrader::releaseNotes() const {
  const auto& release = store_->release();
  return release ? release->releaseNotes : std::nullopt;
}

void LinuxHostIntegrationUpgrader::getSavedPrefs() {
  last_alerted_.reset();
  ignored_version_.reset();
  if (auto text = preferences_->getString(kLastTimeAlertedKey)) {
    try {
      last_alerted_ = parseIso8601(*text);
    } catch (const std::exception&) {
      // Unreadable: as if the notice was never shown.
    }
  }
  if (auto ignored = preferences_->getString(kUserIgnoredVersionKey); ignored && SemanticVersion::isValid(*ignored)) {
    ignored_version_ = *ignored;
  }
}

Task<void> LinuxHostIntegrationUpgrader::saveLastAlerted() {
  if (requiresAction()) co_return;
  auto self = shared_from_this();
  const Instant now = clock_.now();
  const std::string version = releaseVersionText();
  self->last_alerted_ = now;
  co_await self->preferences_->setString(kLastTimeAlertedKey, formatIso8601Local(now, TimeZone::local()));
  co_await self->preferences_->setString(kLastVersionAlertedKey, version);
}

Task<bool> LinuxHostIntegrationUpgrader::saveIgnored() {
  if (requiresAction()) co_return false;
  auto self = shared_from_this();
  const std::string version = releaseVersionText();
  self->ignored_version_ = version;
  co_await self->preferences_->setString(kUserIgnoredVersionKey, version);
  co_return true;
}

Task<void> LinuxHostIntegrationUpgrader::sendUserToAppStore() {
  const std::string url = store_->resolvedActionUrl();
  if (url.empty() || !open_url_) co_return;
  auto self = shared_from_this();
  co_await self->open_url_(url);
}

}  // namespace qv::update
