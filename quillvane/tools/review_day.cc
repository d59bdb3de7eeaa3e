// review_day: sets up the session headless over a data root of its own (as
// session_harness does), then reviews one UTC day of the attached profile
// through the session's review service.
//
//   review_day --data-root DIR [--capture DAY.jsonl] DAY ACTION...
//
// DAY is YYYY-MM-DD. It prints "profile <id>". --capture first writes the
// scripted day into that profile's raw journal through the capture writer
// (capture_sim beside this program). Actions, in order:
//   load               the status, one "suggestion <id> <start> <end>
//                      <running> <title>" line each, then "phase <name>
//                      <us>" and "counter <name> <value>" lines
//   summary:FROM/TO    the summary inputs of the days FROM to TO (both
//                      included): one line per interval and the counts
//   days:FROM/TO       the day summaries of the local days FROM to TO, as
//                      the period overviews get them: one "day <date>
//                      <coverage> accepted=<s> suggested=<s> break=<s>
//                      idle=<s> outage=<s> unresolved=<n> choices=<n>
//                      portions=<kind>@<start>/<end>,..." line per day
//   accept:ID[/TITLE]  accepts the loaded suggestion (retitled): "epoch <id>"
//   create:FROM/TO/TITLE  an entry from HH:MM to HH:MM (UTC) over the loaded
//                      suggestions: "epoch <id>"
//   dismiss:ID         "dismissed <id>"
//   delete:EPOCH       "deleted <id>"
//   split:, merge:, curate:  structure edits (see
//                      review_day_structure_actions.h)
//   undo               undoes the latest edit: "undone" for the actions
//                      above, "undo <what>" for a structure edit
//   note-prompt:EPOCH  the AI note request a draft for the accepted Epoch
//                      would send (review_day_note_prompt.h); "last" is the
//                      run's latest acceptance
// A load line ends with " boundaries=" and the suggestion's boundaries.
// The as-of instant is now, clamped into the window. The device keyring is
// held in memory; only the profile registry (profile ids, no secret) is kept
// in DIR between runs, so a later run reviews the same profile. Exit status 1 when an
// action fails (the error is printed), 2 on usage errors.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/run.h"
#include "base/env/environment.h"
#include "base/ids/uuid.h"
#include "base/fs/atomic_file.h"
#include "base/process/run_process.h"
#include "base/time/iso8601.h"
#include "quillvane/config/app_config.h"
#include "quillvane/config/asset_bundle.h"
#include "quillvane/di/di.h"
#include "quillvane/services/autotracking/capture/profile_storage.h"
#include "quillvane/services/autotracking/review/compound_undo.h"
#include "quillvane/services/autotracking/capture/profile_runtime_coordinator.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/screens/tracker/timeline/timeline_day_summaries.h"
#include "quillvane/screens/tracker/timeline/timeline_period_selection.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/tools/review_day_structure_actions.h"
#include "quillvane/tools/review_day_note_prompt.h"
#include "quillvane/tools/review_day_session.h"

