#include "quillvane/startup/startup_diagnostics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <stdexcept>

#include "base/time/iso8601.h"
#include "quillvane/startup/startup_error_text.h"
#include "quillvane/startup/startup_failure_category.h"

namespace qv {
namespace {

// Appending pieces in place (rather than chaining operator+ on literals) also
// keeps GCC 12's false array-bounds warning away.
std::string line(std::initializer_list<std::string_view> pieces) {
  std::string text = "QuillvaneStartup ";
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

// Elapsed time must not jump with the wall clock.
class MonotonicClock final : public Clock {
 public:
  Instant now() const override {
    auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return Instant::fromMicros(std::chrono::duration_cast<std::chrono::microseconds>(since_boot).count());
  }
};

const Clock& monotonicClock() {
  static const MonotonicClock clock;
  return clock;
}

std::string formatExtendedYear(Instant at) {
  using namespace std::chrono;
  const std::int64_t seconds = at.seconds();
  const std::int64_t micros = at.micros() - seconds * 1000000;
  const sys_seconds point{std::chrono::seconds{seconds}};
  const sys_days day = floor<days>(point);
  const year_month_day date{day};
  if (!date.ok()) throw std::out_of_range("The instant is outside the calendar.");
  const hh_mm_ss<std::chrono::seconds> time{point - day};
  const int year = static_cast<int>(date.year());
  char text[64];
  std::snprintf(text, sizeof text, "%c%06d-%02u-%02uT%02d:%02d:%02d", year < 0 ? '-' : '+', std::abs(year),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string result = text;
  if (micros % 1000 == 0) {
    std::snprintf(text, sizeof text, ".%03dZ", static_cast<int>(micros / 1000));
  } else {
    std::snprintf(text, sizeof text, ".%06dZ", static_cast<int>(micros));
  }
  return result + text;
}

}  // namespace

StartupDiagnostics::StartupDiagnostics(LineSink sink)
    : StartupDiagnostics(std::move(sink), SystemClock::instance(), monotonicClock()) {}

StartupDiagnostics::StartupDiagnostics(LineSink sink, const Clock& utcClock, const Clock& stopwatchClock)
    : sink_(std::move(sink)), utc_clock_(utcClock), stopwatch_clock_(stopwatchClock), started_(stopwatchClock.now()) {}

StartupDiagnostics::LineSink StartupDiagnostics::standardErrorSink() {
  return [](const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
}

void StartupDiagnostics::enter(StartupStage stage) {
  stage_ = stage;
  try {
    emit(line({"stage=", toString(stage), " outcome=entered"}));
  } catch (...) {
    // Out of memory while forming the line: the trace loses it, start-up goes on.
  }
}

void StartupDiagnostics::failure(const std::exception_ptr& error) {
  try {
    const std::string text = redactedErrorText(error);
    emit(line({"stage=", toString(stage_), " outcome=failed category=", startupFailureCategory(error), " error=", text}));
  } catch (...) {
  }
}

void StartupDiagnostics::milestone(StartupMilestone milestone, StartupSurface surface) {
  std::string text;
  try {
    if (!milestones_.emplace(milestone, surface).second) return;
    text = milestoneLine(milestone, surface);
  } catch (...) {
    return;
  }
  emit(text);
}

void StartupDiagnostics::recordProfile(StartupProfileObservation observation, bool value) {
  try {
    if (!observations_.emplace(observation, value).second) return;
    emit(line({"profile=", toString(observation), " value=", value ? "true" : "false"}));
  } catch (...) {
  }
}

bool StartupDiagnostics::claimFirstRasterizedWatch() {
  if (first_rasterized_claimed_) return false;
  first_rasterized_claimed_ = true;
  return true;
}

void StartupDiagnostics::emit(const std::string& line) noexcept {
  try {
    if (sink_) sink_(line);
  } catch (...) {
    // A broken standard error must not stop start-up.
  }
}

std::string StartupDiagnostics::milestoneLine(StartupMilestone milestone, StartupSurface surface) const {
  const std::string utc = formatStartupUtc(utc_clock_.now());
  const std::int64_t elapsed_ms = (stopwatch_clock_.now() - started_).count() / 1000;
  const std::string elapsed = std::to_string(elapsed_ms);
  return line({"milestone=", toString(milestone), " surface=", toString(surface), " utc=", utc, " elapsed_ms=", elapsed});
}

void observeStartupProfile(const StartupDiagnostics::ProfileObserver& observer,
                           StartupProfileObservation observation, bool value) noexcept {
  if (!observer) return;
  try {
    observer(observation, value);
  } catch (...) {
    // Observations are diagnostics only; the set-up goes on.
  }
}

std::string formatStartupUtc(Instant at) {
  try {
    return formatIso8601Utc(at);
  } catch (const std::out_of_range&) {
    return formatExtendedYear(at);
  }
}

}  // namespace qv
