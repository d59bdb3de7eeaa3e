#include "quillvane/services/autotracking/review/day_load.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/async/background.h"
#include "base/async/thread_pool.h"
#include "base/text/utf16_order.h"
#include "quillvane/services/autotracking/review/review_mapping.h"
#include "quillvane/services/autotracking/review/review_operation_helpers.h"
#include "quillvane/services/autotracking/review/review_projection.h"
#include "quillvane/services/autotracking/review/review_service.h"
#include "quillvane/services/autotracking/review/structure_branches.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::microseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start);
}

// A busy day's values take longer to free than a frame: the pool frees
// them. Plain values only, touched by nobody else.
template <class... T>
void freeOffLoop(T... values) {
  auto held = std::make_shared<std::tuple<T...>>(std::move(values)...);
  std::function<void()> job = [held = std::move(held)]() mutable { held.reset(); };
  ThreadPool::shared().submit(std::move(job));
}

// A day's size in the records its steps walk: suggestions, their captured
// coverage and constituents.
std::size_t recordsOf(const std::vector<AutotrackingSanitizedSuggestion>& suggestions) {
  std::size_t records = 0;
  for (const auto& suggestion : suggestions) {
    records += 1 + suggestion.capturedCoverage.size() + suggestion.constituents.size();
  }
  return records;
}

// Below this many records a step takes less than a pool round trip, and far
// less than a frame.
constexpr std::size_t kPoolRecords = 2'000;

// A pure step over values nothing else touches meanwhile: on the pool for a
// busy day, in place for a small one.
Task<void> runStep(std::function<void()> step, bool onPool) {
  if (!onPool) {
    step();
    co_return;
  }
  co_await runInBackground(std::move(step));
}

// One actionable piece of a projection, as step 17 notes it.
struct NotedPiece {
  const AutotrackingReviewSuggestionProjection* projection;
  std::string sourceId;
  AutotrackingSanitizedSuggestion piece;
};

}  // namespace

bool autotrackingSharesStart(const AutotrackingSanitizedSuggestion& piece,
                             const std::vector<AutotrackingSanitizedSuggestion>& pieces) {
  return AutotrackingStartCounts(pieces).shared(piece);
}

AutotrackingStartCounts::AutotrackingStartCounts(const std::vector<AutotrackingSanitizedSuggestion>& pieces) {
  for (const auto& piece : pieces) ++counts_[piece.startAt];
}

bool AutotrackingStartCounts::shared(const AutotrackingSanitizedSuggestion& piece) const {
  const auto found = counts_.find(piece.startAt);
  return found != counts_.end() && found->second > 1;
}

AutotrackingStoredDecisions autotrackingRecordsWithFragments(SqliteAutotrackingReviewStore& store,
                                                             const AutotrackingIdSet& ids) {
  AutotrackingStoredDecisions records;
  for (const auto& [id, record] : store.readFragmentDecisions(ids)) records.put(id, record);
  for (const auto& [id, record] : store.readDecisions(ids)) records.put(id, record);
  return records;
}

AutotrackingReviewState autotrackingStateKeepingSuggestions(AutotrackingReviewState previous,
                                                            AutotrackingReviewLoadStatus status,
                                                            const AutotrackingDayWindow& window, Instant asOf,
                                                            std::optional<std::string> message) {
  AutotrackingReviewState state;
  state.status = status;
  state.window = window;
  state.asOf = asOf;
  state.suggestions = std::move(previous.suggestions);
  state.freshness = std::move(previous.freshness);
  state.confirmedIdle = std::move(previous.confirmedIdle);
  state.message = std::move(message);
  return state;
}

void AutotrackingReviewCounters::set(const std::string& name, std::int64_t value) {
  for (auto& [key, held] : values_) {
    if (key == name) {
      held = value;
      return;
    }
  }
  values_.emplace_back(name, value);
}

std::optional<std::int64_t> AutotrackingReviewCounters::find(const std::string& name) const {
  for (const auto& [key, held] : values_) {
    if (key == name) return held;
  }
  return std::nullopt;
}

