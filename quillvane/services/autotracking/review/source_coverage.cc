#include "quillvane/services/autotracking/review/source_coverage.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text/utf16_order.h"
#include "tracking_contracts/insertion_ordered_set.h"

namespace qv::autotracking {
namespace {

constexpr const char* kOverlayRuleset = "committed_time_overlay.v2";
constexpr int kMaxLineageLinks = 20;

using TextSet = tracking::InsertionOrderedSet<std::string>;

// The members a chain reads; a long session's provenance holds far more
// (every span's kind, the absorbed spans), which is never built.
constexpr std::array<std::string_view, 4> kChainMembers = {"ruleset", "sourceSessionId", "sourceSessionProvenance",
                                                           "sourceSpanIds"};

// Not valid JSON reads as nothing (discarded). Of an object, only the
// chain's members are kept.
Json decodeProvenance(const std::string& text) {
  const Json::parser_callback_t chainMembersOnly = [](int depth, Json::parse_event_t event, Json& parsed) {
    if (event != Json::parse_event_t::key || depth != 1) return true;
    const std::string& key = parsed.get_ref<const std::string&>();
    return std::find(kChainMembers.begin(), kChainMembers.end(), key) != kChainMembers.end();
  };
  return Json::parse(text, chainMembersOnly, false);
}

// The link as an object: a text holding one is decoded; anything else is
// not an object.
Json linkObject(const Json& link) {
  if (link.is_string()) return decodeProvenance(link.get<std::string>());
  return link;
}

bool memberTextEquals(const Json& object, const char* key, const std::string& expected) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

bool isOverlay(const Json& object) { return memberTextEquals(object, "ruleset", kOverlayRuleset); }

// What a draft's provenance says of its session's chain: both walks of one
// decoding of the text.
struct ProvenanceChain {
  std::vector<std::string> lineage;
  std::vector<std::string> spans;
};

ProvenanceChain decodeChain(const std::string& sessionId, const std::string& provenance) {
  ProvenanceChain chain{{sessionId}, {}};
  Json decoded = decodeProvenance(provenance);
  if (!decoded.is_object() || !memberTextEquals(decoded, "sourceSessionId", sessionId)) return chain;
  // The links as objects, up to the first that is not one.
  std::vector<Json> links;
  auto first = decoded.find("sourceSessionProvenance");
  Json link = first == decoded.end() ? Json(nullptr) : std::move(*first);
  while (links.size() < static_cast<std::size_t>(kMaxLineageLinks)) {
    Json object = linkObject(link);
    if (!object.is_object()) break;
    auto next = object.find("sourceSessionProvenance");
    link = next == object.end() ? Json(nullptr) : *next;
    links.push_back(std::move(object));
  }
  TextSet lineage{sessionId};
  for (const Json& object : links) {
    if (!isOverlay(object)) break;
    auto cutFrom = object.find("sourceSessionId");
    if (cutFrom == object.end() || !cutFrom->is_string()) break;
    std::string id = cutFrom->get<std::string>();
    if (id.empty() || !lineage.insert(id)) break;
  }
  chain.lineage = lineage.inInsertionOrder();
  for (const Json& object : links) {
    if (isOverlay(object)) continue;
    auto spans = object.find("sourceSpanIds");
    if (spans == object.end() || !spans->is_array()) break;
    // A long session lists tens of thousands: looked up, not searched.
    std::unordered_set<std::string_view> seen;
    for (const Json& span : *spans) {
      if (span.is_string() && seen.insert(span.get_ref<const std::string&>()).second) {
        chain.spans.push_back(span.get<std::string>());
      }
    }
    break;
  }
  return chain;
}

// A day load asks for the chains of the same few hundred provenance texts
// many times over; decoding them each time was most of the load's own cost.
// Bounded by bytes: a long session's provenance lists every span id, and
// every draft of the session carries it, so the bound holds a few of those.
const ProvenanceChain& provenanceChain(const std::string& sessionId, const std::string& provenance) {
  constexpr std::size_t kMaxRememberedBytes = std::size_t{32} << 20;
  thread_local std::unordered_map<std::string, ProvenanceChain> remembered;
  thread_local std::size_t rememberedBytes = 0;
  thread_local ProvenanceChain uncached;
  std::string key;
  key.reserve(sessionId.size() + 1 + provenance.size());
  key.append(sessionId).push_back('\0');
  key.append(provenance);
  auto found = remembered.find(key);
  if (found != remembered.end()) return found->second;
  ProvenanceChain chain = decodeChain(sessionId, provenance);
  // The chain's span ids are about as large as the text that lists them.
  const std::size_t bytes = 2 * key.size();
  if (bytes > kMaxRememberedBytes) {
    uncached = std::move(chain);
    return uncached;
  }
  if (rememberedBytes + bytes > kMaxRememberedBytes) {
    remembered.clear();
    rememberedBytes = 0;
  }
  rememberedBytes += bytes;
  return remembered.emplace(std::move(key), std::move(chain)).first->second;
}

// Span lists run to thousands of ids in a long session: membership is
// looked up, not searched.
std::vector<std::string> uniqueAppend(std::vector<std::string> into, const std::vector<std::string>& more) {
  if (more.empty()) return into;
  std::unordered_set<std::string_view> seen(into.begin(), into.end());
  std::vector<std::string> added;
  for (const std::string& text : more) {
    if (seen.insert(text).second) added.push_back(text);
  }
  into.insert(into.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  return into;
}

bool overlaps(Instant aStart, Instant aEnd, Instant bStart, Instant bEnd) {
  return std::max(aStart, bStart) < std::min(aEnd, bEnd);
}

bool isComposite(const AutotrackingStoredSuggestion& record) { return record.localProvenance() == kCompositeProvenance; }

void appendAll(AutotrackingDecisionCoverage& into, const AutotrackingDecisionCoverage& more) {
  into.insert(into.end(), more.begin(), more.end());
}

bool lineageHolds(const std::string& sessionId, const std::string& provenance, const std::string& wanted) {
  const std::vector<std::string>& lineage = provenanceChain(sessionId, provenance).lineage;
  return std::find(lineage.begin(), lineage.end(), wanted) != lineage.end();
}

}  // namespace

Instant autotrackingMappedStart(const AutotrackingStoredSuggestion& record) {
  return record.sourceStartAt() + record.pending().startNudge;
}

Instant autotrackingMappedEnd(const AutotrackingStoredSuggestion& record) {
  return record.sourceEndAt() + record.pending().endNudge;
}

CapturedCoverage mergeCapturedSourceCoverage(const CapturedCoverage& a, const CapturedCoverage& b) {
  CapturedCoverage all = a;
  all.insert(all.end(), b.begin(), b.end());
  std::stable_sort(all.begin(), all.end(), [](const ReviewSourceCoverage& x, const ReviewSourceCoverage& y) {
    int byId = compareUtf16(x.sourceEventStartId(), y.sourceEventStartId());
    return byId != 0 ? byId < 0 : x.startAt() < y.startAt();
  });
  CapturedCoverage merged;
  for (const ReviewSourceCoverage& item : all) {
    if (!merged.empty() && merged.back().sourceEventStartId() == item.sourceEventStartId() &&
        !(merged.back().endAt() < item.startAt())) {
      ReviewSourceCoverage joined(item.sourceEventStartId(), merged.back().startAt(),
                                  std::max(merged.back().endAt(), item.endAt()));
      merged.back() = joined;
    } else {
      merged.push_back(item);
    }
  }
  return merged;
}

CapturedCoverage autotrackingReservationSourceCoverage(const AutotrackingStoredSuggestion& record) {
  CapturedCoverage coverage = record.sourceCoverage();
  for (const auto& absorbed : record.absorbedProvenance()) {
    coverage.insert(coverage.end(), absorbed.sourceCoverage.begin(), absorbed.sourceCoverage.end());
  }
  return coverage;
}

std::vector<std::string> sourceSessionLineage(const std::string& sessionId, const std::string& provenance) {
  return provenanceChain(sessionId, provenance).lineage;
}

std::vector<std::string> sourceSpanIds(const std::string& sessionId, const std::string& provenance) {
  return provenanceChain(sessionId, provenance).spans;
}

AutotrackingDecisionCoverage sourcePortionCoverage(const std::string& sourceSuggestionId, const std::string& sessionId,
                                                   const std::string& provenance, const CapturedCoverage& captured,
                                                   Instant start, Instant end) {
  if (!(start < end)) return {};
  const ProvenanceChain& chain = provenanceChain(sessionId, provenance);
  const std::vector<std::string>& lineage = chain.lineage;
  const std::vector<std::string>& spans = chain.spans;
  if (!captured.empty()) {
    return autotrackingCapturedDecisionCoverage(sourceSuggestionId, sessionId, captured, start, end, lineage, spans);
  }
  AutotrackingDecisionCoverage coverage;
  for (const std::string& session : lineage) {
    coverage.push_back({sourceSuggestionId, session, start, end, spans, std::nullopt});
  }
  return coverage;
}

AutotrackingDecisionCoverage autotrackingCapturedDecisionCoverage(const std::string& sourceSuggestionId,
                                                                  const std::string& sessionId,
                                                                  const CapturedCoverage& captured, Instant start,
                                                                  Instant end,
                                                                  const std::vector<std::string>& lineage,
                                                                  const std::vector<std::string>& /*spans*/) {
  // An item that names its source event is matched by that event alone, so
  // the session's span ids are not copied into it: one copy per captured
  // item made a long session's decision grow with the square of its spans.
  std::vector<std::string> sessions = uniqueAppend({sessionId}, lineage);
  AutotrackingDecisionCoverage coverage;
  for (const ReviewSourceCoverage& item : clipAutotrackingCapturedCoverage(captured, start, end)) {
    for (const std::string& session : sessions) {
      coverage.push_back({sourceSuggestionId, session, item.startAt(), item.endAt(), {}, item.sourceEventStartId()});
    }
  }
  return coverage;
}

AutotrackingSourceDecisionCoverage coverageWithSourceSpans(const AutotrackingSourceDecisionCoverage& item,
                                                           const AutotrackingStoredSuggestion& record) {
  if (item.sourceEventStartId || !item.sourceSpanIds.empty()) return item;
  std::vector<std::string> spans;
  if (lineageHolds(record.sourceSessionId(), record.localProvenance(), item.sourceSessionId)) {
    spans = uniqueAppend(spans, sourceSpanIds(record.sourceSessionId(), record.localProvenance()));
  }
  for (const auto& absorbed : record.absorbedProvenance()) {
    if (lineageHolds(absorbed.sourceSessionId, absorbed.localProvenance, item.sourceSessionId)) {
      spans = uniqueAppend(spans, sourceSpanIds(absorbed.sourceSessionId, absorbed.localProvenance));
    }
  }
  AutotrackingSourceDecisionCoverage filled = item;
  filled.sourceSpanIds = std::move(spans);
  filled.sourceEventStartId.reset();
  return filled;
}

bool autotrackingCoverageMatches(const AutotrackingSourceDecisionCoverage& a,
                                 const AutotrackingSourceDecisionCoverage& b) {
  if (a.sourceEventStartId && b.sourceEventStartId) return *a.sourceEventStartId == *b.sourceEventStartId;
  if (a.sourceSessionId == b.sourceSessionId) return true;
  if (a.sourceSpanIds.empty() || b.sourceSpanIds.empty()) return false;
  const auto& shorter = a.sourceSpanIds.size() < b.sourceSpanIds.size() ? a.sourceSpanIds : b.sourceSpanIds;
  const auto& longer = &shorter == &a.sourceSpanIds ? b.sourceSpanIds : a.sourceSpanIds;
  if (shorter.size() < 8) {
    return std::any_of(shorter.begin(), shorter.end(), [&longer](const std::string& span) {
      return std::find(longer.begin(), longer.end(), span) != longer.end();
    });
  }
  const std::unordered_set<std::string_view> held(longer.begin(), longer.end());
  return std::any_of(shorter.begin(), shorter.end(), [&held](const std::string& span) { return held.count(span) != 0; });
}

bool sameCapturedFragmentSource(const AutotrackingStoredSuggestion& record, const AutotrackingCoverageSource& piece) {
  AutotrackingDecisionCoverage stored =
      sourcePortionCoverage("stored", record.sourceSessionId(), record.localProvenance(), record.sourceCoverage(),
                            record.sourceStartAt(), record.sourceEndAt());
  AutotrackingDecisionCoverage source = sourcePortionCoverage("source", piece.sessionId, piece.localProvenance,
                                                              piece.capturedCoverage, piece.startAt, piece.endAt);
  return std::any_of(stored.begin(), stored.end(), [&source](const AutotrackingSourceDecisionCoverage& a) {
    return std::any_of(source.begin(), source.end(),
                       [&a](const AutotrackingSourceDecisionCoverage& b) { return autotrackingCoverageMatches(a, b); });
  });
}

AutotrackingDecisionCoverage autotrackingIntersectSourceCoverage(const AutotrackingDecisionCoverage& decisions,
                                                                 const AutotrackingDecisionCoverage& targets,
                                                                 const std::optional<std::string>& sourceSuggestionId) {
  // A long session's acceptance meets thousands of items on each side: the
  // nested walk below then took most of the acceptance's time.
  constexpr std::size_t kNestedWalkLimit = 4096;
  if (decisions.size() * targets.size() > kNestedWalkLimit) {
    return AutotrackingCoverageIndex(decisions).intersect(targets, sourceSuggestionId);
  }
  AutotrackingDecisionCoverage result;
  for (const auto& target : targets) {
    for (const auto& decision : decisions) {
      if (!autotrackingCoverageMatches(decision, target) ||
          !overlaps(decision.startAt, decision.endAt, target.startAt, target.endAt)) {
        continue;
      }
      result.push_back({sourceSuggestionId.value_or(decision.sourceSuggestionId), target.sourceSessionId,
                        std::max(decision.startAt, target.startAt), std::min(decision.endAt, target.endAt),
                        target.sourceSpanIds, target.sourceEventStartId});
    }
  }
  return result;
}

AutotrackingCoverageIndex::AutotrackingCoverageIndex(AutotrackingDecisionCoverage items) : items_(std::move(items)) {
  byStart_.resize(items_.size());
  for (std::size_t i = 0; i < items_.size(); ++i) byStart_[i] = i;
  std::stable_sort(byStart_.begin(), byStart_.end(),
                   [this](std::size_t a, std::size_t b) { return items_[a].startAt < items_[b].startAt; });
  reachUpTo_.reserve(byStart_.size());
  for (std::size_t position : byStart_) {
    const Instant end = items_[position].endAt;
    reachUpTo_.push_back(reachUpTo_.empty() ? end : std::max(reachUpTo_.back(), end));
  }
}

bool AutotrackingCoverageIndex::overlapsAny(Instant start, Instant end) const {
  const auto upper = std::lower_bound(byStart_.begin(), byStart_.end(), end,
                                      [this](std::size_t position, Instant at) { return items_[position].startAt < at; });
  const std::size_t before = static_cast<std::size_t>(upper - byStart_.begin());
  return before > 0 && reachUpTo_[before - 1] > start;
}

AutotrackingDecisionCoverage AutotrackingCoverageIndex::intersect(
    const AutotrackingDecisionCoverage& targets, const std::optional<std::string>& sourceSuggestionId) const {
  AutotrackingDecisionCoverage result;
  std::vector<std::size_t> hits;
  for (const auto& target : targets) {
    // Only items starting before the target's end can overlap it; of those,
    // walk back while some earlier item still reaches past its start.
    const auto upper = std::lower_bound(byStart_.begin(), byStart_.end(), target.endAt,
                                        [this](std::size_t position, Instant at) { return items_[position].startAt < at; });
    hits.clear();
    for (std::size_t i = static_cast<std::size_t>(upper - byStart_.begin()); i > 0 && reachUpTo_[i - 1] > target.startAt;
         --i) {
      const auto& decision = items_[byStart_[i - 1]];
      if (overlaps(decision.startAt, decision.endAt, target.startAt, target.endAt) &&
          autotrackingCoverageMatches(decision, target)) {
        hits.push_back(byStart_[i - 1]);
      }
    }
    // The plain intersection's order: decisions as given, per target.
    std::sort(hits.begin(), hits.end());
    for (std::size_t position : hits) {
      const auto& decision = items_[position];
      result.push_back({sourceSuggestionId.value_or(decision.sourceSuggestionId), target.sourceSessionId,
                        std::max(decision.startAt, target.startAt), std::min(decision.endAt, target.endAt),
                        target.sourceSpanIds, target.sourceEventStartId});
    }
  }
  return result;
}

AutotrackingDecisionCoverage mergeSourceDecisionCoverage(const AutotrackingDecisionCoverage& items) {
  AutotrackingDecisionCoverage sorted = items;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (int bySession = compareUtf16(a.sourceSessionId, b.sourceSessionId); bySession != 0) return bySession < 0;
    int byEvent = compareUtf16(a.sourceEventStartId.value_or(""), b.sourceEventStartId.value_or(""));
    if (byEvent != 0) return byEvent < 0;
    return a.startAt < b.startAt;
  });
  AutotrackingDecisionCoverage merged;
  for (const auto& item : sorted) {
    if (!merged.empty()) {
      AutotrackingSourceDecisionCoverage& last = merged.back();
      if (last.sourceSessionId == item.sourceSessionId && last.sourceEventStartId == item.sourceEventStartId &&
          !(last.endAt < item.startAt)) {
        last.sourceSuggestionId = item.sourceSuggestionId;
        last.startAt = std::min(last.startAt, item.startAt);
        last.endAt = std::max(last.endAt, item.endAt);
        last.sourceSpanIds = uniqueAppend(last.sourceSpanIds, item.sourceSpanIds);
        continue;
      }
    }
    merged.push_back(item);
  }
  return merged;
}

