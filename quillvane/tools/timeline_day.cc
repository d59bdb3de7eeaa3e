// timeline_day: sets up the session headless over a data root of its own (as
// review_day does), then drives the day timeline's controller over one local
// day of the attached profile.
//
//   timeline_day --data-root DIR [--capture DAY.jsonl] DAY ACTION...
//
// DAY is YYYY-MM-DD, a local date. It prints "profile <id>". Actions, in
// order:
//   load               loads the day: one "span <id> <kind> <start> <end>"
//                      line each, by start
//   select:ID[,ID...]  selects the first span, then adds the others
//   guidance           "guidance <text>": the selection's guidance
//   merge, merge!      merges the selection (! confirms a large gap); a
//                      refusal prints "refused <message>"
//   status             "status <text>": the tracker's status line (empty
//                      when there is none)
//   undo               "undo <label>", then undoes the latest change
// Exit status 1 when an action fails (the error is printed), 2 on usage
// errors.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "base/env/environment.h"
#include "base/fs/atomic_file.h"
#include "base/process/run_process.h"
#include "base/time/iso8601.h"
#include "quillvane/bloc/epochs_bloc.h"
#include "quillvane/bloc/workspace_filter_bloc.h"
#include "quillvane/config/app_config.h"
#include "quillvane/config/asset_bundle.h"
#include "quillvane/di/di.h"
#include "quillvane/screens/tracker/timeline/production_day_timeline_controller.h"
#include "quillvane/services/autotracking/capture/profile_storage.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/profile_path_resolver.h"
#include "quillvane/services/profile/profile_storage_inventory.h"
#include "quillvane/tools/review_day_session.h"