namespace {

using qv::Instant;
using namespace qv::autotracking;

struct Options {
  std::filesystem::path dataRoot;
  std::optional<std::filesystem::path> capture;
  std::string day;
  std::vector<std::string> actions;
};

// An empty problem is a request for the usage: printed on standard output.
[[noreturn]] void usage(const std::string& problem) {
  std::ostream& out = problem.empty() ? std::cout : std::cerr;
  if (!problem.empty()) out << "review_day: " << problem << "\n";
  out << "usage: review_day --data-root DIR [--capture DAY.jsonl] DAY ACTION...\n"
      << "       ACTION: load | summary:FROM/TO | days:FROM/TO (days as YYYY-MM-DD) | accept:ID[/TITLE] |\n"
      << "               create:HH:MM/HH:MM/TITLE | dismiss:ID | delete:EPOCH | split:ID@INSTANT |\n"
      << "               merge:ID,ID[,...][!] | curate:ID/CONSTITUENT/OPERATION | undo |\n"
      << "               note-prompt:EPOCH|last\n";
  std::exit(problem.empty() ? 0 : 2);
}

// 00:00 UTC of the day.
Instant dayStart(const std::string& day) {
  try {
    return qv::parseIso8601(day + "T00:00:00.000Z");
  } catch (const std::exception&) {
    usage("not a day: " + day);
  }
}

Options parse(int argc, char** argv) {
  qv::review_day::SessionArguments arguments = qv::review_day::parseSessionArguments(argc, argv, usage);
  Options options;
  options.dataRoot = std::move(arguments.dataRoot);
  options.capture = std::move(arguments.capture);
  const std::vector<std::string>& positional = arguments.positional;
  options.day = positional.front();
  options.actions.assign(positional.begin() + 1, positional.end());
  dayStart(options.day);
  for (const std::string& action : options.actions) {
    const bool known = action == "load" || action == "undo" || action.starts_with("summary:") ||
                       action.starts_with("days:") ||
                       action.starts_with("accept:") || action.starts_with("create:") ||
                       action.starts_with("dismiss:") || action.starts_with("delete:") ||
                       action.starts_with("note-prompt:") || qv::review_day::isStructureAction(action);
    if (!known) usage("unknown action " + action);
  }
  return options;
}

Instant clampedNow(Instant start, Instant end) {
  const Instant now = qv::SystemClock::instance().now();
  return std::clamp(now, start, end);
}

std::string text(Instant at) { return qv::formatIso8601Utc(at); }

void printLoad(AutotrackingReviewService& service, const std::string& day) {
  const Instant start = dayStart(day);
  const AutotrackingDayWindow window(start, start + std::chrono::hours(24));
  const AutotrackingReviewState state = qv::runTask(service.loadDay(clampedNow(start, window.end()), window));
  static const char* const kStatus[] = {"idle", "loading", "ready", "error"};
  std::cout << "status " << kStatus[static_cast<int>(state.status)];
  if (state.message) std::cout << " " << *state.message;
  std::cout << "\n";
  for (const AutotrackingReviewSpan& span : state.suggestions) {
    std::cout << "suggestion " << span.id << " " << text(span.start + span.pending.startNudge) << " "
              << text(span.end + span.pending.endNudge) << " " << (span.isRunning ? "running" : "ended") << " "
              << span.pending.title << qv::review_day::boundariesText(span) << "\n";
  }
  if (const auto& timing = service.lastOperationTiming()) {
    for (const auto& [name, duration] : timing->phases) std::cout << "phase " << name << " " << duration.count() << "\n";
    for (const auto& [name, value] : timing->counters) std::cout << "counter " << name << " " << value << "\n";
  }
}

void printIntervals(const char* kind, const std::vector<AutotrackingEvidenceInterval>& intervals) {
  for (const auto& interval : intervals) {
    std::cout << kind << " " << text(interval.startAt) << " " << text(interval.endAt) << "\n";
  }
}

void printSummary(AutotrackingReviewService& service, const std::string& range) {
  const std::size_t slash = range.find('/');
  if (slash == std::string::npos) usage("summary needs FROM/TO");
  const Instant start = dayStart(range.substr(0, slash));
  const Instant end = dayStart(range.substr(slash + 1)) + std::chrono::hours(24);
  const AutotrackingSummaryWindow window(start, end);
  const AutotrackingRangeSummaryInputs inputs =
      qv::runTask(service.readRangeSummaryInputs(clampedNow(start, end), window));
  printIntervals("committed", inputs.committedWork);
  printIntervals("suggested", inputs.suggestedWork);
  printIntervals("break", inputs.breaks);
  printIntervals("idle", inputs.confirmedIdle);
  printIntervals("hidden", inputs.unresolvedHiddenActivity);
  std::cout << "suggested_count " << inputs.suggestedCount << "\n"
            << "hidden_count " << inputs.unresolvedHiddenActivityCount << "\n";
}

qv::CalendarDate calendarDay(const std::string& day) {
  dayStart(day);
  return {std::stoi(day.substr(0, 4)), std::stoi(day.substr(5, 2)), std::stoi(day.substr(8, 2))};
}

const char* coverageName(qv::TimelineDayCoverage coverage) {
  switch (coverage) {
    case qv::TimelineDayCoverage::known:
      return "known";
    case qv::TimelineDayCoverage::partial:
      return "partial";
    case qv::TimelineDayCoverage::captureOutage:
      return "captureOutage";
    case qv::TimelineDayCoverage::unknown:
      return "unknown";
  }
  return "unknown";
}

const char* portionName(qv::TimelineSummaryPortionKind kind) {
  switch (kind) {
    case qv::TimelineSummaryPortionKind::acceptedWork:
      return "acceptedWork";
    case qv::TimelineSummaryPortionKind::suggestedWork:
      return "suggestedWork";
    case qv::TimelineSummaryPortionKind::breakTime:
      return "breakTime";
    case qv::TimelineSummaryPortionKind::confirmedIdle:
      return "confirmedIdle";
  }
  return "acceptedWork";
}

std::int64_t seconds(qv::Duration duration) { return std::chrono::duration_cast<std::chrono::seconds>(duration).count(); }

void printDays(std::shared_ptr<AutotrackingReviewService> service, const std::string& range) {
  const std::size_t slash = range.find('/');
  if (slash == std::string::npos) usage("days needs FROM/TO");
  const qv::CalendarDate from = calendarDay(range.substr(0, slash));
  const qv::CalendarDate to = calendarDay(range.substr(slash + 1));
  if (to < from) usage("days needs FROM before TO");
  std::vector<qv::CalendarDate> days;
  // One day past the longest window is enough for the source to refuse it.
  for (qv::CalendarDate day = from; day <= to && days.size() <= 43; day = qv::calendarDayOffset(day, 1)) {
    days.push_back(day);
  }
  std::shared_ptr<AutotrackingProfileRuntimeCoordinator> coordinator =
      qv::Di::find<AutotrackingProfileRuntimeCoordinator>();
  qv::ProductionTimelineDaySummarySource source(std::move(service), coordinator ? &coordinator->state() : nullptr);
  const qv::TimelineSummaryRangeResult result = qv::runTask(source.loadRange(days));
  for (const qv::TimelineDaySummary& summary : result.days) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", summary.day.year, summary.day.month, summary.day.day);
    std::cout << "day " << date << " "
              << coverageName(summary.coverage) << " accepted=" << seconds(summary.acceptedDuration)
              << " suggested=" << seconds(summary.suggestedDuration) << " break=" << seconds(summary.breakDuration)
              << " idle=" << seconds(summary.confirmedIdleDuration)
              << " outage=" << seconds(summary.captureOutageDuration)
              << " unresolved=" << summary.unresolvedSuggestionCount << " choices=" << summary.activityChoiceCount
              << " portions=";
    for (std::size_t i = 0; i < summary.portions.size(); ++i) {
      const qv::TimelineSummaryPortion& portion = summary.portions[i];
      std::cout << (i == 0 ? "" : ",") << portionName(portion.kind) << "@" << text(portion.start) << "/"
                << text(portion.end);
    }
    std::cout << "\n";
  }
}

