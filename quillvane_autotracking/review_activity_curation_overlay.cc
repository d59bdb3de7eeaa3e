#include "quillvane_autotracking/review_activity_curation_overlay.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>

#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using tracking::PrivacyRuleAction;
using tracking::RawActivityKind;
using tracking::RawActivitySpan;
using tracking::RedactionPolicyApplied;
using tracking::ReviewActivityCurationRecord;
using tracking::SuggestionPolicy;
using Operation = QuillvaneAutotrackingActivityCurationOperation;

struct IndexedRecord {
  const ReviewActivityCurationRecord* record;
  Operation operation;
};

using RecordIndex = std::unordered_map<std::string, IndexedRecord>;

std::int64_t wholeSeconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

RawActivitySpan intervalCopy(const RawActivitySpan& span, Instant start, Instant end) {
  RawActivitySpan piece = span;
  piece.spanId = span.spanId + ":curation:" + std::to_string(start.micros()) + ":" + std::to_string(end.micros());
  piece.startAt = start;
  piece.endAt = end;
  piece.durationSeconds = wholeSeconds(end - start);
  return piece;
}

std::vector<RawActivitySpan> cutAtSelections(std::vector<RawActivitySpan> spans, const RecordIndex& index) {
  // Without a record nothing is cut: the spans are the pieces.
  if (index.empty()) return spans;
  std::vector<RawActivitySpan> pieces;
  pieces.reserve(spans.size());
  for (RawActivitySpan& span : spans) {
    auto found = index.find(span.sourceEventStartId);
    if (found == index.end()) {
      pieces.push_back(std::move(span));
      continue;
    }
    const ReviewActivityCurationRecord& record = *found->second.record;
    Instant from = record.selectionStartAt, to = record.selectionEndAt;
    if (!(from < span.endAt && span.startAt < to)) {
      pieces.push_back(std::move(span));
      continue;
    }
    if (span.startAt < from) pieces.push_back(intervalCopy(span, span.startAt, from));
    pieces.push_back(intervalCopy(span, std::max(span.startAt, from), std::min(span.endAt, to)));
    if (span.endAt > to) pieces.push_back(intervalCopy(span, to, span.endAt));
  }
  return pieces;
}

const std::optional<std::string>* identityKey(const RawActivitySpan& span) {
  for (const std::optional<std::string>* key : {&span.normalizedSubjectFingerprint, &span.appId, &span.appNameDisplay}) {
    if (*key && !(*key)->empty()) return key;
  }
  return nullptr;
}

bool isWorkCandidate(const RawActivitySpan& span) {
  return span.activityKind == RawActivityKind::foreground && span.suggestionPolicy != SuggestionPolicy::neverSuggest &&
         !span.matchedPrivacyActions.contains(PrivacyRuleAction::countAsBreak) &&
         !span.matchedPrivacyActions.contains(PrivacyRuleAction::neverMergeIntoWork) && identityKey(span);
}

// What decided a piece: its record or the rule chosen for it. Pieces decided
// by the same record or rule to keep their time as work are one run, and the
// run's time goes to the work on either side of the whole run, not to a piece
// of the run itself.
struct Decision {
  std::optional<Operation> operation;
  const void* source = nullptr;
};

const RawActivitySpan* destination(const std::vector<RawActivitySpan>& pieces, const std::vector<Decision>& decisions,
                                   std::size_t i, const tracking::TextSet& splitPoints,
                                   const std::optional<std::string>& wanted) {
  auto joined = [&](std::size_t before, std::size_t after) {
    return pieces[before].endAt == pieces[after].startAt && !splitPoints.contains(pieces[after].sourceEventStartId);
  };
  auto sameRun = [&](std::size_t other) {
    return decisions[other].operation == Operation::countTimeOnly && decisions[other].source == decisions[i].source;
  };
  std::size_t first = i, last = i;
  while (first > 0 && sameRun(first - 1) && joined(first - 1, first)) --first;
  while (last + 1 < pieces.size() && sameRun(last + 1) && joined(last, last + 1)) ++last;

  const RawActivitySpan* earlier = first > 0 && joined(first - 1, first) ? &pieces[first - 1] : nullptr;
  const RawActivitySpan* later = last + 1 < pieces.size() && joined(last, last + 1) ? &pieces[last + 1] : nullptr;
  if (earlier && !isWorkCandidate(*earlier)) earlier = nullptr;
  if (later && !isWorkCandidate(*later)) later = nullptr;
  if (wanted) {
    for (const RawActivitySpan* candidate : {earlier, later}) {
      if (candidate && **identityKey(*candidate) == *wanted) return candidate;
    }
    return nullptr;
  }
  return earlier ? earlier : later;
}

// What the break and count-time-only copies keep of the piece.
RawActivitySpan anonymousCopy(const RawActivitySpan& piece) {
  RawActivitySpan copy = piece;
  copy.appId.reset();
  copy.appNameDisplay.reset();
  copy.windowTitleLocal.reset();
  copy.urlLocal.reset();
  copy.normalizedSubjectFingerprint.reset();
  copy.redactionPolicyApplied = RedactionPolicyApplied::windowRedacted;
  return copy;
}

RawActivitySpan breakCopy(const RawActivitySpan& piece) {
  RawActivitySpan copy = anonymousCopy(piece);
  copy.matchedPrivacyActions.insertAll(std::initializer_list<PrivacyRuleAction>{
      PrivacyRuleAction::redactTitle, PrivacyRuleAction::countAsBreak, PrivacyRuleAction::neverMergeIntoWork});
  return copy;
}

