#include "quillvane/screens/tracking_settings/automated_tracking_onboarding_progress.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv::autotracking {

namespace {

using Step = AutomatedTrackingOnboardingStep;
using Outcome = QuillvaneAutotrackingSetupOutcome;

constexpr std::array<std::pair<Step, std::string_view>, 3> kSteps{{
    {Step::capture, "capture"},
    {Step::privacy, "privacy"},
    {Step::readiness, "readiness"},
}};
constexpr std::array<std::pair<Outcome, std::string_view>, 3> kOutcomes{{
    {Outcome::succeeded, "succeeded"},
    {Outcome::cancelled, "cancelled"},
    {Outcome::failed, "failed"},
}};

template <class E, std::size_t N>
std::string_view nameIn(const std::array<std::pair<E, std::string_view>, N>& names, E value) {
  for (const auto& [known, name] : names) {
    if (known == value) return name;
  }
  return {};
}

template <class E, std::size_t N>
std::optional<E> valueIn(const std::array<std::pair<E, std::string_view>, N>& names, std::string_view name) {
  for (const auto& [known, knownName] : names) {
    if (knownName == name) return known;
  }
  return std::nullopt;
}

// Absent or null reads false; anything but a flag is refused.
std::optional<bool> flagOf(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

}  // namespace

AutomatedTrackingOnboardingProgress AutomatedTrackingOnboardingProgress::copyWith(std::optional<Step> nextStep,
                                                                                  std::optional<bool> nextCompleted,
                                                                                  std::optional<bool> nextSkipped,
                                                                                  std::optional<bool> nextCompact) const {
  AutomatedTrackingOnboardingProgress copy = *this;
  if (nextStep) copy.step = *nextStep;
  if (nextCompleted) copy.completed = *nextCompleted;
  if (nextSkipped) copy.skipped = *nextSkipped;
  if (nextCompact) copy.compact = *nextCompact;
  return copy;
}

std::string AutomatedTrackingOnboardingProgress::toJsonText() const {
  nlohmann::ordered_json json;
  json["version"] = version;
  json["step"] = nameIn(kSteps, step);
  json["completed"] = completed;
  json["skipped"] = skipped;
  json["compact"] = compact;
  json["lastSetupOutcome"] = lastSetupOutcome ? nlohmann::ordered_json(nameIn(kOutcomes, *lastSetupOutcome))
                                              : nlohmann::ordered_json(nullptr);
  return json.dump();
}

std::optional<AutomatedTrackingOnboardingProgress> AutomatedTrackingOnboardingProgress::fromJsonText(
    const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto version = json.find("version");
  if (version == json.end() || !version->is_number_integer()) return std::nullopt;
  const auto step = json.find("step");
  if (step == json.end() || !step->is_string()) return std::nullopt;
  AutomatedTrackingOnboardingProgress progress;
  const std::optional<Step> known = valueIn(kSteps, step->get<std::string>());
  if (!known) return std::nullopt;
  // Wider integers than an int are not a version this program wrote.
  const auto number = version->get<std::int64_t>();
  if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
  progress.version = static_cast<int>(number);
  progress.step = *known;
  const std::optional<bool> completed = flagOf(json, "completed");
  const std::optional<bool> skipped = flagOf(json, "skipped");
  const std::optional<bool> compact = flagOf(json, "compact");
  if (!completed || !skipped || !compact) return std::nullopt;
  progress.completed = *completed;
  progress.skipped = *skipped;
  progress.compact = *compact;
  const auto outcome = json.find("lastSetupOutcome");
  if (outcome != json.end() && !outcome->is_null()) {
    if (!outcome->is_string()) return std::nullopt;
    progress.lastSetupOutcome = valueIn(kOutcomes, outcome->get<std::string>());
    if (!progress.lastSetupOutcome) return std::nullopt;
  }
  return progress;
}

Task<std::optional<AutomatedTrackingOnboardingProgress>> SharedPreferencesAutomatedTrackingOnboardingStore::read() {
  const std::shared_ptr<PreferenceStore> preferences = preferences_();
  if (!preferences) co_return std::nullopt;
  const std::optional<std::string> text = preferences->getString(kKey);
  if (!text) co_return std::nullopt;
  co_return AutomatedTrackingOnboardingProgress::fromJsonText(*text);
}

Task<void> SharedPreferencesAutomatedTrackingOnboardingStore::write(AutomatedTrackingOnboardingProgress progress) {
  const std::shared_ptr<PreferenceStore> preferences = preferences_();
  if (!preferences) throw PreferenceStoreError("No preference store is open.");
  co_await preferences->setString(kKey, progress.toJsonText());
}

}  // namespace qv::autotracking
