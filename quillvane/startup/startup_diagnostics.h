// StartupDiagnostics: the process's machine-readable start-up trace, one line
// per event to a sink (standard error in the program): stages entered and
// failed, milestones with their time, and profile observations. Each
// (milestone, surface) and each (observation, value) pair is written at most
// once; a stage line every time. It never throws into its callers: sink,
// clock and formatting errors drop the line.
#pragma once

#include <exception>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "base/async/clock.h"
#include "quillvane/startup/startup_values.h"

namespace qv {

class StartupDiagnostics {
 public:
  using LineSink = std::function<void(const std::string& line)>;
  using ProfileObserver = std::function<void(StartupProfileObservation, bool)>;

  // Wall-clock time from the system clock, elapsed time from a monotonic one.
  explicit StartupDiagnostics(LineSink sink);
  // `utcClock` gives the milestone times, `stopwatchClock` the elapsed time
  // since construction.
  StartupDiagnostics(LineSink sink, const Clock& utcClock, const Clock& stopwatchClock);

  StartupDiagnostics(const StartupDiagnostics&) = delete;
  StartupDiagnostics& operator=(const StartupDiagnostics&) = delete;

  // Writes each line and a newline to standard error.
  static LineSink standardErrorSink();

  // Makes the stage current and writes "QuillvaneStartup stage=<stage> outcome=entered".
  void enter(StartupStage stage);
  // Writes "QuillvaneStartup stage=<current> outcome=failed category=<category>
  // error=<the error's redacted text>".
  void failure(const std::exception_ptr& error);
  // Writes "QuillvaneStartup milestone=<m> surface=<s> utc=<ISO-8601> elapsed_ms=<n>"
  // the first time the pair is seen.
  void milestone(StartupMilestone milestone, StartupSurface surface = StartupSurface::application);
  // Writes "QuillvaneStartup profile=<observation> value=<true|false>" the
  // first time the pair is seen.
  void recordProfile(StartupProfileObservation observation, bool value);

  StartupStage currentStage() const { return stage_; }

  // True exactly once per object (one per process): whether this mount is the
  // one that watches for the first rasterised frame.
  bool claimFirstRasterizedWatch();

 private:
  void emit(const std::string& line) noexcept;
  std::string milestoneLine(StartupMilestone milestone, StartupSurface surface) const;

  LineSink sink_;
  const Clock& utc_clock_;
  const Clock& stopwatch_clock_;
  Instant started_;
  StartupStage stage_ = StartupStage::credentialPreflight;
  std::set<std::pair<StartupMilestone, StartupSurface>> milestones_;
  std::set<std::pair<StartupProfileObservation, bool>> observations_;
  bool first_rasterized_claimed_ = false;
};

// Calls the observer when there is one; anything it throws is ignored.
void observeStartupProfile(const StartupDiagnostics::ProfileObserver& observer,
                           StartupProfileObservation observation, bool value) noexcept;

// Formats a milestone time: extended ISO-8601 in UTC with three digits of the
// second, six when the microseconds are not zero, and "Z"; years outside 0 to
// 9999 as a sign and six digits.
std::string formatStartupUtc(Instant at);

}  // namespace qv
