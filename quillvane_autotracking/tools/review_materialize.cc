// review_materialize: materializes one review window of a profile's activity
// stores and prints the review snapshot as JSON.
//
//   review_materialize --storage DIR [--journal FILE]
//                      (--day YYYY-MM-DD | --from T --to T) [--as-of T]
//                      [--preset precise|balanced|flow] [--committed FILE]
//                      [--no-persist | --summary]
//   review_materialize --storage DIR (--stored | --frame REF) [--as-of T]
//                      [--preset precise|balanced|flow]
//
// DIR is a profile's autotracking directory (raw/events.sqlite and the
// review/ stores, created when missing). --journal imports a review journal
// (a day journal with optional "corrections" and "curations") into it first;
// importing the same journal again changes nothing. The day is local to TZ.
// asOf is --as-of, else the journal's "asOf", else the window's end; it is
// also the evaluation instant, and no phase durations are printed, so two
// runs over the same stores print the same bytes. --committed names a JSON
// list of committed intervals {"id", "startAt", "endAt"}; --no-persist
// leaves the projection store as it was; --summary prints the period
// summary instead, also without writing the projection. --stored prints the
// stored review as the current preset reads it back, --frame the
// representative frame behind a reference a review printed (its status,
// instant, size and byte count); both evaluate at --as-of, else now. The
// screenshot cache is DIR/screenshots.
// Exit status 0 on success, 1 when a file or the materialization fails, 2 on
// usage errors.
#include <array>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/async/run.h"
#include "base/process/help_request.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/quillvane_autotracking_preset_configuration.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane_autotracking/review_snapshot_json.h"
#include "quillvane_autotracking/review_tool_facade.h"

namespace {

using namespace qv::autotracking;

constexpr const char* kUsage =
    "usage: review_materialize --storage DIR [--journal FILE] (--day YYYY-MM-DD | --from T --to T) [--as-of T] "
    "[--preset precise|balanced|flow] [--committed FILE] [--no-persist | --summary]\n"
    "       review_materialize --storage DIR (--stored | --frame REF) [--as-of T] [--preset precise|balanced|flow]\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::map<std::string, std::string> parseArguments(int argc, char** argv) {
  static const std::array<std::string_view, 9> valued = {"--storage", "--journal",   "--day",    "--from", "--to",
                                                         "--as-of",   "--committed", "--preset", "--frame"};
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--no-persist" || argument == "--summary" || argument == "--stored") {
      options[std::string(argument)] = "";
      continue;
    }
    std::size_t equals = argument.find('=');
    std::string name(argument.substr(0, equals));
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) throw UsageError("unknown option " + name);
    if (options.contains(name)) throw UsageError(name + " given twice");
    if (equals != std::string_view::npos) {
      options[name] = std::string(argument.substr(equals + 1));
    } else if (i + 1 < argc) {
      options[name] = argv[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
  }
  if (!options.contains("--storage")) throw UsageError("--storage is required");
  int modes = static_cast<int>(options.contains("--no-persist")) + static_cast<int>(options.contains("--summary")) +
              static_cast<int>(options.contains("--stored")) + static_cast<int>(options.contains("--frame"));
  if (modes > 1) throw UsageError("give at most one of --no-persist, --summary, --stored and --frame");
  if (options.contains("--stored") || options.contains("--frame")) {
    for (const char* name : {"--journal", "--day", "--from", "--to", "--committed"}) {
      if (options.contains(name)) throw UsageError(std::string(name) + " does not go with --stored or --frame");
    }
    return options;
  }
  bool day = options.contains("--day");
  bool range = options.contains("--from") || options.contains("--to");
  if (day == range || (range && !(options.contains("--from") && options.contains("--to")))) {
    throw UsageError("give --day or both --from and --to");
  }
  return options;
}

std::pair<qv::Instant, qv::Instant> windowOf(const std::map<std::string, std::string>& options) {
  qv::TimeZone zone = qv::TimeZone::local();
  if (!options.contains("--day")) {
    return {qv::parseIso8601(options.at("--from"), zone), qv::parseIso8601(options.at("--to"), zone)};
  }
  const std::string& text = options.at("--day");
  int year = 0, month = 0, day = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) {
    throw UsageError("the day must be written YYYY-MM-DD");
  }
  qv::Instant start = qv::instantFromLocal(year, month, day, 0, 0, 0, 0, zone);
  return {start, qv::startOfLocalDayAfter(start, 1, zone)};
}

std::string readFile(const std::string& path) {
  std::ifstream input(path, std::ios::binary);
  if (!input) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  text << input.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (qv::helpRequested(argc, argv)) {
    std::cout << kUsage;
    return 0;
  }
  std::map<std::string, std::string> options;
  std::pair<qv::Instant, qv::Instant> window;
  QuillvaneAutotrackingReviewPresetId preset = QuillvaneAutotrackingReviewPresetId::balanced;
  try {
    options = parseArguments(argc, argv);
    if (options.contains("--day") || options.contains("--from")) window = windowOf(options);
    if (options.contains("--preset")) {
      auto named = reviewPresetWithWireId(options.at("--preset"));
      if (!named) throw UsageError("no review preset is named " + options.at("--preset"));
      preset = *named;
    }
  } catch (const std::exception& error) {
    std::cerr << "review_materialize: " << error.what() << "\n" << kUsage;
    return 2;
  }

  try {
    ReviewStorageFiles files = ReviewStorageFiles::under(options.at("--storage"));
    std::optional<qv::Instant> journalAsOf;
    if (options.contains("--journal")) {
      ReviewJournal journal = readReviewJournal(readFile(options.at("--journal")));
      journalAsOf = journal.day.asOf;
      importReviewJournal(journal, files);
    }
    const std::filesystem::path storage = options.at("--storage");
    const qv::Instant asOf = options.contains("--as-of")
                                 ? qv::parseIso8601(options.at("--as-of"), qv::TimeZone::local())
                                 : journalAsOf.value_or(window.second);
    // asOf is also the evaluation instant, so runs over the same stores
    // agree; --stored and --frame without --as-of read the clock.
    bool windowless = options.contains("--stored") || options.contains("--frame");
    std::function<qv::Instant()> clock;
    if (!windowless || options.contains("--as-of")) clock = [asOf] { return asOf; };
    auto facade = reviewToolFacade(storage, files, preset, clock, "review_materialize");

    std::vector<QuillvaneAutotrackingCommittedTimeInterval> committed;
    if (options.contains("--committed")) committed = readCommittedTime(readFile(options.at("--committed")));
    qv::tracking::Json printed;
    if (options.contains("--stored")) {
      printed = reviewSnapshotToJson(qv::runTask(facade->queryReview()));
    } else if (options.contains("--frame")) {
      printed = representativeFrameToJson(qv::runTask(facade->queryRepresentativeFrame(options.at("--frame"))));
    } else if (options.contains("--summary")) {
      printed = summarySnapshotToJson(qv::runTask(facade->materializeSummary(asOf, committed, window.first, window.second)));
    } else if (options.contains("--no-persist")) {
      printed = reviewSnapshotToJson(
          facade->materializeInternal(asOf, committed, window.first, window.second, {.persistProjection = false}));
    } else {
      printed = reviewSnapshotToJson(qv::runTask(facade->materializeReview(asOf, committed, window.first, window.second)));
    }
    std::cout << printed.dump(2) << "\n";
  } catch (const std::exception& error) {
    std::cerr << "review_materialize: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