namespace {

using qv::Instant;
using namespace qv::autotracking;

struct Options {
  std::filesystem::path dataRoot;
  std::optional<std::filesystem::path> capture;
  qv::CalendarDate day;
  std::vector<std::string> actions;
};

// An empty problem is a request for the usage: printed on standard output.
[[noreturn]] void usage(const std::string& problem) {
  std::ostream& out = problem.empty() ? std::cout : std::cerr;
  if (!problem.empty()) out << "timeline_day: " << problem << "\n";
  out << "usage: timeline_day --data-root DIR [--capture DAY.jsonl] DAY ACTION...\n"
      << "       ACTION: load | select:ID[,ID...] | guidance | merge | merge! | status | undo\n";
  std::exit(problem.empty() ? 0 : 2);
}

qv::CalendarDate parseDay(const std::string& text) {
  int year = 0;
  int month = 0;
  int day = 0;
  char dash1 = 0;
  char dash2 = 0;
  std::istringstream in(text);
  if (text.size() != 10 || !(in >> year >> dash1 >> month >> dash2 >> day) || dash1 != '-' || dash2 != '-' ||
      month < 1 || month > 12 || day < 1 || day > 31) {
    usage("not a day: " + text);
  }
  return qv::CalendarDate{year, month, day};
}

Options parse(int argc, char** argv) {
  qv::review_day::SessionArguments arguments = qv::review_day::parseSessionArguments(argc, argv, usage);
  Options options;
  options.dataRoot = std::move(arguments.dataRoot);
  options.capture = std::move(arguments.capture);
  const std::vector<std::string>& positional = arguments.positional;
  options.day = parseDay(positional.front());
  options.actions.assign(positional.begin() + 1, positional.end());
  for (const std::string& action : options.actions) {
    const bool known = action == "load" || action == "guidance" || action == "merge" || action == "merge!" ||
                       action == "status" || action == "undo" || (action.starts_with("select:") && action.size() > 7);
    if (!known) usage("unknown action " + action);
  }
  return options;
}

std::vector<std::string> splitIds(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = text.find(',', at);
    const std::string id = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (id.empty()) usage("select needs ids: " + text);
    ids.push_back(id);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return ids;
}

// Refuses what the headless tool cannot do instead of doing it half.
template <class T>
std::function<qv::Task<T>(std::string)> unavailable(const char* what) {
  return [what](std::string) -> qv::Task<T> { throw std::runtime_error(std::string(what) + " is not available here."); };
}

void run(qv::ProductionDayTimelineController& timeline, const std::vector<std::string>& actions) {
  for (const std::string& action : actions) {
    if (action == "load") {
      if (!qv::runTask(timeline.load())) throw std::runtime_error(timeline.mutationError().value_or("The day did not load."));
      for (const auto& span : timeline.loadedSpans()) {
        std::cout << "span " << span.id << " " << qv::nameOf(span.kind) << " " << qv::formatIso8601Utc(span.start)
                  << " " << qv::formatIso8601Utc(span.end) << "\n";
      }
    } else if (action.starts_with("select:")) {
      const std::vector<std::string> ids = splitIds(action.substr(7));
      for (const auto& id : ids) {
        const auto& spans = timeline.loadedSpans();
        if (std::none_of(spans.begin(), spans.end(), [&id](const auto& span) { return span.id == id; })) {
          throw std::runtime_error("No span " + id + " on the loaded day.");
        }
      }
      timeline.selectSingle(ids.front());
      for (std::size_t i = 1; i < ids.size(); ++i) timeline.toggleSelection(ids[i]);
    } else if (action == "guidance") {
      std::cout << "guidance " << timeline.selectionActionMessage().value_or("") << "\n";
    } else if (action == "merge" || action == "merge!") {
      const auto undo = qv::runTask(timeline.mergeSelected(std::nullopt, action == "merge!"));
      if (!undo) {
        std::cout << "refused "
                  << timeline.mutationError().value_or(timeline.selectionActionMessage().value_or("")) << "\n";
      }
    } else if (action == "status") {
      std::cout << "status " << timeline.statusMessage().value_or("") << "\n";
    } else if (action == "undo") {
      const std::optional<std::string> label = timeline.latestUndoLabel();
      if (!label) throw std::runtime_error("Nothing to undo.");
      std::cout << "undo " << *label << "\n";
      qv::runTask(timeline.undoLatest());
      if (timeline.mutationError() && timeline.latestUndoLabel() == label) throw std::runtime_error(*timeline.mutationError());
    }
    std::cout.flush();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  qv::review_day::ToolSession session(options.dataRoot, QV_TIMELINE_DAY_ASSETS);

  int status = 0;
  std::shared_ptr<qv::ProductionDayTimelineController> timeline;
  try {
    session.start(options.capture);
    std::shared_ptr<AutotrackingReviewService> service = qv::Di::find<AutotrackingReviewService>();
    auto coordinator = qv::Di::autotracking();
    if (!service || !coordinator) throw std::runtime_error("The review service is not registered.");
    qv::ServiceContainer& container = qv::Di::container();
    qv::ProductionDayTimelineCollaborators c;
    c.reviewService = service;
    c.workspaceFilterBloc = container.resolve<qv::WorkspaceFilterBloc>().get();
    c.runtimeState = &coordinator->state();
    c.privacyState = &coordinator->privacyPolicy();
    c.reviewPresetState = &coordinator->reviewPresetSelection();
    c.changeReviewPreset = [](QuillvaneAutotrackingReviewPresetId) -> qv::Task<void> {
      throw std::runtime_error("Changing the review preset is not available here.");
    };
    c.replaceActivityCurationRule = [](AutotrackingActivityCurationRuleChange) -> qv::Task<void> {
      throw std::runtime_error("Changing curation rules is not available here.");
    };
    c.queryRepresentativeFrame = unavailable<AutotrackingRepresentativeFrame>("Reading screenshots");
    c.queryAcceptedRepresentativeFrame = unavailable<AutotrackingRepresentativeFrame>("Reading screenshots");
    c.onPeriodDataChanged = [](qv::CalendarDate) -> qv::Task<void> { co_return; };
    c.epochMutations = &container.resolve<qv::EpochsBloc>()->successfulEpochMutations();
    timeline = qv::ProductionDayTimelineController::create(std::move(c));
    qv::runTask(timeline->selectDay(options.day));
    run(*timeline, options.actions);
  } catch (const std::exception& error) {
    std::cout << "failed: " << error.what() << std::endl;
    status = 1;
  }
  if (timeline) timeline->dispose();
  timeline.reset();
  session.finish();
  return status;
}