// The edits of one run; each remembers how to undo itself for "undo".
class DayEdits {
 public:
  DayEdits(AutotrackingReviewService& service, const std::string& day)
      : service_(service), window_(dayStart(day), dayStart(day) + std::chrono::hours(24)) {}

  void accept(const std::string& argument) {
    const std::size_t slash = argument.find('/');
    const std::string id = argument.substr(0, slash);
    std::optional<AutotrackingPendingMapping> pending;
    if (slash != std::string::npos) {
      for (const AutotrackingReviewSpan& span : service_.state().value().suggestions) {
        if (span.id == id) pending = span.pending;
      }
      if (!pending) pending = AutotrackingPendingMapping{};
      pending->title = argument.substr(slash + 1);
    }
    std::optional<AutotrackingCompositeEpochReceipt> receipt;
    std::function<void(const AutotrackingCompositeEpochReceipt&)> keep =
        [&receipt](const AutotrackingCompositeEpochReceipt& given) { receipt.emplace(given); };
    const AutotrackingAcceptanceOutcome outcome = qv::runTask(service_.acceptWithUndo(id, {}, keep, pending));
    std::cout << "epoch " << outcome.epochId << "\n";
    lastAccepted_ = outcome.epochId;
    remember(receipt);
  }

  // The latest acceptance of this run; none before the first.
  const std::optional<std::string>& lastAccepted() const { return lastAccepted_; }

  void create(const std::string& argument) {
    const std::size_t first = argument.find('/');
    const std::size_t second = first == std::string::npos ? first : argument.find('/', first + 1);
    if (second == std::string::npos) usage("create needs FROM/TO/TITLE");
    AutotrackingEpochDraft draft;
    draft.epochId = qv::generateUuidV4();
    draft.start = clock(argument.substr(0, first));
    draft.end = clock(argument.substr(first + 1, second - first - 1));
    draft.title = argument.substr(second + 1);
    draft.body = "";
    const bool ready = service_.state().value().status == AutotrackingReviewLoadStatus::ready;
    const AutotrackingCompositeEpochReceipt receipt =
        qv::runTask(service_.createCompositeEpoch(asOf(), draft, ready, window_));
    std::cout << "epoch " << receipt.draft().epochId << "\n";
    remember(receipt);
  }