RawActivitySpan countTimeOnlyCopy(const RawActivitySpan& piece, const RawActivitySpan& target,
                                  const std::optional<std::string>& wanted) {
  RawActivitySpan copy = anonymousCopy(piece);
  copy.appId = target.appId;
  copy.appNameDisplay = target.appNameDisplay;
  copy.normalizedSubjectFingerprint = wanted ? wanted : *identityKey(target);
  copy.matchedPrivacyActions.insert(PrivacyRuleAction::redactTitle);
  copy.supportingEvidenceTypes.insert(std::string(kCountTimeOnlyMarker));
  return copy;
}

RawActivitySpan exclusionCopy(const RawActivitySpan& piece) {
  RawActivitySpan copy;
  copy.spanId = piece.spanId + ":explicit-time-exclusion";
  copy.sourceEventStartId = piece.sourceEventStartId;
  copy.sourceEventEndId = piece.sourceEventEndId;
  copy.startAt = piece.startAt;
  copy.endAt = piece.endAt;
  copy.projectionRulesetVersion = piece.projectionRulesetVersion;
  copy.durationSeconds = piece.durationSeconds;
  copy.confidenceScore = piece.confidenceScore;
  copy.activityKind = RawActivityKind::unknown;
  copy.suggestionPolicy = SuggestionPolicy::neverSuggest;
  copy.redactionPolicyApplied = RedactionPolicyApplied::windowRedacted;
  copy.matchedPrivacyActions = {PrivacyRuleAction::neverShowInSuggestions, PrivacyRuleAction::neverMergeIntoWork};
  copy.supportingEvidenceTypes = {std::string(kExplicitTimeExclusionMarker)};
  return copy;
}

tracking::PrivacyMatchSubject subjectOf(const RawActivitySpan& piece) {
  return {.appId = piece.appId, .appName = piece.appNameDisplay, .windowTitle = piece.windowTitleLocal,
          .url = piece.urlLocal};
}

}  // namespace

ReviewActivityCurationOverlayResult ReviewActivityCurationOverlay::apply(
    const std::vector<ReviewActivityCurationRecord>& records, const tracking::TextSet& splitPoints,
    const std::vector<QuillvaneAutotrackingActivityCurationRule>& rules, std::vector<RawActivitySpan> spans) {
  ReviewActivityCurationOverlayResult result;
  RecordIndex index;
  for (const ReviewActivityCurationRecord& record : records) {
    std::optional<Operation> operation;
    try {
      operation = parseActivityCurationOperation(record.operation);
    } catch (const tracking::FormatError&) {
      ++result.skippedRecordCount;
      continue;
    }
    for (const std::string& id : record.sourceEventIds) index.insert_or_assign(id, IndexedRecord{&record, *operation});
  }

  std::vector<RawActivitySpan> pieces = cutAtSelections(std::move(spans), index);
  std::vector<Decision> decisions(pieces.size());
  std::vector<const IndexedRecord*> indexedOf(pieces.size(), nullptr);
  std::vector<bool> explicitPieces(pieces.size(), false);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const RawActivitySpan& piece = pieces[i];
    auto found = index.find(piece.sourceEventStartId);
    const IndexedRecord* indexed = found == index.end() ? nullptr : &found->second;
    indexedOf[i] = indexed;
    explicitPieces[i] = indexed && indexed->record->selectionStartAt <= piece.startAt &&
                        piece.endAt <= indexed->record->selectionEndAt;
    if (explicitPieces[i]) {
      decisions[i] = {indexed->operation, indexed->record};
    } else if (const auto* rule = QuillvaneAutotrackingActivityCurationSelector::select(rules, subjectOf(piece))) {
      decisions[i] = {rule->operation(), rule};
    }
  }

  // Where nothing applies, the pieces are the result as they are: moved,
  // since a busy day's copy costs more than the overlay.
  if (std::none_of(decisions.begin(), decisions.end(), [](const Decision& d) { return d.operation.has_value(); })) {
    result.spans = std::move(pieces);
    return result;
  }
  result.spans.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const RawActivitySpan& piece = pieces[i];
    const IndexedRecord* indexed = indexedOf[i];
    const bool explicitPiece = explicitPieces[i];
    const std::optional<Operation> operation = decisions[i].operation;
    if (!operation) {
      result.spans.push_back(piece);
      continue;
    }
    switch (*operation) {
      case Operation::countAsBreak:
        result.spans.push_back(breakCopy(piece));
        break;
      case Operation::excludeEntirely:
        result.spans.push_back(exclusionCopy(piece));
        break;
      case Operation::countTimeOnly: {
        std::optional<std::string> wanted = indexed ? indexed->record->destinationIdentity : std::nullopt;
        if (const RawActivitySpan* target = destination(pieces, decisions, i, splitPoints, wanted)) {
          result.spans.push_back(countTimeOnlyCopy(piece, *target, wanted));
        } else {
          result.spans.push_back(piece);
          if (!explicitPiece) {
            ++result.unresolvedCountTimeOnlyCount;
            result.unresolvedCountTimeOnlyPieces.push_back(piece);
          }
        }
        break;
      }
    }
  }
  return result;
}

std::optional<std::string> identityKeyOf(const tracking::RawActivitySpan& span) {
  const std::optional<std::string>* key = identityKey(span);
  return key ? *key : std::nullopt;
}

}  // namespace qv::autotracking
