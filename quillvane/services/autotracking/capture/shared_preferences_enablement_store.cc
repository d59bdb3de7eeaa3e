#include "quillvane/services/autotracking/capture/shared_preferences_enablement_store.h"

#include <array>
#include <cstdio>
#include <utility>
#include <variant>

#include "base/time/iso8601.h"
#include "quillvane/services/autotracking/capture/errors.h"

namespace qv::autotracking {
namespace {

using Store = SharedPreferencesAutotrackingEnablementStore;

// Percent-encoding of everything but letters, digits and -_.!~*'(), byte by
// byte over the UTF-8 text.
std::string encodeUriComponent(std::string_view text) {
  constexpr std::string_view kUnreserved = "-_.!~*'()";
  std::string encoded;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric =
        (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
    if (alphanumeric || kUnreserved.find(c) != std::string_view::npos) {
      encoded.push_back(c);
      continue;
    }
    char escape[4];
    std::snprintf(escape, sizeof escape, "%%%02X", byte);
    encoded.append(escape, 3);
  }
  return encoded;
}

}  // namespace

Store::SharedPreferencesAutotrackingEnablementStore(PreferencesProvider preferences)
    : preferences_(std::move(preferences)) {}

std::string Store::profileKey(std::string_view name, std::string_view profileId) {
  return std::string(name) + ":" + encodeUriComponent(profileId);
}

std::shared_ptr<PreferenceStore> Store::preferences() const { return preferences_ ? preferences_() : nullptr; }

std::optional<std::string> Store::readText(std::string_view key) const {
  const std::shared_ptr<PreferenceStore> store = preferences();
  if (!store) return std::nullopt;
  const std::optional<PreferenceValue> value = store->get(key);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return *text;
  throw AutotrackingStateError("The preference " + std::string(key) + " does not hold a text.");
}

std::optional<bool> Store::readBool(std::string_view key) const {
  const std::shared_ptr<PreferenceStore> store = preferences();
  return store ? store->getBool(key) : std::nullopt;
}

Task<bool> Store::trySetString(std::string key, std::string value) {
  const std::shared_ptr<PreferenceStore> store = preferences();
  if (!store) co_return false;
  try {
    co_await store->setString(std::move(key), std::move(value));
  } catch (const PreferenceStoreError&) {
    co_return false;
  }
  co_return true;
}

Task<bool> Store::trySetBool(std::string key, bool value) {
  const std::shared_ptr<PreferenceStore> store = preferences();
  if (!store) co_return false;
  try {
    co_await store->setBool(std::move(key), value);
  } catch (const PreferenceStoreError&) {
    co_return false;
  }
  co_return true;
}

Task<bool> Store::tryRemove(std::string key) {
  const std::shared_ptr<PreferenceStore> store = preferences();
  if (!store) co_return false;
  try {
    co_await store->remove(std::move(key));
  } catch (const PreferenceStoreError&) {
    co_return false;
  }
  co_return true;
}

Task<AutotrackingProfilePreferences> Store::readProfilePreferences(std::string profileId) {
  const std::shared_ptr<PreferenceStore> store = preferences();
  const std::optional<std::string> viewText = store ? store->getString(kTrackingViewKey) : std::nullopt;
  const std::optional<TrackingView> view = viewText ? trackingViewNamed(*viewText) : std::nullopt;
  const std::optional<bool> captureFlag = readBool(kCaptureEnabledKey);
  const std::optional<std::string> legacyMode = store ? store->getString(kLegacyTrackingModeKey) : std::nullopt;
  std::optional<bool> legacyFlag = readBool(profileKey(kLegacyEnabledKey, profileId));
  if (!legacyFlag) legacyFlag = readBool(kLegacyEnabledKey);

  const bool automated = legacyMode == "automated";
  const bool classic = legacyMode == "classic";
  const bool derivedEnabled = automated || (!classic && legacyFlag == true);
  const bool derivedList = classic || (!automated && legacyFlag == false);

  AutotrackingProfilePreferences read;
  read.captureEnabled = captureFlag.value_or(derivedEnabled);
  read.view = view.value_or(derivedList ? TrackingView::list : TrackingView::timeline);
  co_await migrateProfilePreferences(std::move(profileId), read, !view.has_value(), !captureFlag.has_value());
  co_return read;
}

// A refused save keeps the legacy keys, so the next read migrates again.
Task<void> Store::migrateProfilePreferences(std::string profileId, AutotrackingProfilePreferences read,
                                            bool saveView, bool saveCapture) {
  bool saved = true;
  if (saveView) saved = co_await trySetString(kTrackingViewKey, std::string(nameOf(read.view)));
  if (saved && saveCapture) saved = co_await trySetBool(kCaptureEnabledKey, read.captureEnabled);
  if (!saved) throw AutotrackingStateError("The tracking preferences could not be migrated.");
  const std::shared_ptr<PreferenceStore> store = preferences();
  if (!store) co_return;
  const std::string legacyProfileKey = profileKey(kLegacyEnabledKey, profileId);
  const std::array<std::string, 3> legacyKeys = {kLegacyTrackingModeKey, legacyProfileKey, kLegacyEnabledKey};
  for (const std::string& key : legacyKeys) {
    if (!store->containsKey(key)) continue;
    const bool removed = co_await tryRemove(key);
    if (!removed) throw AutotrackingStateError("The tracking preferences could not be migrated.");
  }
}

Task<void> Store::writeTrackingView(TrackingView view) {
  const bool saved = co_await trySetString(kTrackingViewKey, std::string(nameOf(view)));
  if (!saved) throw AutotrackingStateError("The tracking view could not be saved.");
}

Task<void> Store::writeCaptureEnabled(bool enabled) {
  const bool saved = co_await trySetBool(kCaptureEnabledKey, enabled);
  if (!saved) throw AutotrackingStateError("Capture enablement could not be saved.");
}

Task<std::optional<Instant>> Store::readAutomatedControlSince(std::string profileId) {
  const std::optional<std::string> text = readText(profileKey(kAutomatedControlSinceKey, profileId));
  if (!text) co_return std::nullopt;
  try {
    co_return parseIso8601(*text);
  } catch (const InvalidTimestampError&) {
    co_return std::nullopt;
  }
}

Task<void> Store::writeAutomatedControlSince(std::string profileId, std::optional<Instant> since) {
  std::string key = profileKey(kAutomatedControlSinceKey, profileId);
  if (!since) {
    co_await tryRemove(std::move(key));
    co_return;
  }
  const bool saved = co_await trySetString(std::move(key), formatIso8601Utc(*since));
  if (!saved) throw AutotrackingStateError("The automated control watermark could not be saved.");
}

Task<AutotrackingPrivacyPolicy> Store::readPrivacyPolicy(std::string profileId) {
  const std::string legacyKey = profileKey(kPrivacyPolicyKey, profileId);
  std::optional<std::string> text = readText(kPrivacyPolicyKey);
  if (!text) text = readText(legacyKey);
  if (!text) co_return AutotrackingPrivacyPolicy{};
  AutotrackingPrivacyPolicy policy;
  try {
    const nlohmann::json object = nlohmann::json::parse(*text);
    policy = AutotrackingPrivacyPolicy::fromJson(object);
  } catch (const std::exception&) {
    co_return AutotrackingPrivacyPolicy{};
  }
  const bool saved = co_await trySetString(kPrivacyPolicyKey, policy.toJson().dump());
  if (!saved) co_return AutotrackingPrivacyPolicy{};
  const bool removed = co_await tryRemove(legacyKey);
  if (!removed) co_return AutotrackingPrivacyPolicy{};
  co_return policy;
}

Task<void> Store::writePrivacyPolicy(AutotrackingPrivacyPolicy policy) {
  // A refused write must not read as saved: the edit would be gone after a restart.
  const bool saved = co_await trySetString(kPrivacyPolicyKey, policy.toJson().dump());
  if (!saved) throw AutotrackingStateError("The privacy policy could not be saved.");
}

Task<QuillvaneAutotrackingReviewPresetId> Store::readReviewPreset(std::string) {
  const std::optional<std::string> text = readText(kReviewPresetKey);
  co_return (text ? reviewPresetWithWireId(*text) : std::nullopt).value_or(QuillvaneAutotrackingReviewPresetId::balanced);
}

Task<void> Store::writeReviewPreset(std::string, QuillvaneAutotrackingReviewPresetId preset) {
  const bool saved = co_await trySetString(kReviewPresetKey, std::string(wireIdOf(preset)));
  if (!saved) throw AutotrackingStateError("The review preset could not be saved.");
}

}  // namespace qv::autotracking