AutotrackingDecisionCoverage sourceCoverageForAcceptance(const std::string& suggestionId,
                                                         const AutotrackingStoredSuggestion& record) {
  Instant mappedStart = autotrackingMappedStart(record);
  Instant mappedEnd = autotrackingMappedEnd(record);
  AutotrackingDecisionCoverage coverage;
  if (!isComposite(record) || record.absorbedProvenance().empty()) {
    coverage = sourcePortionCoverage(suggestionId, record.sourceSessionId(), record.localProvenance(),
                                     record.sourceCoverage(), mappedStart, mappedEnd);
  }
  for (const auto& absorbed : record.absorbedProvenance()) {
    Instant start = std::max(absorbed.coveredStartAt.value_or(absorbed.sourceStartAt), mappedStart);
    Instant end = std::min(absorbed.coveredEndAt.value_or(absorbed.sourceEndAt), mappedEnd);
    if (start < end) {
      appendAll(coverage, sourcePortionCoverage(absorbed.suggestionId, absorbed.sourceSessionId,
                                                absorbed.localProvenance, absorbed.sourceCoverage, start, end));
    }
  }
  std::stable_sort(coverage.begin(), coverage.end(), [](const auto& a, const auto& b) {
    if (int bySession = compareUtf16(a.sourceSessionId, b.sourceSessionId); bySession != 0) return bySession < 0;
    if (a.startAt != b.startAt) return a.startAt < b.startAt;
    return a.endAt < b.endAt;
  });
  return coverage;
}

