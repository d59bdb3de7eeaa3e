// pattern_contribution: builds the pattern contribution of one period of a
// profile, as the settings page would share it, and prints it.
//
//   pattern_contribution --profile-dir DIR [--journal FILE] --from T --to T
//
// DIR is a local profile's directory: its autotracking/ stores (raw journal,
// corrections, review state) are read; --journal first imports a review
// journal (a day journal with optional "corrections" and "curations") into
// them, as review_materialize does. T are ISO 8601 instants; the end of the
// period is also the evaluation instant, so two runs over the same stores
// differ only in "submission_id". Prints the request bytes and a newline;
// when the contribution cannot be prepared, prints the failure text and
// exits with status 1. Usage errors exit with status 2.
#include <iostream>
#include <map>
#include <string>

#include "base/async/run.h"
#include "base/fs/atomic_file.h"
#include "base/process/help_request.h"
#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "quillvane/services/pattern_contribution/pattern_contribution_assembly.h"
#include "quillvane_autotracking/review_journal.h"
#include "quillvane_autotracking/review_tool_facade.h"

namespace {

using namespace qv::autotracking;

constexpr const char* kUsage = "usage: pattern_contribution --profile-dir DIR [--journal FILE] --from T --to T\n";

std::map<std::string, std::string> parseArguments(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name != "--profile-dir" && name != "--journal" && name != "--from" && name != "--to") {
      throw std::invalid_argument("unknown argument " + name);
    }
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    options[name] = argv[++i];
  }
  for (const char* required : {"--profile-dir", "--from", "--to"}) {
    if (!options.contains(required)) throw std::invalid_argument(std::string(required) + " is missing");
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  if (qv::helpRequested(argc, argv)) {
    std::cout << kUsage;
    return 0;
  }
  std::map<std::string, std::string> options;
  qv::Instant from;
  qv::Instant to;
  try {
    options = parseArguments(argc, argv);
    from = qv::parseIso8601(options.at("--from"), qv::TimeZone::utc());
    to = qv::parseIso8601(options.at("--to"), qv::TimeZone::utc());
  } catch (const std::exception& error) {
    std::cerr << "pattern_contribution: " << error.what() << "\n" << kUsage;
    return 2;
  }

  try {
    const std::filesystem::path profile = options.at("--profile-dir");
    const std::filesystem::path storage = profile / "autotracking";
    const ReviewStorageFiles files = ReviewStorageFiles::under(storage);
    if (options.contains("--journal")) importReviewJournal(readReviewJournal(qv::readFile(options.at("--journal"))), files);
    auto facade = reviewToolFacade(storage, files, QuillvaneAutotrackingReviewPresetId::balanced, [to] { return to; },
                                   "pattern_contribution");
    const PatternContributionProjection projection = qv::runTask(facade->materializePatternContribution(to, from, to));
    const PatternContributionDraft draft = buildPatternContributionDraft(
        projection, SqliteAutotrackingReviewStore::databasePathFor(profile), from, to);
    std::cout << draft.requestBytes() << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cout << error.what() << "\n";
    return 1;
  }
}
