// JSON forms of the projection's inputs and outputs for tools, fixtures and
// benchmarks. Raw events use the member names of the record (as
// capture_normalize prints them); members with a plain default may be left
// out: flags false, policies "normal" and "none", no actions, sequence 0,
// recordedAt = observedAt. Outputs write every field in declaration order,
// absent values as null, and the JSON-valued fields as nested objects.
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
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
// The same, read from `input` one event at a time: only the event being read
// is held as JSON, and an event for which `keep` says no is checked and then
// dropped. A document that does not parse is read again from where `input`
// stood as events one per line, so `input` must be able to seek back.
using KeepEvent = std::function<bool(const RawActivityEvent&)>;
DayJournal readDayJournal(std::istream& input, const KeepEvent& keep = {});

// Writes an object member by member, byte for byte as Json::dump(2) prints
// the whole object, so a long list never has to be one value.
class PrettyJsonObjectWriter {
 public:
  explicit PrettyJsonObjectWriter(std::ostream& out) : out_(out) {}
  void member(std::string_view key, const Json& value);
  // The member `key` as a list of toJson(record) for each of `records`.
  template <class Records, class ToJson>
  void listMember(std::string_view key, const Records& records, ToJson toJson) {
    beginListMember(key, records.empty());
    for (const auto& record : records) listElement(toJson(record));
    endListMember(records.empty());
  }
  // Closes the object ("{}" when it has no member).
  void finish();

 private:
  void beginMember(std::string_view key);
  void beginListMember(std::string_view key, bool empty);
  void listElement(const Json& value);
  void endListMember(bool empty);

  std::ostream& out_;
  bool anyMember_ = false;
  bool anyElement_ = false;
};

Json spanToJson(const RawActivitySpan& span);
Json sessionToJson(const DerivedActivitySession& session);
Json draftToJson(const FinalTimeEntryDraft& draft);
Json evidenceToJson(const EvidenceRecord& evidence);

}  // namespace qv::tracking
