// JSON forms of the projection's inputs and outputs for tools, fixtures and
// benchmarks. Raw events use the member names of the record (as
// capture_normalize prints them); members with a plain default may be left
// out: flags false, policies "normal" and "none", no actions, sequence 0,
// recordedAt = observedAt. Outputs write every field in declaration order,
// absent values as null, and the JSON-valued fields as nested objects.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/projection_records.h"
#include "tracking_contracts/raw_activity_event.h"

namespace qv::tracking {

// TypeError, ArgumentError or FormatError for a malformed member.
RawActivityEvent rawActivityEventFromJson(const Json& json);
// "status" defaults to "active", "provenance" to "manual", "workObject" to "".
CorrectionRecord correctionRecordFromJson(const Json& json);

// A journal document for a day's projection: either a list of raw events, or
// an object with "events", optional "corrections" and an optional "asOf"
// instant, or raw events one per line. FormatError when it is none of these.
struct DayJournal {
  std::vector<RawActivityEvent> events;
  std::vector<CorrectionRecord> corrections;
  std::optional<Instant> asOf;
};
DayJournal readDayJournal(std::string_view text);

Json spanToJson(const RawActivitySpan& span);
Json sessionToJson(const DerivedActivitySession& session);
Json draftToJson(const FinalTimeEntryDraft& draft);
Json evidenceToJson(const EvidenceRecord& evidence);

}  // namespace qv::tracking
