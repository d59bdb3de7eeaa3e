// review_edit: one reversible review edit on a profile's activity stores.
//
//   review_edit --storage DIR --day YYYY-MM-DD [--as-of T] COMMAND
//     split --draft N --boundary K        split draft N at its K-th boundary
//     merge --drafts N,M[,...]            merge the drafts into one
//     curate --draft N --constituent K --operation WIRE
//                                         curate constituent K of draft N
//   review_edit --storage DIR [--day YYYY-MM-DD] COMMAND
//     restore RECEIPT                     undo a split or merge
//     undo ID | redo ID                   undo or redo a curation
//
// DIR is a profile's autotracking directory (raw/events.sqlite and the
// review/ stores, as review_materialize lays them out). split, merge and
// curate first materialize the day (local to TZ) at --as-of, else the day's
// end, and count drafts in time order and a draft's boundaries (where a
// captured span begins inside its session) ascending, both from 1. WIRE is
// "exclude_entirely", "count_time_only" or "count_as_break". RECEIPT is the
// JSON a split or merge printed, or a file holding it.
//
// Prints each receipt (or, for restore, undo and redo, what was done) as
// JSON on stdout and exits 0; a refused edit prints its text on stdout and
// exits 1, as does any other failure (on stderr); usage errors exit 2.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/run.h"
#include "base/ids/uuid.h"
#include "base/process/help_request.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane_autotracking/quillvane_autotracking.h"
#include "quillvane_autotracking/review_tool_facade.h"

namespace {

using namespace qv::autotracking;
using qv::Instant;
using qv::tracking::Json;

constexpr const char* kUsage =
    "usage: review_edit --storage DIR --day YYYY-MM-DD [--as-of T] (split --draft N --boundary K | merge --drafts N,M "
    "| curate --draft N --constituent K --operation WIRE)\n"
    "       review_edit --storage DIR [--day YYYY-MM-DD] (restore RECEIPT | undo ID | redo ID)\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Command {
  std::map<std::string, std::string> options;  // --name -> value
  std::string name;
  std::string argument;  // of restore, undo and redo
};

Command parseCommand(int argc, char** argv) {
  static const std::vector<std::string_view> commands = {"split", "merge", "curate", "restore", "undo", "redo"};
  Command command;
  for (int i = 1; i < argc; ++i) {
    std::string_view word = argv[i];
    if (command.name.empty() && std::find(commands.begin(), commands.end(), word) != commands.end()) {
      command.name = word;
      if (command.name == "restore" || command.name == "undo" || command.name == "redo") {
        if (i + 1 >= argc) throw UsageError(command.name + " needs an argument");
        command.argument = argv[++i];
      }
      continue;
    }
    if (!word.starts_with("--")) throw UsageError("unexpected " + std::string(word));
    std::string name(word);
    if (command.options.contains(name)) throw UsageError(name + " given twice");
    if (i + 1 >= argc) throw UsageError(name + " needs a value");
    command.options[name] = argv[++i];
  }
  if (command.name.empty()) throw UsageError("no command given");
  if (!command.options.contains("--storage")) throw UsageError("--storage is required");
  // The day and asOf may be given to every command; only the day's edits
  // need them.
  std::vector<std::string> needed;
  if (command.name == "split") needed = {"--day", "--draft", "--boundary"};
  if (command.name == "merge") needed = {"--day", "--drafts"};
  if (command.name == "curate") needed = {"--day", "--draft", "--constituent", "--operation"};
  for (const auto& [name, value] : command.options) {
    bool allowed = name == "--storage" || name == "--day" || name == "--as-of" ||
                   std::find(needed.begin(), needed.end(), name) != needed.end();
    if (!allowed) throw UsageError(name + " does not go with " + command.name);
  }
  for (const std::string& name : needed) {
    if (!command.options.contains(name)) throw UsageError(command.name + " needs " + name);
  }
  return command;
}

// A count from 1.
std::size_t ordinalOf(const std::string& text, const std::string& what) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 1) throw UsageError(what + " must be a count from 1");
  return static_cast<std::size_t>(value);
}

