#include "quillvane/services/autotracking/review/acceptance.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>

#include "base/ids/uuid.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/composite_epoch.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "tracking_contracts/enum_names.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kAlreadyPrepared = "Acceptance was already prepared. Refresh and try again.";
constexpr const char* kStale = "The suggestion is stale. Refresh and try again.";

bool isPending(const AutotrackingStoredSuggestion& decision) {
  return !decision.epochId() && !decision.accepted() && !decision.dismissed();
}

bool utf16Before(const std::string& a, const std::string& b) { return compareUtf16(a, b) < 0; }

}  // namespace

std::string autotrackingAcceptedEpochId(const std::string& profileId, const std::string& suggestionId) {
  return uuidV5(Uuid::namespaceUrl().toString(), "quillvane:autotracking-acceptance:" + profileId + ":" + suggestionId);
}

bool autotrackingSamePendingMapping(const AutotrackingPendingMapping& a, const AutotrackingPendingMapping& b) {
  return a.title == b.title && a.body == b.body && a.project == b.project && a.workspaceId == b.workspaceId &&
         a.isBillable == b.isBillable && a.startNudge.count() == b.startNudge.count() &&
         a.endNudge.count() == b.endNudge.count();
}

AutotrackingStoredSuggestion autotrackingUnboundDecision(const AutotrackingStoredSuggestion& decision) {
  if (!decision.epochId() && !decision.accepted()) return decision;
  Json json = decision.toJson();
  json["epochId"] = nullptr;
  json["accepted"] = false;
  json["sourceDecisionCoverage"] = Json::array();
  return AutotrackingStoredSuggestion::fromJson(json);
}

Json autotrackingRelationshipsJson(const std::vector<AutotrackingReviewRelationship>& relationships) {
  Json list = Json::array();
  for (const auto& relationship : relationships) {
    list.push_back({{"source", relationship.sourceSuggestionId},
                    {"related", relationship.relatedSuggestionId},
                    {"kind", std::string(tracking::enumName(relationship.kind))}});
  }
  return list;
}

std::vector<AutotrackingReviewRelationship> autotrackingRelationshipsFromJson(const Json& list) {
  std::vector<AutotrackingReviewRelationship> relationships;
  if (!list.is_array()) return relationships;
  for (const Json& item : list) {
    relationships.push_back({item.at("source").get<std::string>(), item.at("related").get<std::string>(),
                             tracking::parseEnumName<AutotrackingReviewRelationshipKind>(
                                 item.at("kind").get<std::string>())});
  }
  return relationships;
}

// One acceptance: the steps of the protocol over the service's state. Lives
// for one call on the serial chain.
class AutotrackingAcceptanceOperations {
 public:
  AutotrackingAcceptanceOperations(AutotrackingReviewService& service, std::string suggestionId,
                                   std::vector<std::string> absorbedIds,
                                   std::function<void(const AutotrackingCompositeEpochReceipt&)> onUndoReceipt,
                                   std::optional<AutotrackingPendingMapping> pending)
      : s_(service),
        suggestionId_(std::move(suggestionId)),
        absorbedRequested_(std::move(absorbedIds)),
        onUndoReceipt_(std::move(onUndoReceipt)),
        given_(std::move(pending)),
        checked_(&durations_, [&service] { service.checkActive(); }),
        unchecked_(&durations_, {}) {}