  void dismiss(const std::string& id) {
    qv::runTask(service_.setDismissed(id, true));
    std::cout << "dismissed " << id << "\n";
    undo_ = [this, id] { qv::runTask(service_.setDismissed(id, false)); };
  }

  void erase(const std::string& epochId) {
    std::optional<AutotrackingEpochDraft> draft;
    for (const AutotrackingEpochSpan& span : qv::runTask(service_.readEpochs(asOf(), window_))) {
      if (span.epochId != epochId) continue;
      draft = autotrackingRecreationDraft(span);
    }
    qv::runTask(service_.deleteEpoch(epochId));
    std::cout << "deleted " << epochId << "\n";
    if (draft) {
      undo_ = [this, restored = *draft] { qv::runTask(service_.createManualEpoch(restored)); };
    } else {
      undo_ = nullptr;
    }
  }

  void undo() {
    if (!undo_) throw std::runtime_error("Nothing to undo.");
    const std::function<void()> step = std::move(undo_);
    undo_ = nullptr;
    step();
    std::cout << "undone\n";
  }

 private:
  Instant asOf() const { return clampedNow(window_.start(), window_.end()); }
  // HH:MM of the day, UTC.
  Instant clock(const std::string& text) const {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.size() != 5) usage("not a time HH:MM: " + text);
    try {
      const int hours = std::stoi(text.substr(0, colon));
      const int minutes = std::stoi(text.substr(colon + 1));
      if (hours < 0 || hours > 24 || minutes < 0 || minutes > 59) usage("not a time HH:MM: " + text);
      return window_.start() + std::chrono::hours(hours) + std::chrono::minutes(minutes);
    } catch (const std::logic_error&) {
      usage("not a time HH:MM: " + text);
    }
  }
  void remember(const std::optional<AutotrackingCompositeEpochReceipt>& receipt) {
    if (!receipt) {
      undo_ = nullptr;
      return;
    }
    undo_ = [this, kept = *receipt] { qv::runTask(service_.restoreCompositeEpoch(kept)); };
  }

  AutotrackingReviewService& service_;
  AutotrackingDayWindow window_;
  std::function<void()> undo_;
  std::optional<std::string> lastAccepted_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  qv::review_day::ToolSession session(options.dataRoot, QV_REVIEW_DAY_ASSETS);

  int status = 0;
  try {
    session.start(options.capture);
    std::shared_ptr<AutotrackingReviewService> service = qv::Di::find<AutotrackingReviewService>();
    if (!service) throw std::runtime_error("The review service is not registered.");
    DayEdits edits(*service, options.day);
    qv::review_day::StructureActions structure(*service);
    // "undo" takes back the latest edit of either kind.
    bool structureLast = false;
    for (const std::string& action : options.actions) {
      const std::size_t colon = action.find(':');
      const std::string argument = colon == std::string::npos ? "" : action.substr(colon + 1);
      if (action == "load") {
        printLoad(*service, options.day);
      } else if (action.starts_with("summary:")) {
        printSummary(*service, argument);
      } else if (action.starts_with("days:")) {
        printDays(service, argument);
      } else if (action == "undo" && !structureLast) {
        edits.undo();
      } else if (qv::review_day::isStructureAction(action)) {
        structure.run(action);
        if (action != "undo") structureLast = true;
      } else if (action.starts_with("accept:")) {
        edits.accept(argument);
        structureLast = false;
      } else if (action.starts_with("create:")) {
        edits.create(argument);
        structureLast = false;
      } else if (action.starts_with("dismiss:")) {
        edits.dismiss(argument);
        structureLast = false;
      } else if (action.starts_with("delete:")) {
        edits.erase(argument);
        structureLast = false;
      } else if (action.starts_with("note-prompt:")) {
        const std::optional<std::string> epoch = argument == "last" ? edits.lastAccepted() : argument;
        if (!epoch) throw std::runtime_error("No Epoch was accepted in this run.");
        qv::review_day::printNotePrompt(service, *epoch, dayStart(options.day));
      } else {
        usage("unknown action " + action);
      }
    }
  } catch (const std::exception& error) {
    std::cout << "failed: " << error.what() << std::endl;
    status = 1;
  }
  session.finish();
  return status;
}
