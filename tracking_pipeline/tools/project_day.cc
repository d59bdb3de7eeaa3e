// project_day: projects one local day of a raw event journal under a review
// preset and prints its spans, sessions, drafts and evidence as JSON.
//
//   project_day --journal FILE --day YYYY-MM-DD --preset precise|balanced|flow
//
// The journal is a JSON list of raw events (as capture_normalize prints
// them, also accepted one per line), or an object with "events", optional
// "corrections" and an optional "asOf" instant. The day is local to TZ;
// events after its end are left out, as a replay of the day would. The
// projection runs through the end of the day, or "asOf" when that is earlier.
// Nothing depends on the clock, so two runs print the same bytes.
// Exit status 0 on success, 1 when the journal cannot be read, 2 on usage
// errors.
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/time/iso8601.h"
#include "base/time/time_zone.h"
#include "tracking_pipeline/projection/day_projection.h"
#include "tracking_pipeline/projection/projection_json.h"

namespace {

using namespace qv::tracking;

int usage() {
  std::cerr << "usage: project_day --journal FILE --day YYYY-MM-DD --preset precise|balanced|flow\n";
  return 2;
}

// "2026-03-01" as year, month and day; nothing for any other text.
std::optional<std::array<int, 3>> parseDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&text](std::size_t from, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (char c : text.substr(from, length)) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  return std::array<int, 3>{*year, *month, *day};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> journalFile, dayText, presetName;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    std::optional<std::string>* target = argument.starts_with("--journal")  ? &journalFile
                                         : argument.starts_with("--day")    ? &dayText
                                         : argument.starts_with("--preset") ? &presetName
                                                                            : nullptr;
    if (!target) return usage();
    std::size_t equals = argument.find('=');
    std::string_view name = argument.substr(0, equals);
    if (name != "--journal" && name != "--day" && name != "--preset") return usage();
    if (equals != std::string_view::npos) {
      *target = std::string(argument.substr(equals + 1));
    } else if (i + 1 < argc) {
      *target = std::string(argv[++i]);
    } else {
      return usage();
    }
  }
  if (!journalFile || !dayText || !presetName) return usage();

  std::optional<std::array<int, 3>> day = parseDay(*dayText);
  std::optional<ReviewPreset> preset;
  qv::Instant windowStart, windowEnd;
  try {
    if (!day) throw std::invalid_argument("the day must be written YYYY-MM-DD");
    preset = reviewPresetNamed(*presetName);
    qv::TimeZone zone = qv::TimeZone::local();
    windowStart = qv::instantFromLocal((*day)[0], (*day)[1], (*day)[2], 0, 0, 0, 0, zone);
    windowEnd = qv::startOfLocalDayAfter(windowStart, 1, zone);
  } catch (const std::exception& error) {
    std::cerr << "project_day: " << error.what() << "\n";
    return 2;
  }

  std::ifstream input(*journalFile, std::ios::binary);
  if (!input) {
    std::cerr << "project_day: cannot open " << *journalFile << "\n";
    return 1;
  }
  // A long day is read one event at a time and printed one record at a time:
  // neither the journal nor the output is ever held whole.
  try {
    DayProjectionInput projectionInput;
    {
      DayJournal journal =
          readDayJournal(input, [&windowEnd](const RawActivityEvent& event) { return event.observedAt <= windowEnd; });
      projectionInput.events = std::move(journal.events);
      projectionInput.corrections = std::move(journal.corrections);
      projectionInput.projectedThrough = journal.asOf && *journal.asOf < windowEnd ? *journal.asOf : windowEnd;
    }
    input.close();
    projectionInput.windowStart = windowStart;
    const qv::Instant projectedThrough = projectionInput.projectedThrough;
    DayProjection projection = projectDay(std::move(projectionInput), *preset);

    // Nothing is printed before the projection succeeded, so a failure
    // leaves the output empty.
    std::ostream& out = std::cout;
    PrettyJsonObjectWriter object(out);
    object.member("day", *dayText);
    object.member("preset", preset->name);
    object.member("windowStart", instantText(windowStart));
    object.member("windowEnd", instantText(windowEnd));
    object.member("projectedThrough", instantText(projectedThrough));
    writeDayProjectionMembers(object, projection);
    object.finish();
    out << "\n";
    out.flush();
    if (!out) throw std::runtime_error("the projection could not be written");
  } catch (const std::exception& error) {
    std::cerr << "project_day: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