AutotrackingDecisionCoverage acceptedSourceCoverage(const AutotrackingStoredDecisions& records) {
  AutotrackingDecisionCoverage coverage;
  for (const auto& [id, record] : records) {
    if (!record.accepted()) continue;
    if (record.sourceDecisionCoverage().empty()) {
      appendAll(coverage, sourceCoverageForAcceptance(id, record));
      continue;
    }
    for (const auto& item : record.sourceDecisionCoverage()) coverage.push_back(coverageWithSourceSpans(item, record));
  }
  return coverage;
}

std::vector<std::string> epochAbsorbedSourceIds(const AutotrackingStoredDecisions& records) {
  TextSet ids;
  for (const auto& [id, record] : records) {
    if (!record.epochId() || isComposite(record)) continue;
    for (const auto& absorbed : record.absorbedProvenance()) {
      const AutotrackingStoredSuggestion* own = records.find(absorbed.suggestionId);
      if (own != nullptr && !own->sourceDecisionCoverage().empty()) ids.insert(absorbed.suggestionId);
    }
  }
  return ids.inInsertionOrder();
}

AutotrackingDecisionCoverage dismissedSourceCoverage(const AutotrackingStoredDecisions& records) {
  std::vector<std::string> absorbedIds = epochAbsorbedSourceIds(records);
  std::set<std::string> absorbed(absorbedIds.begin(), absorbedIds.end());
  AutotrackingDecisionCoverage coverage;
  for (const auto& [id, record] : records) {
    if (!record.dismissed() || record.accepted() || absorbed.count(id) != 0) continue;
    if (!record.sourceDecisionCoverage().empty()) {
      for (const auto& item : record.sourceDecisionCoverage()) {
        coverage.push_back(coverageWithSourceSpans(item, record));
      }
      continue;
    }
    appendAll(coverage, sourcePortionCoverage(id, record.sourceSessionId(), record.localProvenance(),
                                              record.sourceCoverage(),
                                              record.fragmentStartAt().value_or(record.sourceStartAt()),
                                              record.fragmentEndAt().value_or(record.sourceEndAt())));
  }
  return coverage;
}