void AutotrackingReviewPhases::record(const std::string& name, std::chrono::microseconds duration) {
  if (durations_) durations_->emplace_back(name, duration);
}

Task<void> AutotrackingReviewPhases::run(std::string name, Step step) {
  const SteadyClock::time_point started = SteadyClock::now();
  try {
    if (check_) check_();
    co_await step();
    if (check_) check_();
  } catch (...) {
    record(name, since(started));
    throw;
  }
  record(name, since(started));
}

void autotrackingCopySourceDiagnostics(const AutotrackingReviewSource& source, AutotrackingReviewPhases& phases,
                                       AutotrackingReviewCounters& counters) {
  const auto& diagnostics = source.lastMaterializationDiagnostics();
  if (!diagnostics) return;
  for (const auto& [name, duration] : diagnostics->phaseDurations) phases.record("materialize_source." + name, duration);
  for (const auto& [name, count] : diagnostics->counts) counters.set("materialize_source." + name, count);
}

std::string autotrackingAcceptedRefreshFingerprint(Instant windowStart, Instant windowEnd,
                                                   const AutotrackingCommittedSpans& committed,
                                                   const AutotrackingEvidenceMap& acceptedEvidence) {
  std::vector<const AutotrackingCommittedSpan*> sorted;
  for (const auto& span : committed) sorted.push_back(&span);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    return compareUtf16(a->epochId, b->epochId) < 0;
  });
  nlohmann::ordered_json epochs = nlohmann::ordered_json::array();
  for (const auto* span : sorted) {
    nlohmann::ordered_json evidence = nlohmann::ordered_json::array();
    if (const auto* constituents = acceptedEvidence.find(span->epochId)) {
      for (const auto& constituent : *constituents) evidence.push_back(constituent.toJson());
    }
    epochs.push_back({{"id", span->epochId},
                      {"start", reviewInstantText(span->start)},
                      {"end", span->end ? nlohmann::ordered_json(reviewInstantText(*span->end)) : nullptr},
                      {"evidence", std::move(evidence)}});
  }
  nlohmann::ordered_json fingerprint = {{"from", reviewInstantText(windowStart)},
                                        {"to", reviewInstantText(windowEnd)},
                                        {"epochs", std::move(epochs)}};
  return fingerprint.dump();
}

std::set<std::string> autotrackingFrameReferenceIds(const AutotrackingEvidenceMap& evidence) {
  std::set<std::string> ids;
  for (const auto& [epochId, constituents] : evidence) {
    for (const auto& constituent : constituents) {
      const auto& reference = constituent.representativeFrameReferenceId;
      if (reference && !reference->empty()) ids.insert(*reference);
    }
  }
  return ids;
}

AutotrackingIdSet autotrackingEpochIdsOf(const AutotrackingCommittedSpans& committed) {
  AutotrackingIdSet ids;
  for (const auto& span : committed) ids.insert(span.epochId);
  return ids;
}

Task<AutotrackingReviewState> AutotrackingReviewService::loadDay(Instant asOf, AutotrackingDayWindow window) {
  using Published = std::shared_ptr<const AutotrackingReviewState>;
  std::function<Task<Published>()> body = [this, asOf, window]() -> Task<Published> {
    Published loaded = co_await loadDayInOperation(asOf, window);
    co_return loaded;
  };
  const AutotrackingSerialOptions options{.invalidatesEvidence = false};
  Published loaded = co_await serial(std::move(body), options);
  std::size_t records = loaded->suggestions.size();
  for (const AutotrackingReviewSpan& span : loaded->suggestions) records += span.constituents.size();
  if (records < kPoolRecords) {
    AutotrackingReviewState state = *loaded;
    co_return state;
  }
  // A busy day's state takes longer than a frame to copy: the caller's copy
  // is made on the pool from the published value, which never changes.
  std::function<AutotrackingReviewState()> copy = [loaded = std::move(loaded)] { return *loaded; };
  AutotrackingReviewState state = co_await runInBackground(std::move(copy));
  co_return state;
}

