// JSON forms of the projection's inputs and outputs for tools, fixtures and
// benchmarks. Raw events use the member names of the record (as
// capture_normalize prints them); members with a plain default may be left
// out: flags false, policies "normal" and "none", no actions, sequence 0,
// recordedAt = observedAt. Outputs write every field in declaration order,
// absent values as null, and the JSON-valued fields as nested objects.
#pragma once

#include "tracking_contracts/correction_record.h"
#include "tracking_contracts/json_reading.h"
#include "tracking_contracts/projection_records.h"
#include "tracking_contracts/raw_activity_event.h"

namespace qv::tracking {

// TypeError, ArgumentError or FormatError for a malformed member.
RawActivityEvent rawActivityEventFromJson(const Json& json);
// "status" defaults to "active", "provenance" to "manual", "workObject" to "".
CorrectionRecord correctionRecordFromJson(const Json& json);

Json spanToJson(const RawActivitySpan& span);
Json sessionToJson(const DerivedActivitySession& session);
Json draftToJson(const FinalTimeEntryDraft& draft);
Json evidenceToJson(const EvidenceRecord& evidence);

}  // namespace qv::tracking
