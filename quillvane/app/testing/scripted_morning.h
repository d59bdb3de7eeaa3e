// The scripted morning the timeline's bundle tests capture: focus changes
// from 01:30 on, the last at 05:30 local. The engine suggests the browser
// work of 02:10-03:00 (captured in two pieces that meet at 02:35) and of
// 04:30-04:50, and the file manager's second at 05:30; the night before
// 02:10 is one long gap.
#pragma once

#include <glib.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::test {

inline std::string isoUtc(std::int64_t seconds) {
  GDateTime* at = g_date_time_new_from_unix_utc(seconds);
  gchar* text = g_date_time_format(at, "%Y-%m-%dT%H:%M:%S.000Z");
  std::string out = text;
  g_free(text);
  g_date_time_unref(at);
  return out;
}

inline constexpr int kMorningHour = 1;
inline constexpr int kMorningMinute = 30;

struct MorningFocus {
  int minutes;  // after 01:30
  const char* appId;
  const char* appName;
  const char* title;
};

inline constexpr std::array<MorningFocus, 8> kMorning = {{
    {0, "editor", "Editor", "report.md - Editor"},
    {40, "browser", "Browser", "Release notes - Browser"},
    {65, "editor", "Editor", "report.md - Editor"},
    {90, "terminal", "Terminal", "build - Terminal"},
    {135, "editor", "Editor", "summary.md - Editor"},
    {180, "browser", "Browser", "Review work - Browser"},
    {200, "editor", "Editor", "summary.md - Editor"},
    {240, "files", "Files", "Downloads - Files"},
}};

// The morning as capture_sim's script; `at` gives the instant (seconds since
// the epoch) of a number of minutes after 01:30 today.
inline std::string morningScript(const std::function<std::int64_t(int minutes)>& at) {
  std::string script;
  int sequence = 0;
  for (const MorningFocus& focus : kMorning) {
    ++sequence;
    nlohmann::ordered_json line;
    line["eventId"] = "morning-" + std::to_string(sequence);
    line["observedAt"] = isoUtc(at(focus.minutes));
    line["collectorKey"] = "linux.x11";
    line["collectorSequence"] = sequence;
    line["bootSessionId"] = "b";
    line["eventType"] = "focusChanged";
    line["payload"] = {{"appId", focus.appId}, {"appName", focus.appName}, {"windowTitle", focus.title},
                       {"isIdle", false},      {"isLocked", false},        {"isFullscreen", false}};
    script += line.dump() + "\n";
  }
  return script;
}

}  // namespace qv::test