  Task<AutotrackingAcceptanceOutcome> run() {
    const SteadyClock::time_point started = SteadyClock::now();
    counters_.set("absorbed_suggestions", static_cast<std::int64_t>(absorbedRequested_.size()));
    std::exception_ptr failure;
    std::optional<AutotrackingAcceptanceOutcome> outcome;
    try {
      outcome = co_await accept();
    } catch (...) {
      failure = std::current_exception();
    }
    s_.lastOperationTiming_ = AutotrackingReviewOperationTiming{
        "accept", std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - started), durations_,
        counters_.values()};
    if (failure) std::rethrow_exception(failure);
    co_return *outcome;
  }

  // Refuses time that a committed Epoch other than the decision's own, or
  // another decision's reservation, already holds.
  static Task<void> validateAcceptanceCoverage(AutotrackingReviewService& s, const std::string& suggestionId,
                                               const std::string& epochId,
                                               const AutotrackingStoredSuggestion& decision) {
    const AutotrackingReviewState published = s.state_.value();
    const AutotrackingDayWindow window = *published.window;
    const Instant asOf = *published.asOf;
    const Instant start = autotrackingMappedStart(decision);
    const Instant end = autotrackingMappedEnd(decision);
    const AutotrackingCommittedSpans committed =
        co_await s.gateway_->readCommittedTime(asOf, window.start(), window.end());
    co_await s.synchronizeAcceptedRunningState(committed);
    const AutotrackingStoredSuggestionMap windowDecisions = s.store_->readDecisionsInWindow(window.start(), window.end());
    s.checkActive();
    constexpr const char* kAccepted = "This source time is already accepted. Refresh and try again.";
    for (const AutotrackingCommittedSpan& span : committed) {
      if (span.epochId == epochId) continue;
      if (span.start < end && span.end.value_or(asOf) > start) throw tracking::StateError(kAccepted);
    }
    const CapturedCoverage captured = autotrackingReservationSourceCoverage(decision);
    const AutotrackingDecisionCoverage claimed = sourceCoverageForAcceptance(suggestionId, decision);
    for (const auto& [otherId, other] : windowDecisions) {
      if (otherId == suggestionId) continue;
      if (!autotrackingReservedCoverage(captured, other, otherId, claimed).empty()) {
        throw tracking::StateError(kAccepted);
      }
    }
  }

 private:
  Task<AutotrackingAcceptanceOutcome> accept() {
    std::function<Task<void>()> read = [this]() -> Task<void> {
      readDecisions();
      co_return;
    };
    co_await checked_.run("read_review_state", read);
    const AutotrackingStoredSuggestion* found = decisions_.find(suggestionId_);
    if (!found) throw tracking::StateError("Pending suggestion not found.");
    if (found->dismissed()) throw tracking::StateError("Dismissed suggestions must be restored first.");
    AutotrackingStoredSuggestion decision = *found;
    const bool prepared = decision.epochId().has_value();
    epochId_ = decision.epochId().value_or(autotrackingAcceptedEpochId(s_.profileId_, suggestionId_));
    if (decision.accepted()) co_return AutotrackingAcceptanceOutcome{suggestionId_, epochId_};
    buildUndo(decision);
    bool epochExists = false;
    if (prepared) epochExists = co_await s_.gateway_->containsEpoch(epochId_);

    std::function<Task<void>()> validate = [this, &decision, prepared]() -> Task<void> {
      decision = validateAndMap(decision, prepared);
      co_return;
    };
    co_await unchecked_.run("validate_and_prepare_mapping", validate);

    if (!prepared) {
      decision = decision.copyWith(
          {.absorbedProvenance = autotrackingCurrentAbsorbedProof(decision, s_.currentSourceSuggestions_)});
      if (decision.isRunning()) requireRunningCoverage(decision);
      co_await validateAcceptanceCoverage(s_, suggestionId_, epochId_, decision);
    } else {
      std::function<Task<void>()> recover = [this, &decision]() -> Task<void> {
        decision = co_await recoverPrepared();
      };
      co_await checked_.run("recover_prepared_acceptance", recover);
    }

    decision = decision.copyWith({
        .mappingSaved = given_ ? std::optional<bool>(true) : std::nullopt,
        .sourceDecisionCoverage = sourceCoverageForAcceptance(suggestionId_, decision),
    });
    if (!prepared) {
      const AutotrackingResolvedBilling billing = co_await s_.gateway_->resolveCreationBilling(
          autotrackingEpochDraft(epochId_, decision), s_.guardContext());
      Json undo = Json::object();
      undo["decisions"] = Json::object();
      for (const auto& [id, before] : undoDecisions_) undo["decisions"][id] = before.toJson();
      undo["relationships"] = autotrackingRelationshipsJson(undoRelationships_);
      decision = decision.copyWith({.acceptanceUndo = std::move(undo), .resolvedBilling = billing});
      std::function<Task<void>()> persist = [this, &decision]() -> Task<void> {
        decision = persistEpochIdentity(decision);
        co_return;
      };
      co_await checked_.run("persist_epoch_identity", persist);
    }

    std::function<Task<void>()> ensure = [this, &decision, epochExists]() -> Task<void> {
      co_await ensureEpoch(decision, epochExists);
    };
    co_await checked_.run("ensure_epoch", ensure);
    std::optional<AutotrackingStoredSuggestion> accepted;
    std::function<Task<void>()> finalize = [this, &accepted]() -> Task<void> {
      accepted = s_.store_->finalizeAcceptance(epochId_, suggestionId_);
      co_return;
    };
    co_await checked_.run("finalize_review_state", finalize);

    for (const auto& [id, written] : decisions_) s_.currentDecisions_.insert_or_assign(id, written);
    s_.currentDecisions_.insert_or_assign(suggestionId_, *accepted);
    publishWithout();
    deliverReceipt(*accepted);
    co_return AutotrackingAcceptanceOutcome{suggestionId_, epochId_};
  }

  void readDecisions() {
    ids_.push_back(suggestionId_);
    for (const std::string& id : absorbedRequested_) {
      if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
    }
    decisions_ = autotrackingReadCurrentDecisions(s_.currentDecisions_, *s_.store_, {ids_.begin(), ids_.end()});
    const AutotrackingStoredSuggestion* own = decisions_.find(suggestionId_);
    if (own && own->acceptanceUndo() && own->acceptanceUndo()->contains("decisions") &&
        own->acceptanceUndo()->at("decisions").is_object()) {
      AutotrackingIdSet more;
      for (const auto& item : own->acceptanceUndo()->at("decisions").items()) {
        if (std::find(ids_.begin(), ids_.end(), item.key()) == ids_.end()) more.insert(item.key());
      }
      if (!more.empty()) {
        for (const auto& [id, extra] : autotrackingReadCurrentDecisions(s_.currentDecisions_, *s_.store_, more)) {
          ids_.push_back(id);
          decisions_.put(id, extra);
        }
      }
    }
    baseline_ = decisions_;
    AutotrackingStoredSuggestionMap refreshed;
    for (const auto& [id, decision] : decisions_) {
      auto held = s_.currentDecisions_.find(id);
      if (!isPending(decision) || held == s_.currentDecisions_.end()) {
        refreshed.put(id, decision);
        continue;
      }
      const AutotrackingStoredSuggestion& current = held->second;
      refreshed.put(id, decision.copyWith({.boundaries = current.boundaries(),
                                           .confidence = current.confidence(),
                                           .constituents = current.constituents(),
                                           .isRunning = current.isRunning(),
                                           .localProvenance = current.localProvenance(),
                                           .sourceCoverage = current.sourceCoverage(),
                                           .sourceEndAt = current.sourceEndAt(),
                                           .sourceSessionId = current.sourceSessionId()}));
    }
    decisions_ = std::move(refreshed);
    counters_.set("review_records", static_cast<std::int64_t>(decisions_.size()));
  }

  void buildUndo(const AutotrackingStoredSuggestion& decision) {
    const std::optional<Json>& undo = decision.acceptanceUndo();
    if (undo && undo->contains("decisions") && undo->at("decisions").is_object()) {
      for (const auto& item : undo->at("decisions").items()) {
        undoDecisions_.put(item.key(), AutotrackingStoredSuggestion::fromJson(item.value()));
      }
    } else {
      for (const auto& [id, before] : baseline_) undoDecisions_.put(id, autotrackingUnboundDecision(before));
    }
    if (undo && undo->contains("relationships")) {
      undoRelationships_ = autotrackingRelationshipsFromJson(undo->at("relationships"));
    } else {
      undoRelationships_ = s_.store_->readRelationships({ids_.begin(), ids_.end()});
    }
  }

  bool isCurrent(const std::string& id) const {
    const AutotrackingReviewState& published = s_.state_.value();
    return autotrackingIsCurrentSuggestion(s_.loadedInterpretation_, s_.source_->reviewInterpretation(),
                                           published.status, published.suggestions, id);
  }

  AutotrackingStoredSuggestion validateAndMap(AutotrackingStoredSuggestion decision, bool prepared) {
    if (!isCurrent(suggestionId_)) throw tracking::StateError(kStale);
    if (prepared && given_ && !autotrackingSamePendingMapping(*given_, decision.pending())) {
      throw tracking::StateError(kAlreadyPrepared);
    }
    const AutotrackingPendingMapping mapping = prepared || !given_ ? decision.pending() : *given_;
    autotrackingValidateMapping(decision, mapping, s_.state_.value().window);
    std::vector<std::string> absorbed(absorbedRequested_.begin(), absorbedRequested_.end());
    std::sort(absorbed.begin(), absorbed.end(), utf16Before);
    absorbed.erase(std::unique(absorbed.begin(), absorbed.end()), absorbed.end());
    std::erase(absorbed, suggestionId_);
    if (absorbed.empty()) {
      if (given_ && !prepared) decision = decision.copyWith({.pending = *given_});
      return decision;
    }
    return absorb(decision, mapping, absorbed, prepared);
  }

  AutotrackingStoredSuggestion absorb(const AutotrackingStoredSuggestion& decision,
                                      const AutotrackingPendingMapping& mapping, std::vector<std::string> absorbed,
                                      bool prepared) {
    std::set<std::string> alreadyAbsorbed;
    for (const auto& entry : decision.absorbedProvenance()) alreadyAbsorbed.insert(entry.suggestionId);
    for (const std::string& id : absorbed) {
      if (prepared && !alreadyAbsorbed.contains(id)) throw tracking::StateError(kAlreadyPrepared);
      const AutotrackingStoredSuggestion* other = decisions_.find(id);
      const bool keptDismissed = other && other->dismissed() && alreadyAbsorbed.contains(id);
      if (!other || other->accepted() || (other->dismissed() && !keptDismissed)) {
        throw tracking::StateError("Every subsumed suggestion must still be pending.");
      }
      if (!alreadyAbsorbed.contains(id) && !isCurrent(id)) {
        throw tracking::StateError("Every subsumed suggestion must still be current.");
      }
    }
    std::stable_sort(absorbed.begin(), absorbed.end(), [this](const std::string& a, const std::string& b) {
      const AutotrackingStoredSuggestion& x = *decisions_.find(a);
      const AutotrackingStoredSuggestion& y = *decisions_.find(b);
      if (autotrackingMappedStart(x) != autotrackingMappedStart(y)) {
        return autotrackingMappedStart(x) < autotrackingMappedStart(y);
      }
      if (autotrackingMappedEnd(x) != autotrackingMappedEnd(y)) return autotrackingMappedEnd(x) < autotrackingMappedEnd(y);
      return utf16Before(a, b);
    });
    InsertionOrderedMap<AutotrackingAbsorbedSuggestionProvenance> provenance;
    for (const auto& entry : decision.absorbedProvenance()) provenance.put(entry.suggestionId, entry);
    for (const std::string& id : absorbed) {
      const AutotrackingStoredSuggestion& other = *decisions_.find(id);
      provenance.put(id, autotrackingAbsorbedEntry(id, other, autotrackingMappedStart(other), autotrackingMappedEnd(other)));
      for (const auto& nested : other.absorbedProvenance()) provenance.put(nested.suggestionId, nested);
    }
    std::vector<AutotrackingAbsorbedSuggestionProvenance> entries;
    for (const auto& [id, entry] : provenance) entries.push_back(entry);
    const AutotrackingStoredSuggestion mapped = decision.copyWith({.absorbedProvenance = entries, .pending = mapping});
    for (const std::string& id : absorbed) {
      absorbedDecisions_.put(id, autotrackingAbsorbedDecision(*decisions_.find(id), id, autotrackingMappedStart(mapped),
                                                              autotrackingMappedEnd(mapped)));
      decisions_.put(id, *absorbedDecisions_.find(id));
    }
    return mapped;
  }

  static void requireRunningCoverage(const AutotrackingStoredSuggestion& decision) {
    for (const auto& item : decision.sourceCoverage()) {
      if (item.endAt() == decision.sourceEndAt()) return;
    }
    throw tracking::StateError("Running source coverage is incomplete. Refresh before accepting.");
  }

  Task<AutotrackingStoredSuggestion> recoverPrepared() {
    const AutotrackingReviewState published = s_.state_.value();
    std::optional<AutotrackingRecoveryWindow> window;
    if (published.window) window = AutotrackingRecoveryWindow{published.window->start(), published.window->end(), true};
    co_await s_.resumePreparedAcceptances(published.asOf, window, suggestionId_, true);
    AutotrackingStoredSuggestionMap stored = s_.store_->readDecisions({suggestionId_});
    s_.checkActive();
    const AutotrackingStoredSuggestion* read = stored.find(suggestionId_);
    if (!read || !read->accepted()) throw tracking::StateError("Prepared acceptance could not be recovered.");
    co_return *read;
  }

  AutotrackingStoredSuggestion persistEpochIdentity(const AutotrackingStoredSuggestion& decision) {
    return autotrackingGuardedReviewWrite(*s_.store_, s_.guardContext(), [&](AutotrackingReviewWriteTransaction& tx) {
      tx.putDecision(suggestionId_, decision);
      std::vector<AutotrackingReviewRelationship> relationships;
      for (const auto& [id, absorbed] : absorbedDecisions_) {
        tx.putDecision(id, absorbed);
        relationships.push_back({suggestionId_, id, AutotrackingReviewRelationshipKind::absorbed});
      }
      const AutotrackingReviewSpan span =
          autotrackingReviewSpan(suggestionId_, decision, decision.confidence().value_or(0));
      AutotrackingAcceptancePreparation preparation{
          suggestionId_, epochId_, decision,
          autotrackingWithoutDetachedEvidence(span.constituents, decision.detachedEvidenceIds()), relationships};
      return tx.prepareAcceptance(preparation).decision;
    });
  }

  Task<void> ensureEpoch(const AutotrackingStoredSuggestion& decision, bool knownToExist) {
    bool exists = knownToExist;
    if (!exists) exists = co_await s_.gateway_->containsEpoch(epochId_);
    s_.checkActive();
    if (exists) co_return;
    std::exception_ptr failure;
    try {
      co_await s_.gateway_->createEpoch(autotrackingEpochDraft(epochId_, decision), s_.guardContext());
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    s_.checkActive();
    // Another road may have written the same Epoch meanwhile.
    const bool createdElsewhere = co_await s_.gateway_->containsEpoch(epochId_);
    if (!createdElsewhere) std::rethrow_exception(failure);
  }

  void publishWithout() {
    const AutotrackingReviewState& published = s_.state_.value();
    AutotrackingReviewState next;
    next.status = published.status;
    next.window = published.window;
    next.asOf = published.asOf;
    next.freshness = published.freshness;
    next.message = published.message;
    for (const AutotrackingReviewSpan& span : published.suggestions) {
      if (span.id == suggestionId_ || absorbedDecisions_.contains(span.id)) continue;
      next.suggestions.push_back(span);
    }
    s_.state_.setValue(std::move(next));
  }

  void deliverReceipt(const AutotrackingStoredSuggestion& accepted) {
    const AutotrackingReviewState& published = s_.state_.value();
    const AutotrackingIdSet ids(ids_.begin(), ids_.end());
    AutotrackingCompositeEpochReceipt::Fields fields{.draft = autotrackingEpochDraft(epochId_, accepted),
                                                     .window = *published.window};
    fields.recordsBefore = undoDecisions_;
    fields.recordsAfter = s_.store_->readDecisions(ids);
    fields.relationshipsBefore = undoRelationships_;
    fields.relationshipsAfter = s_.store_->readRelationships(ids);
    fields.reviewRecordsWritten = true;
    fields.asOf = *published.asOf;
    fields.isAcceptanceUndo = true;
    for (const auto& operation :
         s_.store_->readContributionOperationsInWindow(published.window->start(), published.window->end())) {
      fields.knownContributionOperations.push_back(operation.operationId);
    }
    onUndoReceipt_(AutotrackingCompositeEpochReceipt(std::move(fields)));
  }

  AutotrackingReviewService& s_;
  std::string suggestionId_;
  std::vector<std::string> absorbedRequested_;
  std::function<void(const AutotrackingCompositeEpochReceipt&)> onUndoReceipt_;
  std::optional<AutotrackingPendingMapping> given_;
  AutotrackingPhaseDurations durations_;
  AutotrackingReviewCounters counters_;
  AutotrackingReviewPhases checked_;
  AutotrackingReviewPhases unchecked_;
  std::vector<std::string> ids_;
  std::string epochId_;
  AutotrackingStoredSuggestionMap decisions_;
  AutotrackingStoredSuggestionMap baseline_;
  AutotrackingStoredSuggestionMap absorbedDecisions_;
  AutotrackingStoredSuggestionMap undoDecisions_;
  std::vector<AutotrackingReviewRelationship> undoRelationships_;
};

