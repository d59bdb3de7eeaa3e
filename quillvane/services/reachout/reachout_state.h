// What this device remembers of the feedback campaigns, in the device-wide
// preference store (never profile-bound, so it survives sign-in, sign-out
// and profile changes): the launch count, the last check's local time, and
// per campaign when it was last shown and whether it was refused for good
// ("suppressed") or opened ("submitted"). A campaign's state only grows.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/task.h"

namespace qv {

class PreferenceStore;

inline constexpr char kReachoutLaunchCountKey[] = "quillvane_reachout_launch_count_v1";
inline constexpr char kReachoutLastCheckKey[] = "quillvane_reachout_last_check_v1";
inline constexpr char kReachoutShownPrefix[] = "quillvane_reachout_shown_";
inline constexpr char kReachoutSuppressedPrefix[] = "quillvane_reachout_suppressed_";
inline constexpr char kReachoutSubmittedPrefix[] = "quillvane_reachout_submitted_";

struct ReachoutCampaignLocalState {
  bool suppressed = false;
  bool submitted = false;
  friend bool operator==(const ReachoutCampaignLocalState&, const ReachoutCampaignLocalState&) = default;
};

// The instant as local date and time, ISO-8601 without a zone designator.
std::string localIsoDateTime(Instant instant);
// The instant a local date and time stands for; none when unreadable.
std::optional<Instant> parseLocalIsoDateTime(const std::string& text);

class ReachoutState {
 public:
  ReachoutState(PreferenceStore& store, const Clock& clock) : store_(store), clock_(clock) {}

  Task<std::int64_t> getReachoutLaunchCount();
  Task<std::int64_t> incrementReachoutLaunchCount();
  Task<ReachoutCampaignLocalState> getReachoutCampaignLocalState(std::string slug);
  Task<void> markReachoutCampaignShown(std::string slug);
  Task<void> suppressReachoutCampaign(std::string slug);
  Task<void> markReachoutCampaignSubmitted(std::string slug);
  // Awaits `opener`; when it yields true, marks the campaign submitted and
  // answers true; otherwise stores nothing.
  Task<bool> launchAndRecordReachoutCampaignOpen(std::string slug, std::function<Task<bool>()> opener);

  // The last check's stored time: absent, unreadable or 12 hours past allow.
  bool canCheckNow() const;
  Task<void> markChecked();

 private:
  PreferenceStore& store_;
  const Clock& clock_;
};

}  // namespace qv
