// The check of a planned Epoch structure change, which the timeline also
// runs before it sends one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time/iso8601.h"
#include "quillvane/services/autotracking/review/epoch_structure.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace std::chrono_literals;

const Instant kDay = parseIso8601("2026-01-01T00:00:00.000Z");

AutotrackingEpochDraft draft(const std::string& id, Instant start, Instant end, const std::string& title = "Work") {
  AutotrackingEpochDraft made;
  made.epochId = id;
  made.start = start;
  made.end = end;
  made.title = title;
  return made;
}

std::string checked(const std::vector<AutotrackingEpochDraft>& sources,
                    const std::vector<AutotrackingEpochDraft>& results) {
  try {
    autotrackingValidateEpochStructure(sources, results, AutotrackingDayWindow(kDay, kDay + 24h));
  } catch (const tracking::ArgumentError& error) {
    return error.what();
  }
  return "";
}

TEST(EpochStructureCheck, RefusesWhatCannotBeCorrected) {
  const AutotrackingEpochDraft source = draft("e1", kDay + 9h, kDay + 10h);
  AutotrackingEpochDraft running = source;
  running.isRunning = true;
  struct Case {
    const char* name;
    std::vector<AutotrackingEpochDraft> sources;
    std::vector<AutotrackingEpochDraft> results;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"moved", {source}, {draft("e1", kDay + 9h, kDay + 11h)}, ""},
      {"no results", {source}, {}, "An Epoch correction requires existing and result records."},
      {"no sources", {}, {source}, "An Epoch correction requires existing and result records."},
      {"repeated source", {source, source}, {source}, "An Epoch correction cannot repeat an identity."},
      {"repeated result", {source}, {source, source}, "An Epoch correction cannot repeat an identity."},
      {"running", {source}, {running}, "Cannot correct this time range. An affected entry is still running."},
      {"untitled new", {source}, {draft("e2", kDay + 9h, kDay + 10h, "  ")},
       "Cannot correct this time range. An affected entry has no title."},
      {"untitled as before", {draft("e1", kDay + 9h, kDay + 10h, "")}, {draft("e1", kDay + 9h, kDay + 11h, "")}, ""},
      {"untitled, source titled", {source}, {draft("e1", kDay + 9h, kDay + 11h, "")},
       "Cannot correct this time range. An affected entry has no title."},
      {"empty range", {source}, {draft("e1", kDay + 9h, kDay + 9h)},
       "Cannot correct this time range. An affected entry has an invalid time range."},
      {"day start", {source}, {draft("e1", kDay, kDay + 10h)}, ""},
      {"before the day", {source}, {draft("e1", kDay - 1us, kDay + 10h)},
       "Cannot correct this time range. An affected entry extends outside the selected day."},
      {"after the day", {source}, {draft("e1", kDay + 9h, kDay + 24h + 1us)},
       "Cannot correct this time range. An affected entry extends outside the selected day."},
      // The sources are checked wholly first.
      {"running source, bad result", {running}, {draft("e1", kDay + 9h, kDay + 9h)},
       "Cannot correct this time range. An affected entry is still running."},
  };
  for (const Case& c : cases) EXPECT_EQ(checked(c.sources, c.results), c.refusal) << c.name;
}

}  // namespace
}  // namespace qv::autotracking