void AutotrackingReviewService::observeAcceptedRefresh(const AutotrackingDayWindow& window,
                                                       const AutotrackingCommittedSpans& committed,
                                                       const AutotrackingEvidenceMap& acceptedEvidence) {
  std::string fingerprint =
      autotrackingAcceptedRefreshFingerprint(window.start(), window.end(), committed, acceptedEvidence);
  if (acceptedRefreshFingerprint_ && *acceptedRefreshFingerprint_ != fingerprint) notifyAcceptedEpochSourceChanged();
  acceptedRefreshFingerprint_ = std::move(fingerprint);
}

bool AutotrackingReviewService::reportDamagedRows(const std::vector<AutotrackingDamagedReviewRow>& rows) {
  if (logger_) {
    for (const auto& row : rows) {
      logger_->warning("Autotracking review skipped a damaged row: " + row.table + " " + row.key +
                       " could not be read (" + row.problem + ").");
    }
  }
  return !rows.empty();
}

void AutotrackingReviewService::publishLoadFailure(const AutotrackingDayWindow& window, Instant asOf,
                                                   const std::string& message) {
  state_.setValue(
      autotrackingStateKeepingSuggestions(state_.value(), AutotrackingReviewLoadStatus::error, window, asOf, message));
}

Task<std::shared_ptr<const AutotrackingReviewState>> AutotrackingReviewService::loadDayInOperation(
    Instant asOf, AutotrackingDayWindow window) {
  co_await recoverCoherentOperations();
  if (asOf < window.start()) throw tracking::ArgumentError("asOf must not precede the selected day.");
  state_.setValue(autotrackingStateKeepingSuggestions(state_.releaseValue(), AutotrackingReviewLoadStatus::loading, window,
                                                      asOf, std::nullopt));
  const SteadyClock::time_point started = SteadyClock::now();
  AutotrackingPhaseDurations durations;
  AutotrackingReviewCounters counters;
  AutotrackingReviewPhases phases(&durations, [this] { checkActive(); });
  auto storeTiming = [&] {
    lastOperationTiming_ = AutotrackingReviewOperationTiming{"load_day", since(started), durations, counters.values()};
  };
  std::exception_ptr failure;
  // Only what this load's own reads leave out is told with it.
  store_->takeDamagedRows();
  try {
    std::function<Task<void>()> recover = [&]() -> Task<void> {
      co_await resumePreparedAcceptances(asOf, AutotrackingRecoveryWindow{window.start(), window.end(), true});
    };
    co_await phases.run("recover_prepared_acceptances", recover);
    // A journal set aside before this load is told once, with its ready state.
    const std::optional<std::string> message = writeBlockedMessage_;
    if (writeBlockedMessage_ == std::optional<std::string>(kJournalSetAsideNotice)) writeBlockedMessage_.reset();

    AutotrackingCommittedSpans committed;
    std::function<Task<void>()> readCommitted = [&]() -> Task<void> {
      committed = co_await gateway_->readCommittedTime(asOf, window.start(), window.end());
    };
    co_await phases.run("read_committed_time", readCommitted);
    counters.set("committed_epochs", static_cast<std::int64_t>(committed.size()));

    AutotrackingOwnedReview owned = co_await materializeOwnedReview(asOf, committed, phases, window, &counters);
    observeAcceptedRefresh(window, owned.committed, owned.acceptedEvidence);
    autotrackingCopySourceDiagnostics(*source_, phases, counters);

    AutotrackingDayProjection day = co_await projectDay(owned.snapshot, asOf, owned.committed, window, phases, counters);

    counters.set("visible_suggestions", static_cast<std::int64_t>(day.visible.size()));
    std::map<std::string, AutotrackingStoredSuggestion> decisions;
    for (const auto& span : day.visible) {
      if (decisions.contains(span.id)) continue;
      if (auto* record = day.visibleRecords.findMutable(span.id)) decisions.emplace(span.id, std::move(*record));
    }
    std::swap(currentDecisions_, decisions);
    // The suggestions move over; the previous load's go with this load's
    // leftovers.
    currentSourceSuggestions_.swap(owned.snapshot.suggestions);
    loadedInterpretation_ = source_->reviewInterpretation();

    AutotrackingReviewState ready;
    ready.status = AutotrackingReviewLoadStatus::ready;
    ready.window = window;
    ready.asOf = asOf;
    ready.suggestions = std::move(day.visible);
    ready.freshness = owned.snapshot.freshness;
    ready.confirmedIdle = owned.snapshot.confirmedIdleIntervals;
    ready.unresolvedHiddenActivityCount = owned.snapshot.unplacedCountTimeOnlyCount;
    ready.message = message;
    if (reportDamagedRows(day.damagedRows) && !ready.message) ready.message = kDamagedReviewRowsNotice;
    freeOffLoop(state_.releaseValue());
    state_.setValue(std::move(ready));
    freeOffLoop(std::move(owned), std::move(day), std::move(decisions));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    storeTiming();
    // A detached service or stale operation fails with that, publishing nothing.
    checkActive();
    notifyAcceptedEpochSourceChanged();
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      text = error.what();
    } catch (...) {
      text = "Unknown error.";
    }
    publishLoadFailure(window, asOf, text);
    std::rethrow_exception(failure);
  }
  storeTiming();
  co_return state_.shared();
}

