#include "quillvane/services/reachout/reachout_state.h"

#include <glib.h>

#include <cstdio>

#include "quillvane/services/profile/preference_store.h"

namespace qv {

namespace {

constexpr Duration kCheckInterval = std::chrono::hours(12);

}  // namespace

std::string localIsoDateTime(Instant instant) {
  GDateTime* utc = g_date_time_new_from_unix_utc(instant.seconds());
  GDateTime* local = utc ? g_date_time_to_local(utc) : nullptr;
  std::string text;
  if (local != nullptr) {
    gchar* formatted = g_date_time_format(local, "%Y-%m-%dT%H:%M:%S");
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld",
                  static_cast<long long>(instant.micros() - instant.seconds() * 1000000));
    text = std::string(formatted != nullptr ? formatted : "") + fraction;
    g_free(formatted);
    g_date_time_unref(local);
  }
  if (utc != nullptr) g_date_time_unref(utc);
  return text;
}

std::optional<Instant> parseLocalIsoDateTime(const std::string& text) {
  GTimeZone* zone = g_time_zone_new_local();
  GDateTime* parsed = g_date_time_new_from_iso8601(text.c_str(), zone);
  g_time_zone_unref(zone);
  if (parsed == nullptr) return std::nullopt;
  const Instant instant = Instant::fromMicros(g_date_time_to_unix(parsed) * 1000000 +
                                              g_date_time_get_microsecond(parsed));
  g_date_time_unref(parsed);
  return instant;
}

Task<std::int64_t> ReachoutState::getReachoutLaunchCount() {
  co_return store_.getInt(kReachoutLaunchCountKey).value_or(0);
}

Task<std::int64_t> ReachoutState::incrementReachoutLaunchCount() {
  const std::int64_t next = store_.getInt(kReachoutLaunchCountKey).value_or(0) + 1;
  co_await store_.setInt(kReachoutLaunchCountKey, next);
  co_return next;
}

Task<ReachoutCampaignLocalState> ReachoutState::getReachoutCampaignLocalState(std::string slug) {
  ReachoutCampaignLocalState state;
  state.suppressed = store_.getBool(kReachoutSuppressedPrefix + slug) == true;
  state.submitted = store_.getBool(kReachoutSubmittedPrefix + slug) == true;
  co_return state;
}

Task<void> ReachoutState::markReachoutCampaignShown(std::string slug) {
  co_await store_.setString(kReachoutShownPrefix + slug, localIsoDateTime(clock_.now()));
}

Task<void> ReachoutState::suppressReachoutCampaign(std::string slug) {
  co_await store_.setBool(kReachoutSuppressedPrefix + slug, true);
}

Task<void> ReachoutState::markReachoutCampaignSubmitted(std::string slug) {
  co_await store_.setBool(kReachoutSubmittedPrefix + slug, true);
}

Task<bool> ReachoutState::launchAndRecordReachoutCampaignOpen(std::string slug, std::function<Task<bool>()> opener) {
  const bool opened = co_await opener();
  if (!opened) co_return false;
  co_await markReachoutCampaignSubmitted(std::move(slug));
  co_return true;
}

bool ReachoutState::canCheckNow() const {
  const std::optional<std::string> stored = store_.getString(kReachoutLastCheckKey);
  if (!stored) return true;
  const std::optional<Instant> last = parseLocalIsoDateTime(*stored);
  if (!last) return true;
  // A stored time in the future holds checks back until 12 hours after it.
  return clock_.now() - *last >= kCheckInterval;
}

Task<void> ReachoutState::markChecked() {
  co_await store_.setString(kReachoutLastCheckKey, localIsoDateTime(clock_.now()));
}

}  // namespace qv