std::pair<Instant, Instant> dayWindow(const std::string& text) {
  qv::TimeZone zone = qv::TimeZone::local();
  int year = 0, month = 0, day = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) {
    throw UsageError("the day must be written YYYY-MM-DD");
  }
  Instant start = qv::instantFromLocal(year, month, day, 0, 0, 0, 0, zone);
  return {start, qv::startOfLocalDayAfter(start, 1, zone)};
}

Instant wallClock() {
  return Instant::fromMicros(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

Json boundaryReceiptToJson(const QuillvaneAutotrackingBoundaryReceipt& receipt) {
  return Json{{"correctionDatabasePath", receipt.correctionDatabasePath()},
              {"correctionReceipt", qv::tracking::boundaryCorrectionReceiptToJson(receipt.correctionReceipt())}};
}

QuillvaneAutotrackingBoundaryReceipt boundaryReceiptFromText(const std::string& text) {
  std::string document = text;
  if (!text.starts_with("{")) {
    std::ifstream input(text, std::ios::binary);
    if (!input) throw std::runtime_error("cannot open " + text);
    std::stringstream bytes;
    bytes << input.rdbuf();
    document = bytes.str();
  }
  Json json = Json::parse(document, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw qv::tracking::FormatError("The receipt is not a JSON object.");
  auto path = json.find("correctionDatabasePath");
  auto receipt = json.find("correctionReceipt");
  if (path == json.end() || !path->is_string() || receipt == json.end()) {
    throw qv::tracking::FormatError("The receipt needs \"correctionDatabasePath\" and \"correctionReceipt\".");
  }
  return QuillvaneAutotrackingBoundaryReceipt(qv::tracking::boundaryCorrectionReceiptFromJson(*receipt),
                                              path->get<std::string>());
}

// The day's review, its drafts in time order.
struct DayReview {
  Instant asOf;
  Instant from;
  Instant to;
  std::vector<QuillvaneAutotrackingReviewDraft> drafts;

  const QuillvaneAutotrackingReviewDraft& draft(const std::string& ordinal) const {
    std::size_t n = ordinalOf(ordinal, "a draft");
    if (n > drafts.size()) throw UsageError("the day has " + std::to_string(drafts.size()) + " drafts");
    return drafts[n - 1];
  }
};

DayReview reviewOf(QuillvaneAutotracking& facade, Instant asOf, std::pair<Instant, Instant> day) {
  QuillvaneAutotrackingReviewSnapshot snapshot = qv::runTask(facade.materializeReview(asOf, {}, day.first, day.second));
  std::vector<QuillvaneAutotrackingReviewDraft> drafts = std::move(snapshot.reviewDrafts);
  std::stable_sort(drafts.begin(), drafts.end(), [](const auto& a, const auto& b) { return a.draft.startAt < b.draft.startAt; });
  return {asOf, day.first, day.second, std::move(drafts)};
}

Json split(QuillvaneAutotracking& facade, const DayReview& day, const Command& command) {
  const QuillvaneAutotrackingReviewDraft& draft = day.draft(command.options.at("--draft"));
  const std::string& sessionId = draft.draft.sessionId;
  std::map<std::string, std::vector<Instant>> boundaries =
      qv::runTask(facade.queryReviewBoundariesForSessions({sessionId}));
  const std::vector<Instant>& inside = boundaries[sessionId];
  std::size_t k = ordinalOf(command.options.at("--boundary"), "a boundary");
  if (k > inside.size()) throw UsageError("the draft has " + std::to_string(inside.size()) + " boundaries");
  return boundaryReceiptToJson(qv::runTask(facade.correctReviewBoundary(
      inside[k - 1], "split-" + qv::generateUuidV4(), wallClock(), QuillvaneAutotrackingBoundaryCorrection::split,
      sessionId)));
}

Json merge(QuillvaneAutotracking& facade, const DayReview& day, const Command& command) {
  std::vector<QuillvaneAutotrackingMergeSuggestion> suggestions;
  std::stringstream list(command.options.at("--drafts"));
  for (std::string ordinal; std::getline(list, ordinal, ',');) {
    const QuillvaneAutotrackingReviewDraft& draft = day.draft(ordinal);
    suggestions.push_back({draft.draft.sessionId, draft.draft.startAt, draft.draft.endAt});
  }
  return boundaryReceiptToJson(qv::runTask(
      facade.mergeReviewSuggestions(day.asOf, {}, qv::generateUuidV4(), day.from, std::move(suggestions), day.to)));
}

Json curate(QuillvaneAutotracking& facade, const DayReview& day, const Command& command) {
  const QuillvaneAutotrackingReviewDraft& draft = day.draft(command.options.at("--draft"));
  std::size_t k = ordinalOf(command.options.at("--constituent"), "a constituent");
  if (k > draft.constituents.size()) {
    throw UsageError("the draft has " + std::to_string(draft.constituents.size()) + " constituents");
  }
  QuillvaneAutotrackingActivityCurationOperation operation =
      parseActivityCurationOperation(command.options.at("--operation"));
  std::string correctionId = "activity-" + qv::generateUuidV4();
  QuillvaneAutotrackingActivityCurationReceipt receipt = qv::runTask(facade.curateReviewActivity(
      draft.constituents[k - 1].id, correctionId, wallClock(), std::nullopt, operation, draft.draft.sessionId));
  return Json{{"correctionId", correctionId},
              {"durationSeconds", static_cast<double>(receipt.duration.count()) / 1e6},
              {"destinationLabel", receipt.destinationLabel ? Json(*receipt.destinationLabel) : Json(nullptr)}};
}

bool isRefusal(const std::exception& error) {
  return dynamic_cast<const qv::tracking::StateError*>(&error) != nullptr ||
         dynamic_cast<const qv::tracking::ArgumentError*>(&error) != nullptr ||
         dynamic_cast<const QuillvaneAutotrackingActivityCurationUnavailable*>(&error) != nullptr;
}

// The refusal's own sentence, without an argument error's decoration.
std::string refusalText(const std::exception& error) {
  if (auto* argument = dynamic_cast<const qv::tracking::ArgumentError*>(&error)) return argument->message();
  return error.what();
}

}  // namespace

int main(int argc, char** argv) {
  if (qv::helpRequested(argc, argv)) {
    std::cout << kUsage;
    return 0;
  }
  Command command;
  std::pair<Instant, Instant> day;
  try {
    command = parseCommand(argc, argv);
    if (command.options.contains("--day")) day = dayWindow(command.options.at("--day"));
    if (command.name == "curate") parseActivityCurationOperation(command.options.at("--operation"));
  } catch (const std::exception& error) {
    std::cerr << "review_edit: " << error.what() << "\n" << kUsage;
    return 2;
  }

  try {
    const std::filesystem::path storage = command.options.at("--storage");
    const Instant asOf = command.options.contains("--as-of")
                             ? qv::parseIso8601(command.options.at("--as-of"), qv::TimeZone::local())
                             : day.second;
    // A day's edits evaluate at asOf, so runs over the same stores agree.
    std::function<Instant()> clock;
    if (command.options.contains("--day")) clock = [asOf] { return asOf; };
    std::shared_ptr<QuillvaneAutotracking> facade =
        reviewToolFacade(storage, ReviewStorageFiles::under(storage), QuillvaneAutotrackingReviewPresetId::balanced,
                         clock, "review_edit");
    Json printed;
    if (command.name == "restore") {
      qv::runTask(facade->restoreReviewBoundaries(boundaryReceiptFromText(command.argument)));
      printed = Json{{"restored", true}};
    } else if (command.name == "undo") {
      qv::runTask(facade->restoreReviewActivityCuration(command.argument));
      printed = Json{{"undone", command.argument}};
    } else if (command.name == "redo") {
      qv::runTask(facade->reapplyReviewActivityCuration(command.argument));
      printed = Json{{"redone", command.argument}};
    } else {
      DayReview review = reviewOf(*facade, asOf, day);
      if (command.name == "split") printed = split(*facade, review, command);
      if (command.name == "merge") printed = merge(*facade, review, command);
      if (command.name == "curate") printed = curate(*facade, review, command);
    }
    std::cout << printed.dump(2) << "\n";
  } catch (const UsageError& error) {
    std::cerr << "review_edit: " << error.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& error) {
    if (isRefusal(error)) {
      std::cout << refusalText(error) << "\n";
    } else {
      std::cerr << "review_edit: " << error.what() << "\n";
    }
    return 1;
  }
  return 0;
}
