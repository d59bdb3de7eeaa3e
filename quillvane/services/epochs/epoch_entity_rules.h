// What the application derives from an Epoch (schema::EpochEntity, the one
// Epoch type of the code base): its rounded duration, whether it is complete
// or the empty placeholder, its project key, the field-by-field comparison
// compare-and-set writes rely on, and its CSV export form.
// Instants carry no zone: "the same moment" is the same instant, and the CSV
// writes start and end in local time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/clock.h"
#include "base/time/instant.h"
#include "quillvane_schema/tables/epoch_entity.h"

namespace qv::epochs {

using schema::EpochEntity;

// No id, start at the Unix epoch, nothing else: shown while nothing runs.
EpochEntity emptyEpoch();
bool isEmpty(const EpochEntity& epoch);

// From start to end (or now while it runs), whole seconds rounded up to
// whole minutes.
Duration epochDuration(const EpochEntity& epoch, const Clock& clock = SystemClock::instance());
// Saved, ended and longer than one rounded minute.
bool isComplete(const EpochEntity& epoch, const Clock& clock = SystemClock::instance());
// Each Epoch rounded on its own.
Duration sumDurations(const std::vector<EpochEntity>& epochs, const Clock& clock = SystemClock::instance());

std::optional<std::string> extractProjectKey(std::string_view title);
std::string canonicalizeProjectKey(std::string_view projectKey);
std::optional<std::string> deriveProjectKeyCanonical(std::string_view title);

bool sameInstant(const std::optional<Instant>& a, const std::optional<Instant>& b);
// Every stored field equal, absent equal only to absent.
bool sameEpochEntity(const EpochEntity& a, const EpochEntity& b);

// "id,start,end,title,body,duration,userId".
std::string csvHeader();
// One row, fields quoted as RFC 4180 asks.
std::string toCsvFormat(const EpochEntity& epoch, const Clock& clock = SystemClock::instance());
// The header, then the rows newest start first, joined by CR LF.
std::string epochsToCsv(std::vector<EpochEntity> epochs, const Clock& clock = SystemClock::instance());

}  // namespace qv::epochs