namespace {

AutotrackingDecisionCoverage reservedByRecord(const AutotrackingStoredSuggestion& record, const std::string& recordId) {
  if (!record.sourceDecisionCoverage().empty()) return record.sourceDecisionCoverage();
  Instant start = autotrackingMappedStart(record);
  Instant end = autotrackingMappedEnd(record);
  if (!record.sourceCoverage().empty()) {
    return autotrackingCapturedDecisionCoverage(recordId, record.sourceSessionId(), record.sourceCoverage(), start,
                                                end);
  }
  return {{recordId, record.sourceSessionId(), start, end, {}, std::nullopt}};
}

// A running record's source events still open at its end, continued by
// the piece after the record's nudged start.
bool continuesOpenEvent(const CapturedCoverage& pieceCaptured, const AutotrackingStoredSuggestion& record) {
  if (!record.isRunning()) return false;
  std::set<std::string> openEvents;
  for (const ReviewSourceCoverage& item : record.sourceCoverage()) {
    if (item.endAt() == record.sourceEndAt()) openEvents.insert(item.sourceEventStartId());
  }
  Instant start = autotrackingMappedStart(record);
  return std::any_of(pieceCaptured.begin(), pieceCaptured.end(), [&](const ReviewSourceCoverage& item) {
    return openEvents.count(item.sourceEventStartId()) != 0 && item.endAt() > start;
  });
}

}  // namespace

AutotrackingDecisionCoverage autotrackingReservedCoverage(const CapturedCoverage& pieceCaptured,
                                                          const AutotrackingStoredSuggestion& record,
                                                          const std::string& recordId,
                                                          const AutotrackingDecisionCoverage& pieceCoverage) {
  if (!record.epochId() || pieceCoverage.empty()) return {};
  AutotrackingDecisionCoverage result =
      autotrackingIntersectSourceCoverage(reservedByRecord(record, recordId), pieceCoverage, recordId);
  if (!continuesOpenEvent(pieceCaptured, record)) return result;
  Instant start = autotrackingMappedStart(record);
  for (const auto& item : pieceCoverage) {
    Instant from = std::max(item.startAt, start);
    if (!(from < item.endAt)) continue;
    result.push_back({recordId, item.sourceSessionId, from, item.endAt, item.sourceSpanIds, item.sourceEventStartId});
  }
  return result;
}

}  // namespace qv::autotracking
