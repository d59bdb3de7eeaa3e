// The text a decision document is stored as in review_decisions: the
// document of AutotrackingStoredSuggestion::toJson with its long, repeated
// parts written compactly, and read back into exactly that document.
//
// A long session's accepted decision repeats the same source time three
// times over (its captured coverage, its decision coverage per lineage
// session, the undo record's copy of the pending decision); written out in
// full that is megabytes for a working day. The compact shapes:
// - captured coverage items as [event, start, end], or [event, end] when
//   the item starts where the one before it ended;
// - runs of decision coverage of one suggestion and session that name their
//   event as one group {"sourceSuggestionId", "sourceSessionId",
//   ["sourceSpanIds"], "events"}, each event [event, start, end] or
//   [first, count]: that many items of the document's own captured
//   coverage from position first on;
// - a member of an undo record's decision equal to the same member of the
//   decision that carries the record as {"sameAsAcceptedDecision": true}.
// Every other member is written as toJson writes it, so the store's SQL
// reads of members (json_extract) see the same values. Documents in the
// full shape, as earlier versions wrote them, read unchanged.
#pragma once

#include <string>

#include "quillvane/services/autotracking/review/review_documents.h"

namespace qv::autotracking {

std::string autotrackingStoredDecisionText(const AutotrackingStoredSuggestion& decision);
// Type and format errors as AutotrackingStoredSuggestion::fromJson.
AutotrackingStoredSuggestion autotrackingDecisionFromStoredText(const std::string& text);

// The two directions on the JSON document.
Json autotrackingCompactDecisionDocument(const Json& document);
Json autotrackingExpandDecisionDocument(const Json& stored);

}  // namespace qv::autotracking
