// The persisted names of review suggestions. Stored decisions are found
// again on the next load only through these texts, so each is fixed byte for
// byte: ids are UUID version 5 in the URL name space over "quillvane:..."
// names, in lower case; instants are decimal UTC microseconds (a minus sign
// before 1970); ownership keys are compact JSON arrays with standard string
// escaping and UTF-8 left as it is. Pure functions.
#pragma once

#include <optional>
#include <string>

#include "base/time/instant.h"

namespace qv::autotracking {

// The URL-name-space version-5 UUID of name, lower case.
std::string autotrackingDerivedId(const std::string& name);

// An open session's piece, named by its session and start so that it keeps
// one id while it grows.
std::string autotrackingRunningSuggestionId(const std::string& profileId, const std::string& sessionId, Instant start);

// What remains of a piece after a dismissed prefix; the scope (the piece's
// ownership key) is appended only when given.
std::string autotrackingPostDismissalSuggestionId(const std::string& profileId, const std::string& sessionId,
                                                  Instant pieceStart, Instant remainderStart,
                                                  const std::optional<std::string>& scope = std::nullopt);

// [profileId, interpretation, start, operationId or null] then the session
// id when given, then ["rawSource", anchor] when anchored: four to six
// elements.
std::string autotrackingReviewOwnershipKey(const std::string& profileId, const std::string& reviewInterpretation,
                                           Instant start, const std::optional<std::string>& operationId,
                                           const std::optional<std::string>& sessionId = std::nullopt,
                                           const std::optional<std::string>& conflictingSourceAnchor = std::nullopt);

// A piece that no stored record owns.
std::string autotrackingReviewOwnerId(const std::string& ownershipKey);

// A gap left after decided coverage is taken out: named by its start and by
// its end marker (its own end when it stops short of the piece, else a
// right cut, else "naturalEnd" when endMarker is none).
std::string autotrackingReviewResidualId(const std::string& ownershipKey, Instant residualStart,
                                         const std::optional<Instant>& endMarker);

// The key of a record kept under another id than its projection's: the
// JSON array of the projection's key and that id.
std::string autotrackingKeptRecordOwnershipKey(const std::string& ownershipKey, const std::string& recordId);

}  // namespace qv::autotracking