Task<AutotrackingAcceptanceOutcome> AutotrackingReviewService::acceptWithUndo(
    std::string suggestionId, std::vector<std::string> absorbedSuggestionIds,
    std::function<void(const AutotrackingCompositeEpochReceipt&)> onUndoReceipt,
    std::optional<AutotrackingPendingMapping> pending) {
  if (!onUndoReceipt) throw tracking::ArgumentError("An acceptance needs its undo receipt callback.");
  auto operation = std::make_shared<AutotrackingAcceptanceOperations>(
      *this, std::move(suggestionId), std::move(absorbedSuggestionIds), std::move(onUndoReceipt), std::move(pending));
  std::function<Task<AutotrackingAcceptanceOutcome>()> body = [operation]() -> Task<AutotrackingAcceptanceOutcome> {
    co_return co_await operation->run();
  };
  co_return co_await serial(std::move(body));
}

Task<AutotrackingAcceptanceOutcome> AutotrackingReviewService::acceptSuggestion(
    std::string suggestionId, std::vector<std::string> absorbedSuggestionIds,
    std::optional<AutotrackingPendingMapping> pending) {
  std::function<void(const AutotrackingCompositeEpochReceipt&)> ignore = [](const AutotrackingCompositeEpochReceipt&) {};
  co_return co_await acceptWithUndo(std::move(suggestionId), std::move(absorbedSuggestionIds), std::move(ignore),
                                    std::move(pending));
}

}  // namespace qv::autotracking