Task<AutotrackingDayProjection> AutotrackingReviewService::projectDay(const AutotrackingSanitizedReviewSnapshot& snapshot,
                                                                      Instant asOf,
                                                                      const AutotrackingCommittedSpans& committed,
                                                                      const AutotrackingDayWindow& window,
                                                                      AutotrackingReviewPhases& phases,
                                                                      AutotrackingReviewCounters& counters) {
  const std::string interpretation = source_->reviewInterpretation();
  const AutotrackingReviewMapping mapping(profileId_, interpretation);

  AutotrackingStoredDecisions lineage;
  std::function<Task<void>()> readLineage = [&]() -> Task<void> {
    std::set<Instant> starts;
    AutotrackingIdSet sessions;
    for (const auto& suggestion : snapshot.suggestions) {
      starts.insert(suggestion.startAt);
      sessions.insert(suggestion.sourceSessionId);
    }
    lineage = store_->readLineageDecisions(starts, sessions);
    co_return;
  };
  co_await phases.run("read_lineage_decisions", readLineage);

  const AutotrackingContributionOperations operations =
      store_->readContributionOperationsInWindow(window.start(), window.end());

  AutotrackingStoredDecisions windowDecisions;
  std::function<Task<void>()> readWindow = [&]() -> Task<void> {
    windowDecisions = store_->readDecisionsInWindow(window.start(), window.end());
    co_return;
  };
  co_await phases.run("read_source_decision_coverage", readWindow);

  // The steps between the store's reads are pure over this load's own
  // values, which nothing else touches meanwhile: on a busy day they run on
  // the pool, since one busy session's pieces alone take longer than a frame.
  const bool onPool = recordsOf(snapshot.suggestions) >= kPoolRecords;
  std::vector<AutotrackingSanitizedSuggestion> pieces;
  std::vector<AutotrackingReviewSuggestionProjection> projections;
  std::function<void()> project = [&] {
    for (const auto& suggestion : snapshot.suggestions) {
      for (auto& piece : autotrackingStructuralSourcePieces(suggestion, operations, interpretation)) {
        pieces.push_back(std::move(piece));
      }
    }
    const AutotrackingProjectionDecisions decisions(lineage, windowDecisions);
    const AutotrackingStartCounts starts(pieces);
    for (const auto& piece : pieces) {
      auto projection = mapping.reviewProjection(piece, decisions, starts.shared(piece), asOf, operations);
      if (projection) projections.push_back(std::move(*projection));
    }
  };
  co_await runStep(std::move(project), onPool);

  AutotrackingStoredDecisions visibleRecords;
  std::function<Task<void>()> readVisible = [&]() -> Task<void> {
    AutotrackingIdSet ids;
    for (const auto& projection : projections) ids.insert(projection.id);
    visibleRecords = autotrackingRecordsWithFragments(*store_, ids);
    co_return;
  };
  co_await phases.run("read_visible_decisions", readVisible);

  const AutotrackingDecisionCoverage accepted = acceptedSourceCoverage(windowDecisions);

  std::vector<NotedPiece> noted;
  std::function<void()> note = [&] {
    const AutotrackingWindowCoverage windowCoverage(windowDecisions);
    for (const auto& projection : projections) {
      for (auto& piece : autotrackingActionableSourcePieces(projection, visibleRecords.find(projection.id),
                                                            windowCoverage, asOf, committed)) {
        noted.push_back({&projection, projection.id, std::move(piece)});
      }
    }
  };
  co_await runStep(std::move(note), onPool);
  std::unordered_set<std::string> projectionIds;
  for (const auto& projection : projections) projectionIds.insert(projection.id);
  AutotrackingIdSet derived;
  for (const auto& entry : noted) {
    if (projectionIds.count(entry.piece.id) == 0) derived.insert(entry.piece.id);
  }
  if (!derived.empty()) {
    std::function<Task<void>()> readDerived = [&]() -> Task<void> {
      for (const auto& [id, record] : autotrackingRecordsWithFragments(*store_, derived)) visibleRecords.put(id, record);
      co_return;
    };
    co_await phases.run("read_derived_decisions", readDerived);
  }
  // A suggestion whose own record cannot be read is left out: shown as
  // pending it could be accepted again over time it already holds.
  AutotrackingDayProjection day;
  day.damagedRows = store_->takeDamagedRows();
  std::unordered_set<std::string> damagedIds;
  for (const auto& row : day.damagedRows) {
    if (row.table == "review_decisions") damagedIds.insert(row.key);
  }
  counters.set("review_records", static_cast<std::int64_t>(visibleRecords.size()));
  counters.set("accepted_source_intervals", static_cast<std::int64_t>(accepted.size()));
  counters.set("projected_suggestions", static_cast<std::int64_t>(snapshot.suggestions.size()));

  std::vector<std::pair<std::string, AutotrackingStoredSuggestion>> changes;
  std::function<void()> refresh = [&] {
    const AutotrackingRetainedFragments retained(windowDecisions, interpretation, committed, operations);
    for (const auto& entry : noted) {
      const auto fragment = retained.continuedBy(entry.piece);
      const std::string key = fragment ? fragment->first : entry.piece.id;
      const AutotrackingStoredSuggestion* record = fragment ? &fragment->second : visibleRecords.find(key);
      if (record && (record->accepted() || record->dismissed())) continue;
      if (damagedIds.count(key) != 0 || damagedIds.count(entry.sourceId) != 0) continue;
      AutotrackingStoredSuggestion refreshed =
          fragment ? autotrackingRefreshedRetainedFragment(fragment->second, entry.piece)
                   : autotrackingRefreshedProjectionRecord(*entry.projection, entry.piece, record, asOf, key,
                                                           interpretation);
      // Compared while the record is still in place: the put below replaces
      // it. A long session's record carries an item per span, so it is not
      // copied to keep it.
      const bool continuity = record || refreshed.isRunning() || entry.projection->splitSource.has_value();
      if (!refreshed.epochId() && continuity && (!record || record->toJsonText() != refreshed.toJsonText())) {
        changes.emplace_back(key, refreshed);
      }
      day.visible.push_back(autotrackingReviewSpan(key, refreshed, entry.piece.confidence));
      visibleRecords.put(key, std::move(refreshed));
    }
  };
  co_await runStep(std::move(refresh), onPool);
  if (!changes.empty()) {
    std::function<Task<void>()> persist = [&]() -> Task<void> {
      autotrackingGuardedReviewWrite(*store_, guardContext(), [&](AutotrackingReviewWriteTransaction& transaction) {
        for (const auto& [id, record] : changes) transaction.putDecision(id, record);
      });
      co_return;
    };
    co_await phases.run("persist_running_continuity", persist);
  }
  day.visibleRecords = std::move(visibleRecords);
  // The pieces and their projections of a busy day take longer than a frame
  // to free; the noted pieces point into the projections, so they go along.
  if (onPool) {
    freeOffLoop(std::move(pieces), std::move(projections), std::move(noted), std::move(lineage),
                std::move(windowDecisions), std::move(changes));
  }
  co_return day;
}

}  // namespace qv::autotracking
