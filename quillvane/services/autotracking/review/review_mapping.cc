#include "quillvane/services/autotracking/review/review_mapping.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/suggestion_identity.h"
#include "quillvane/services/autotracking/review/suggestion_presentation.h"
#include "tracking_contracts/white_space.h"

namespace qv::autotracking {
namespace {

using Entry = AutotrackingStoredDecisions::Entry;
using Entries = std::vector<const Entry*>;

bool sameSource(const AutotrackingStoredSuggestion& record, const AutotrackingSanitizedSuggestion& piece) {
  return sameCapturedFragmentSource(record, piece.coverageSource());
}

template <class Pred>
Entries filtered(const Entries& entries, Pred pred) {
  Entries kept;
  for (const Entry* entry : entries) {
    if (pred(entry->first, entry->second)) kept.push_back(entry);
  }
  return kept;
}

std::set<std::string> lineageSessionsOf(const Entries& entries) {
  std::set<std::string> sessions;
  for (const Entry* entry : entries) sessions.insert(entry->second.sourceLineageSessionId());
  return sessions;
}

bool keyEquals(const AutotrackingStoredSuggestion& record, const std::string& key) {
  return record.reviewOwnershipKey() == key;
}

// Records stored for this start whose captured source (when both have one)
// is the piece's.
Entries candidatesFor(const AutotrackingSanitizedSuggestion& piece, const AutotrackingProjectionDecisions& decisions) {
  Entries candidates;
  for (const Entry* entry : decisions.lineageStartingAt(piece.startAt)) {
    const AutotrackingStoredSuggestion& record = entry->second;
    if (!record.sourceCoverage().empty() && !piece.capturedCoverage.empty() && !sameSource(record, piece)) continue;
    candidates.push_back(entry);
  }
  return candidates;
}

// The lineage session the candidates agree on: the one of the piece's own
// session, else the one running lineage.
std::optional<std::string> lineageOf(const Entries& candidates, const AutotrackingSanitizedSuggestion& piece) {
  const std::set<std::string> same = lineageSessionsOf(filtered(candidates, [&](const auto&, const auto& record) {
    return record.sourceSessionId() == piece.sourceSessionId || record.sourceLineageSessionId() == piece.sourceSessionId;
  }));
  const std::set<std::string> running =
      lineageSessionsOf(filtered(candidates, [](const auto&, const auto& record) { return record.isRunning(); }));
  if (same.size() == 1) return *same.begin();
  if (same.empty() && running.size() == 1) return *running.begin();
  return std::nullopt;
}

struct DismissedPrefix {
  std::optional<Instant> end;
  std::optional<std::string> session;
};

// Dismissed owners advance the prefix in passes until one advances nothing,
// so the order of contiguous dismissals does not matter.
DismissedPrefix dismissedPrefixOf(const Entries& owned, const AutotrackingProjectionDecisions& decisions,
                                  const AutotrackingSanitizedSuggestion& piece) {
  Instant cursor = piece.startAt;
  std::optional<std::string> session;
  for (bool advanced = true; advanced;) {
    advanced = false;
    for (const Entry* entry : owned) {
      const AutotrackingStoredSuggestion& record = entry->second;
      if (!record.dismissed() || decisions.epochAbsorbed(entry->first)) continue;
      const std::optional<Instant> end = autotrackingDismissedPrefixEnd(record, cursor, piece);
      if (!end || *end <= cursor) continue;
      if (!session) session = record.sourceLineageSessionId();
      cursor = *end;
      advanced = true;
    }
  }
  if (cursor <= piece.startAt) return {};
  return {cursor, session};
}

const Entry* firstOrNull(const Entries& entries) { return entries.empty() ? nullptr : entries.front(); }

const Entries kNoEntries;

}  // namespace

AutotrackingProjectionDecisions::AutotrackingProjectionDecisions(const AutotrackingStoredDecisions& lineageDecisions,
                                                                 const AutotrackingStoredDecisions& windowDecisions)
    : lineage_(&lineageDecisions) {
  for (const Entry& entry : lineageDecisions) lineageByStart_[entry.second.sourceLineageStartAt()].push_back(&entry);
  // The lineage decisions with the window decisions laid over them.
  std::unordered_map<std::string, const AutotrackingStoredSuggestion*> all;
  Entries entries;
  for (const Entry& entry : lineageDecisions) {
    if (!windowDecisions.contains(entry.first)) entries.push_back(&entry);
  }
  for (const Entry& entry : windowDecisions) entries.push_back(&entry);
  for (const Entry* entry : entries) {
    all.emplace(entry->first, &entry->second);
    if (entry->second.reviewOwnershipKey()) byKey_[*entry->second.reviewOwnershipKey()].push_back(entry);
  }
  // Suggestions absorbed into an Epoch whose own record carries explicit
  // decision coverage (as epochAbsorbedSourceIds over the union).
  for (const Entry* entry : entries) {
    const AutotrackingStoredSuggestion& record = entry->second;
    if (!record.epochId() || record.localProvenance() == kCompositeProvenance) continue;
    for (const auto& absorbed : record.absorbedProvenance()) {
      const auto own = all.find(absorbed.suggestionId);
      if (own != all.end() && !own->second->sourceDecisionCoverage().empty()) epochAbsorbed_.insert(absorbed.suggestionId);
    }
  }
}

const AutotrackingProjectionDecisions::Entries& AutotrackingProjectionDecisions::lineageStartingAt(Instant at) const {
  const auto found = lineageByStart_.find(at);
  return found == lineageByStart_.end() ? kNoEntries : found->second;
}

const AutotrackingProjectionDecisions::Entries& AutotrackingProjectionDecisions::holdingKey(
    const std::string& key) const {
  const auto found = byKey_.find(key);
  return found == byKey_.end() ? kNoEntries : found->second;
}

std::string AutotrackingReviewMapping::reviewSuggestionId(const AutotrackingSanitizedSuggestion& piece) const {
  if (!piece.isRunning) return piece.id;
  return autotrackingRunningSuggestionId(profileId_, piece.sourceSessionId, piece.startAt);
}

std::string AutotrackingReviewMapping::postDismissalSuggestionId(const std::string& sessionId, Instant pieceStart,
                                                                 Instant remainderStart,
                                                                 const std::optional<std::string>& scope) const {
  return autotrackingPostDismissalSuggestionId(profileId_, sessionId, pieceStart, remainderStart, scope);
}

std::string AutotrackingReviewMapping::reviewOwnershipKey(Instant startAt, const std::optional<std::string>& operationId,
                                                          const std::optional<std::string>& sessionId,
                                                          const std::optional<std::string>& anchor) const {
  return autotrackingReviewOwnershipKey(profileId_, reviewInterpretation_, startAt, operationId, sessionId, anchor);
}

std::string AutotrackingReviewMapping::projectionOwnershipKey(const AutotrackingSanitizedSuggestion& piece,
                                                              const AutotrackingStoredDecisions& records,
                                                              bool sharedStart,
                                                              const std::optional<std::string>& operationId) const {
  const AutotrackingStoredDecisions none;
  return projectionOwnershipKey(piece, AutotrackingProjectionDecisions(none, records), sharedStart, operationId);
}

std::string AutotrackingReviewMapping::projectionOwnershipKey(const AutotrackingSanitizedSuggestion& piece,
                                                              const AutotrackingProjectionDecisions& records,
                                                              bool sharedStart,
                                                              const std::optional<std::string>& operationId) const {
  const std::optional<std::string> sessionId =
      sharedStart ? std::optional<std::string>(piece.sourceSessionId) : std::nullopt;
  const std::string base = reviewOwnershipKey(piece.startAt, operationId, sessionId);
  if (piece.capturedCoverage.empty()) return base;
  const Entries& holdingBase = records.holdingKey(base);
  const bool conflict = std::any_of(holdingBase.begin(), holdingBase.end(), [&](const Entry* entry) {
    return !entry->second.sourceCoverage().empty() && !sameSource(entry->second, piece);
  });
  const auto earliest = std::min_element(
      piece.capturedCoverage.begin(), piece.capturedCoverage.end(), [](const auto& a, const auto& b) {
        if (a.startAt() != b.startAt()) return a.startAt() < b.startAt();
        return compareUtf16(a.sourceEventStartId(), b.sourceEventStartId()) < 0;
      });
  const std::string anchored = reviewOwnershipKey(piece.startAt, operationId, sessionId, earliest->sourceEventStartId());
  if (conflict) return anchored;
  const Entries& holdingAnchored = records.holdingKey(anchored);
  const bool inUse = std::any_of(holdingAnchored.begin(), holdingAnchored.end(),
                                 [&](const Entry* entry) { return sameSource(entry->second, piece); });
  return inUse ? anchored : base;
}

std::optional<AutotrackingReviewSuggestionProjection> AutotrackingReviewMapping::reviewProjection(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingStoredDecisions& lineageDecisions,
    bool sharedStart, Instant asOf, const AutotrackingContributionOperations& operations,
    const AutotrackingStoredDecisions& windowDecisions) const {
  return reviewProjection(piece, AutotrackingProjectionDecisions(lineageDecisions, windowDecisions), sharedStart, asOf,
                          operations);
}

std::optional<AutotrackingReviewSuggestionProjection> AutotrackingReviewMapping::reviewProjection(
    const AutotrackingSanitizedSuggestion& piece, const AutotrackingProjectionDecisions& decisions, bool sharedStart,
    Instant asOf, const AutotrackingContributionOperations& operations) const {
  const Instant start = piece.startAt;
  const AutotrackingContributionOperation* branch = reviewBranch(piece, operations);
  if (branch && branch->splitSource && !branch->splitSource->sourceCoverage().empty() &&
      !piece.capturedCoverage.empty() && !sameSource(*branch->splitSource, piece)) {
    branch = nullptr;
  }
  const std::optional<std::string> branchId = branch ? std::optional(branch->operationId) : std::nullopt;
  const std::string key = projectionOwnershipKey(piece, decisions, sharedStart, branchId);

  const Entries candidates = candidatesFor(piece, decisions);
  const std::optional<std::string> lineage = lineageOf(candidates, piece);
  const bool keyed = std::any_of(candidates.begin(), candidates.end(),
                                 [](const Entry* entry) { return entry->second.reviewOwnershipKey().has_value(); });
  const Entries owned = filtered(candidates, [&](const auto&, const AutotrackingStoredSuggestion& record) {
    if (record.reviewOwnershipKey()) return *record.reviewOwnershipKey() == key;
    return !branch && !(keyed && !record.dismissed()) && lineage && record.sourceLineageSessionId() == *lineage &&
           (!record.reviewInterpretation() || *record.reviewInterpretation() == reviewInterpretation_);
  });
  const Entries saved = filtered(owned, [&](const auto&, const AutotrackingStoredSuggestion& record) {
    return keyEquals(record, key) && !record.dismissed() &&
           (record.mappingSaved() || (record.runningOwner() && !record.isRunning()));
  });

  const DismissedPrefix prefix = dismissedPrefixOf(owned, decisions, piece);
  const Instant end = piece.isRunning ? asOf : piece.endAt;
  if (prefix.end && end <= *prefix.end) return std::nullopt;
  const Instant effectiveStart = prefix.end.value_or(start);
  const std::optional<std::string> remainderId =
      prefix.end ? std::optional(postDismissalSuggestionId(*prefix.session, start, *prefix.end, key)) : std::nullopt;

  const std::string pieceId = reviewSuggestionId(piece);
  const Entry* exact = firstOrNull(
      filtered(owned, [&](const std::string& id, const auto& record) { return id == pieceId && !record.dismissed(); }));

  const Entries running = filtered(owned, [&](const auto&, const AutotrackingStoredSuggestion& record) {
    return !record.dismissed() && record.isRunning() && record.sourceStartAt() == effectiveStart;
  });
  const auto isLegacyAlias = [&](const std::string& id, const AutotrackingStoredSuggestion& record) {
    return prefix.end && !record.accepted() &&
           id == postDismissalSuggestionId(record.sourceSessionId(), start, *prefix.end);
  };
  Entries runningOwners = filtered(running, [&](const auto& id, const auto& record) { return !isLegacyAlias(id, record); });
  if (runningOwners.empty() && !running.empty()) {
    const Entry* latest = running.front();
    for (const Entry* entry : running) {
      const Instant a = entry->second.sourceEndAt(), b = latest->second.sourceEndAt();
      if (a > b || (a == b && compareUtf16(entry->first, latest->first) > 0)) latest = entry;
    }
    runningOwners = {latest};
  }

  const Entries atStart = filtered(
      saved, [&](const auto&, const AutotrackingStoredSuggestion& record) { return record.sourceStartAt() == effectiveStart; });
  const std::set<std::string> ownedLineages = lineageSessionsOf(owned);
  const auto isUndoneRemainder = [&](const std::string& id, const AutotrackingStoredSuggestion& record) {
    if (record.sourceStartAt() <= start) return false;
    if (id == postDismissalSuggestionId(record.sourceSessionId(), start, record.sourceStartAt())) return true;
    return std::any_of(ownedLineages.begin(), ownedLineages.end(), [&](const std::string& session) {
      return id == postDismissalSuggestionId(session, start, record.sourceStartAt(), key);
    });
  };
  const Entries visible =
      prefix.end ? atStart : filtered(saved, [&](const auto& id, const auto& record) { return !isUndoneRemainder(id, record); });
  if (visible.size() >= 2 || (visible.empty() && !exact && runningOwners.size() >= 2)) return std::nullopt;

  const Entry* owner = firstOrNull(atStart);
  if (!owner) owner = exact;
  if (!owner && runningOwners.size() == 1 && !(piece.isRunning && !remainderId)) owner = runningOwners.front();

  if (!owner) {
    for (const Entry* entry : owned) {
      const AutotrackingStoredSuggestion& record = entry->second;
      if (!record.dismissed() && !record.isRunning() && !record.reviewOwnershipKey() &&
          autotrackingHasLegacyMapping(record)) {
        return std::nullopt;
      }
    }
  }

  AutotrackingReviewSuggestionProjection projection;
  projection.ownershipKey = key;
  if (branch && branch->kind == AutotrackingContributionOperationKind::split && !branch->resultWindows.empty() &&
      branch->resultWindows.front().startAt == start) {
    projection.splitSource = branch->splitSource;
  }
  projection.suggestion = piece;
  projection.id = owner ? owner->first : remainderId ? *remainderId : autotrackingReviewOwnerId(key);
  projection.lineageSessionId = owner ? owner->second.sourceLineageSessionId() : lineage.value_or(piece.sourceSessionId);
  projection.startAt = effectiveStart;
  return projection;
}

std::optional<Instant> autotrackingDismissedPrefixEnd(const AutotrackingStoredSuggestion& record, Instant cursor,
                                                      const AutotrackingSanitizedSuggestion& piece) {
  AutotrackingStoredDecisions alone;
  alone.put("", record);
  AutotrackingDecisionCoverage covered = dismissedSourceCoverage(alone);
  const bool anyEvent = std::any_of(covered.begin(), covered.end(),
                                    [](const auto& item) { return item.sourceEventStartId.has_value(); });
  if (!piece.capturedCoverage.empty() || !record.sourceCoverage().empty() || anyEvent) {
    covered = autotrackingIntersectSourceCoverage(
        covered, sourcePortionCoverage("", piece.sourceSessionId, piece.localProvenance, piece.capturedCoverage,
                                       piece.startAt, piece.endAt));
  }
  std::stable_sort(covered.begin(), covered.end(), [](const auto& a, const auto& b) { return a.startAt < b.startAt; });
  Instant reached = cursor;
  for (const AutotrackingSourceDecisionCoverage& item : covered) {
    if (item.startAt > reached) break;
    reached = std::max(reached, item.endAt);
  }
  if (reached > cursor) return reached;
  return std::nullopt;
}

bool autotrackingHasLegacyMapping(const AutotrackingStoredSuggestion& record) {
  if (record.mappingSaved()) return true;
  const AutotrackingPendingMapping& pending = record.pending();
  if (!pending.body.empty() || pending.project || pending.workspaceId || pending.isBillable ||
      pending.startNudge.count() != 0 || pending.endNudge.count() != 0) {
    return true;
  }
  const std::set<std::string> generated = autotrackingGeneratedSuggestionTitles(record.localProvenance());
  if (generated.empty()) return false;
  return generated.count(std::string(tracking::trimWhiteSpace(pending.title))) == 0;
}

}  // namespace qv::autotracking
