// A review journal document for tools, fixtures and benchmarks: the day
// journal of the projection tools (events, "corrections", "asOf") with the
// user's activity "curations", and its import into a profile's activity
// stores. Committed time has a document of its own.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "quillvane_autotracking/committed_time.h"
#include "tracking_pipeline/projection/projection_json.h"
#include "tracking_storage/review_activity_curation_record.h"

namespace qv::autotracking {

struct ReviewJournal {
  tracking::DayJournal day;
  std::vector<tracking::ReviewActivityCurationRecord> curations;
};

// FormatError or TypeError for a malformed document or record. A curation's
// operation is kept as written, unknown wire ids included.
ReviewJournal readReviewJournal(std::string_view text);
tracking::ReviewActivityCurationRecord curationRecordFromJson(const tracking::Json& json);

// A JSON list of {"id", "startAt", optional "endAt"}.
std::vector<QuillvaneAutotrackingCommittedTimeInterval> readCommittedTime(std::string_view text);

// The store files under a profile's autotracking directory.
struct ReviewStorageFiles {
  std::filesystem::path rawEventJournal;  // raw/events.sqlite
  std::filesystem::path corrections;      // review/corrections.sqlite
  std::filesystem::path projection;       // review/projection.sqlite

  // Creates the two directories.
  static ReviewStorageFiles under(const std::filesystem::path& directory);
};

// Writes the journal's events, corrections and curations into the stores.
// Importing the same journal again changes nothing: events are kept once
// per id, corrections are upserted and a repeated curation is a no-op.
void importReviewJournal(const ReviewJournal& journal, const ReviewStorageFiles& files);

}  // namespace qv::autotracking
