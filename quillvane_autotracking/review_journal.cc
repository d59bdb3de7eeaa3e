#include "quillvane_autotracking/review_journal.h"

#include "tracking_storage/correction_store.h"
#include "tracking_storage/raw_event_journal_store.h"
#include "tracking_storage/review_activity_curation_store.h"

namespace qv::autotracking {
namespace {

using namespace tracking;

TextSet textSet(const Json& object, std::string_view key) {
  TextSet set;
  const Json* list = presentMember(object, key);
  if (!list) return set;
  if (!list->is_array()) throw TypeError(std::string(key) + " must be a list");
  for (const Json& item : *list) {
    if (!item.is_string()) throw TypeError(std::string(key) + " must hold texts");
    set.insert(item.get<std::string>());
  }
  return set;
}

Json parseDocument(std::string_view text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw FormatError("The document is not JSON.");
  return document;
}

}  // namespace

ReviewActivityCurationRecord curationRecordFromJson(const Json& json) {
  requireObject(json, "curation");
  ReviewActivityCurationRecord r;
  r.correctionId = requireText(json, "correctionId");
  r.sessionId = optionalText(json, "sessionId").value_or("");
  r.constituentId = optionalText(json, "constituentId").value_or("");
  r.operation = requireText(json, "operation");
  r.sourceEventIds = textSet(json, "sourceEventIds");
  r.selectionStartAt = requireInstant(json, "selectionStartAt");
  r.selectionEndAt = requireInstant(json, "selectionEndAt");
  r.destinationEventIds = textSet(json, "destinationEventIds");
  r.destinationIdentity = optionalText(json, "destinationIdentity");
  r.createdAt = requireInstant(json, "createdAt");
  return r;
}

ReviewJournal readReviewJournal(std::string_view text) {
  ReviewJournal journal{readDayJournal(text), {}};
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return journal;
  if (const Json* curations = presentMember(document, "curations")) {
    if (!curations->is_array()) throw TypeError("curations must be a list");
    for (const Json& curation : *curations) journal.curations.push_back(curationRecordFromJson(curation));
  }
  return journal;
}

std::vector<QuillvaneAutotrackingCommittedTimeInterval> readCommittedTime(std::string_view text) {
  Json document = parseDocument(text);
  if (!document.is_array()) throw FormatError("Committed time must be a list.");
  std::vector<QuillvaneAutotrackingCommittedTimeInterval> intervals;
  for (const Json& item : document) {
    requireObject(item, "committed interval");
    intervals.push_back({requireText(item, "id"), requireInstant(item, "startAt"), optionalInstant(item, "endAt")});
  }
  return intervals;
}

ReviewStorageFiles ReviewStorageFiles::under(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory / "raw");
  std::filesystem::create_directories(directory / "review");
  return {directory / "raw" / "events.sqlite", directory / "review" / "corrections.sqlite",
          directory / "review" / "projection.sqlite"};
}

void importReviewJournal(const ReviewJournal& journal, const ReviewStorageFiles& files) {
  RawEventJournalStore events = RawEventJournalStore::file(files.rawEventJournal);
  events.connection().execute("BEGIN IMMEDIATE");
  for (const RawActivityEvent& event : journal.day.events) events.insert(event);
  events.connection().execute("COMMIT");
  events.close();

  std::shared_ptr<CorrectionStore> corrections = CorrectionStore::file(files.corrections);
  corrections->runInTransaction([&] {
    for (const CorrectionRecord& correction : journal.day.corrections) corrections->upsert(correction);
  });
  corrections->close();

  std::unique_ptr<ReviewActivityCurationStore> curations = ReviewActivityCurationStore::file(files.corrections);
  for (const ReviewActivityCurationRecord& curation : journal.curations) curations->apply(curation);
  curations->close();
}

}  // namespace qv::autotracking
