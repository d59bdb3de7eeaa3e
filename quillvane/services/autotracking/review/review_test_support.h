// Test-only builders for review documents and a scratch review database.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "base/time/iso8601.h"
#include "quillvane/services/autotracking/review/review_documents.h"
#include "testing/fakes/temp_dir.h"
#include "testing/test_paths.h"

namespace qv::autotracking::review_test {

inline Instant at(const char* text) { return parseIso8601(text); }
// 2025-03-04 at hh:mm UTC.
inline Instant clock(int hour, int minute) {
  return Instant::fromSeconds(1741046400 + hour * 3600 + minute * 60);
}

inline ReviewSourceCoverage captured(const char* event, Instant start, Instant end) { return {event, start, end}; }

// A pending suggestion of `session` over [start, end).
inline AutotrackingStoredSuggestion suggestion(const std::string& session, Instant start, Instant end,
                                               const std::string& provenance = "{}") {
  AutotrackingStoredSuggestion::Fields fields;
  fields.sourceSessionId = session;
  fields.sourceStartAt = start;
  fields.sourceEndAt = end;
  fields.localProvenance = provenance;
  fields.pending.title = "Writing";
  return AutotrackingStoredSuggestion(std::move(fields));
}

inline AutotrackingReviewConstituent constituent(const std::string& id, Instant start, Instant end) {
  return {.id = id, .startAt = start, .endAt = end, .displayTitle = "Report", .displayApp = "Editor",
          .visualGroupId = "group-" + id};
}

// The message of what the action throws, or "" when it succeeds.
inline std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

inline std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::filesystem::path testdata(const std::string& name) {
  return qv::testing::sourceDirectory() / "quillvane/services/autotracking/review/testdata" / name;
}

}  // namespace qv::autotracking::review_test
