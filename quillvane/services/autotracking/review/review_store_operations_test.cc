#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/async/run.h"
#include "quillvane/services/autotracking/review/review_test_support.h"
#include "quillvane/services/autotracking/review/source_coverage.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using namespace review_test;
using Tx = AutotrackingReviewWriteTransaction;

const std::string kId = "sugg-1";

AutotrackingStoredSuggestion pendingDecision() { return suggestion("session-1", clock(10, 0), clock(10, 30)); }

AutotrackingAcceptancePreparation preparation(const std::string& epochId,
                                              AutotrackingStoredSuggestion decision = pendingDecision(),
                                              const std::string& suggestionId = kId) {
  return {.suggestionId = suggestionId, .epochId = epochId, .decision = std::move(decision)};
}

AutotrackingStoredSuggestion accepted(const std::string& epochId) {
  return pendingDecision().copyWith({.accepted = true, .epochId = epochId});
}

bool writes(std::string_view sql) {
  for (std::string_view prefix : {"INSERT", "UPDATE", "DELETE"}) {
    if (sql.starts_with(prefix)) return true;
  }
  return false;
}

class ReviewStoreOperations : public ::testing::Test {
 public:
  std::string stateOf(const std::string& id) {
    sqlite::Connection db = sqlite::Connection::open(file, {.mode = sqlite::OpenOptions::Mode::readOnly});
    auto row = db.queryOne("SELECT state FROM review_decisions WHERE suggestion_id = ?", {id});
    return row ? row->getText("state") : "none";
  }
  void write(const std::function<void(Tx&)>& step) { store->writeTransaction([&](Tx& tx) { step(tx); }); }
  void prepare(const std::string& epochId) { write([&](Tx& tx) { tx.prepareAcceptance(preparation(epochId)); }); }
  void acceptAs(const std::string& epochId) {
    prepare(epochId);
    store->finalizeAcceptance(epochId, kId);
  }

  qv::test::TempDir temp;
  std::filesystem::path file = temp.file("state.sqlite");
  std::vector<std::string> statements;
  std::unique_ptr<SqliteAutotrackingReviewStore> store = std::make_unique<SqliteAutotrackingReviewStore>(
      file, [this](std::string_view sql) { statements.emplace_back(sql); });
};

TEST_F(ReviewStoreOperations, DecisionStateTransitions) {
  struct Case {
    const char* name;
    std::function<void(ReviewStoreOperations&)> given;
    std::function<void(Tx&)> act;
    std::string refusal;
    std::string state;
  };
  auto none = [](ReviewStoreOperations&) {};
  auto pendingRow = [](ReviewStoreOperations& t) { t.store->putDecision(kId, pendingDecision()); };
  auto dismissedRow = [](ReviewStoreOperations& t) {
    t.store->putDecision(kId, pendingDecision().copyWith({.dismissed = true}));
  };
  auto preparedRow = [](ReviewStoreOperations& t) { t.prepare("epoch-1"); };
  auto acceptedRow = [](ReviewStoreOperations& t) { t.acceptAs("epoch-1"); };
  const std::string boundBefore = "The suggestion was prepared or accepted before this pending write.";
  const std::string epochBound = "Use prepareAcceptance and finalizeAcceptance for Epoch-bound state.";
  const std::string notFound = "Prepared acceptance not found.";
  const std::string notExtensible = "Only accepted Epoch evidence may be extended.";
  const std::vector<Case> cases = {
      {"put over no row", none, [](Tx& tx) { tx.putDecision(kId, pendingDecision()); }, "", "pending"},
      {"put dismissed over pending", pendingRow,
       [](Tx& tx) { tx.putDecision(kId, pendingDecision().copyWith({.dismissed = true})); }, "", "dismissed"},
      {"put pending over dismissed", dismissedRow, [](Tx& tx) { tx.putDecision(kId, pendingDecision()); }, "",
       "pending"},
      {"put with an Epoch id", none,
       [](Tx& tx) { tx.putDecision(kId, pendingDecision().copyWith({.epochId = std::string("e")})); }, epochBound,
       "none"},
      {"put accepted", none, [](Tx& tx) { tx.putDecision(kId, pendingDecision().copyWith({.accepted = true})); },
       epochBound, "none"},
      {"put over prepared", preparedRow, [](Tx& tx) { tx.putDecision(kId, pendingDecision()); }, boundBefore,
       "prepared"},
      {"put over accepted", acceptedRow,
       [](Tx& tx) { tx.putDecision(kId, pendingDecision().copyWith({.dismissed = true})); }, boundBefore,
       "accepted"},
      {"put with an empty id", none, [](Tx& tx) { tx.putDecision("", pendingDecision()); },
       "Invalid argument (suggestionId): must not be empty: ", "none"},
      {"prepare over no row", none, [](Tx& tx) { tx.prepareAcceptance(preparation("epoch-1")); }, "", "prepared"},
      {"prepare over the same pending row", pendingRow, [](Tx& tx) { tx.prepareAcceptance(preparation("epoch-1")); },
       "", "prepared"},
      {"prepare without an Epoch id", none, [](Tx& tx) { tx.prepareAcceptance(preparation("")); },
       "Invalid argument (epochId): must not be empty: ", "none"},
      {"prepare a dismissed decision", none,
       [](Tx& tx) { tx.prepareAcceptance(preparation("epoch-1", pendingDecision().copyWith({.dismissed = true}))); },
       "Only a pending decision can be prepared.", "none"},
      {"prepare a decision carrying another Epoch id", none,
       [](Tx& tx) {
         tx.prepareAcceptance(preparation("epoch-1", pendingDecision().copyWith({.epochId = std::string("epoch-2")})));
       },
       "The decision has a different prepared Epoch identity.", "none"},
      {"prepare a row bound to another Epoch", preparedRow,
       [](Tx& tx) { tx.prepareAcceptance(preparation("epoch-2")); },
       "Acceptance is already bound to a different Epoch identity.", "prepared"},
      {"prepare after the pending row changed", pendingRow,
       [](Tx& tx) {
         auto renamed = pendingDecision().copyWith({.pending = pendingDecision().pending().copyWith("Other")});
         tx.prepareAcceptance(preparation("epoch-1", renamed));
       },
       "The pending decision changed before acceptance preparation.", "pending"},
      {"prepare the same Epoch with another decision", preparedRow,
       [](Tx& tx) { tx.prepareAcceptance(preparation("epoch-1", pendingDecision().copyWith({.isRunning = true}))); },
       "A prepared acceptance cannot change after Epoch identity is stored.", "prepared"},
      {"prepare an accepted row again", acceptedRow,
       [](Tx& tx) { tx.prepareAcceptance(preparation("epoch-1", pendingDecision().copyWith({.isRunning = true}))); },
       "", "accepted"},
      {"finalize a prepared row", preparedRow, [](Tx& tx) { tx.finalizeAcceptance("epoch-1", kId); }, "",
       "accepted"},
      {"finalize an accepted row", acceptedRow, [](Tx& tx) { tx.finalizeAcceptance("epoch-1", kId); }, "",
       "accepted"},
      {"finalize under another Epoch", preparedRow, [](Tx& tx) { tx.finalizeAcceptance("epoch-2", kId); }, notFound,
       "prepared"},
      {"finalize a pending row", pendingRow, [](Tx& tx) { tx.finalizeAcceptance("epoch-1", kId); }, notFound,
       "pending"},
      {"update an accepted Epoch", acceptedRow,
       [](Tx& tx) { tx.updateAcceptedEpoch({}, accepted("epoch-1"), "epoch-1", kId); }, "", "accepted"},
      {"update a prepared Epoch", preparedRow,
       [](Tx& tx) { tx.updateAcceptedEpoch({}, accepted("epoch-1"), "epoch-1", kId); }, notExtensible, "prepared"},
      {"update with a decision that is not accepted", acceptedRow,
       [](Tx& tx) {
         tx.updateAcceptedEpoch({}, pendingDecision().copyWith({.epochId = std::string("epoch-1")}), "epoch-1", kId);
       },
       notExtensible, "accepted"},
      {"update with a decision of another Epoch", acceptedRow,
       [](Tx& tx) { tx.updateAcceptedEpoch({}, accepted("epoch-2"), "epoch-1", kId); }, notExtensible, "accepted"},
      {"update an unknown Epoch", acceptedRow,
       [](Tx& tx) { tx.updateAcceptedEpoch({}, accepted("epoch-2"), "epoch-2", kId); },
       "Accepted Epoch state not found.", "accepted"},
      {"delete an accepted row", acceptedRow, [](Tx& tx) { tx.deleteDecision(kId); }, "", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir dir;
    file = dir.file("state.sqlite");
    store = std::make_unique<SqliteAutotrackingReviewStore>(file);
    c.given(*this);
    EXPECT_EQ(errorOf([&] { store->writeTransaction([&](Tx& tx) { c.act(tx); }); }), c.refusal);
    EXPECT_EQ(stateOf(kId), c.state);
    store->close();
  }
}

TEST_F(ReviewStoreOperations, RepeatedPrepareAnswersTheStoredDecisionAndWritesNothing) {
  std::vector<AutotrackingReviewConstituent> evidence{constituent("c1", clock(10, 0), clock(10, 10))};
  auto first = store->writeTransaction([&](Tx& tx) {
    auto request = preparation("epoch-1");
    request.evidence = evidence;
    return tx.prepareAcceptance(request);
  });
  statements.clear();
  auto again = store->writeTransaction([&](Tx& tx) { return tx.prepareAcceptance(preparation("epoch-1")); });
  EXPECT_EQ(again.decision.toJsonText(), first.decision.toJsonText());
  EXPECT_EQ(again.epochId, "epoch-1");
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(), writes), 0);
  EXPECT_EQ(store->readAcceptedEpochEvidence({"epoch-1"}).find("epoch-1")->size(), 1u);
}

TEST_F(ReviewStoreOperations, PrepareRefusesSourceTimeAnotherAcceptanceReserves) {
  // Decisions of one session and window that claim [10:15, 10:30) of a
  // source event.
  auto claiming = [](const std::string& id, const char* event) {
    return pendingDecision().copyWith(
        {.sourceCoverage = CapturedCoverage{captured(event, clock(10, 15), clock(10, 30))},
         .sourceDecisionCoverage = AutotrackingDecisionCoverage{
             {id, "session-1", clock(10, 15), clock(10, 30), {}, std::string(event)}}});
  };
  write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-a", claiming("a", "e1"), "a")); });
  store->finalizeAcceptance("epoch-a", "a");

  EXPECT_EQ(errorOf([&] { write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-b", claiming("b", "e1"), "b")); }); }),
            "This source time is already prepared or accepted.");
  EXPECT_EQ(stateOf("b"), "none");
  EXPECT_EQ(errorOf([&] { write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-c", claiming("c", "e2"), "c")); }); }),
            "");
  EXPECT_EQ(stateOf("c"), "prepared");
}

TEST_F(ReviewStoreOperations, RunningAcceptedDecisionIsACandidateAtAnyWindow) {
  auto running = pendingDecision().copyWith(
      {.isRunning = true, .sourceCoverage = CapturedCoverage{captured("e1", clock(10, 0), clock(10, 30))}});
  write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-a", running, "a")); });
  store->finalizeAcceptance("epoch-a", "a");

  auto later = [](const char* event) {
    return suggestion("session-9", clock(14, 0), clock(14, 30))
        .copyWith({.sourceCoverage = CapturedCoverage{captured(event, clock(14, 0), clock(14, 30))}});
  };
  EXPECT_EQ(errorOf([&] { write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-b", later("e1"), "b")); }); }),
            "This source time is already prepared or accepted.");
  EXPECT_EQ(errorOf([&] { write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-c", later("e7"), "c")); }); }),
            "");
}

TEST_F(ReviewStoreOperations, EvidenceKeepsTheFirstOfRepeatedConstituents) {
  auto a = constituent("a", clock(10, 0), clock(10, 10));
  auto b = constituent("b", clock(10, 10), clock(10, 20));
  auto aAgain = constituent("a", clock(10, 20), clock(10, 30));
  write([&](Tx& tx) {
    auto request = preparation("epoch-1");
    request.evidence = {a, b, aAgain};
    tx.prepareAcceptance(request);
  });
  sqlite::Connection db = sqlite::Connection::open(file);
  std::vector<std::string> rows;
  for (const auto& row : db.query("SELECT constituent_id, position FROM accepted_epoch_evidence ORDER BY position")) {
    rows.push_back(row.getText("constituent_id") + std::to_string(row.getInt("position")));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"a0", "b1"}));
  auto evidence = store->readAcceptedEpochEvidence({"epoch-1", "epoch-none"});
  ASSERT_EQ(evidence.size(), 1u);
  EXPECT_EQ(*evidence.find("epoch-1"), (std::vector{a, b}));
}

TEST_F(ReviewStoreOperations, DeletingADecisionTakesItsEvidenceAndOutgoingRelationships) {
  using Kind = AutotrackingReviewRelationshipKind;
  write([&](Tx& tx) {
    auto request = preparation("epoch-1");
    request.evidence = {constituent("c1", clock(10, 0), clock(10, 10))};
    request.relationships = {{kId, "absorbed-1", Kind::absorbed}};
    tx.prepareAcceptance(request);
    tx.putDecision("fragment-1", pendingDecision());
    tx.replaceRelationships("fragment-1", {{"fragment-1", kId, Kind::fragment}});
  });
  store->finalizeAcceptance("epoch-1", kId);
  write([](Tx& tx) { tx.deleteDecision(kId); });
  EXPECT_TRUE(store->readAcceptedEpochEvidence({"epoch-1"}).empty());
  EXPECT_EQ(store->readRelationships({kId, "fragment-1"}),
            (std::vector<AutotrackingReviewRelationship>{{"fragment-1", kId, Kind::fragment}}));
}

TEST_F(ReviewStoreOperations, RelationshipsMustStartAtTheirSuggestion) {
  using Kind = AutotrackingReviewRelationshipKind;
  store->putDecision(kId, pendingDecision());
  EXPECT_EQ(errorOf([&] { write([](Tx& tx) { tx.replaceRelationships(kId, {{"other", "x", Kind::absorbed}}); }); }),
            "Every relationship must originate at sugg-1.");
  EXPECT_EQ(errorOf([&] { write([](Tx& tx) { tx.replaceRelationships(kId, {{kId, "", Kind::absorbed}}); }); }),
            "Invalid argument (relatedSuggestionId): must not be empty: ");
  write([](Tx& tx) {
    tx.replaceRelationships(kId, {{kId, "b", Kind::fragment}, {kId, "c", Kind::absorbed}, {kId, "a", Kind::fragment}});
  });
  EXPECT_EQ(store->readRelationships({kId}),
            (std::vector<AutotrackingReviewRelationship>{
                {kId, "c", Kind::absorbed}, {kId, "a", Kind::fragment}, {kId, "b", Kind::fragment}}));
  EXPECT_EQ(store->readFragmentDecisions({"a"}).size(), 1u);
  EXPECT_TRUE(store->readFragmentDecisions({"c"}).empty());
}

TEST_F(ReviewStoreOperations, FinalizingAMergedAcceptanceStoresAcceptAndMergeOperations) {
  AutotrackingAbsorbedSuggestionProvenance first{.suggestionId = "absorbed-1", .sourceSessionId = "s2",
                                                 .sourceStartAt = clock(10, 30), .sourceEndAt = clock(10, 45),
                                                 .localProvenance = "{}"};
  AutotrackingAbsorbedSuggestionProvenance second = first;
  second.suggestionId = "absorbed-2";
  second.sourceStartAt = clock(10, 45);
  second.sourceEndAt = clock(11, 0);
  auto merged = pendingDecision().copyWith({.absorbedProvenance = std::vector{first, second}});
  write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-1", merged)); });
  AutotrackingStoredSuggestion done = store->finalizeAcceptance("epoch-1", kId);
  EXPECT_TRUE(done.accepted());

  auto operations = store->readContributionOperationsInWindow(clock(0, 0), clock(23, 0));
  ASSERT_EQ(operations.size(), 2u);
  EXPECT_EQ(encodeReviewJson(operations[0].toJson()),
            R"({"version":3,"operationId":"accept-epoch-1","kind":"accept","sourceSuggestionIds":["sugg-1"],)"
            R"("resultSuggestionIds":["sugg-1"],"sourceStartAt":"2025-03-04T10:00:00.000Z",)"
            R"("sourceEndAt":"2025-03-04T10:30:00.000Z",)"
            R"("sourceWindows":[{"startAt":"2025-03-04T10:00:00.000Z","endAt":"2025-03-04T10:30:00.000Z"}],)"
            R"("resultWindows":[]})");
  EXPECT_EQ(operations[1].operationId, "merge-epoch-1");
  EXPECT_EQ(operations[1].kind, AutotrackingContributionOperationKind::merge);
  EXPECT_EQ(operations[1].sourceSuggestionIds, (std::vector<std::string>{kId, "absorbed-1", "absorbed-2"}));
  EXPECT_EQ(operations[1].resultSuggestionIds, (std::vector<std::string>{kId}));
  EXPECT_EQ(operations[1].sourceWindows,
            (std::vector<AutotrackingContributionSourceWindow>{
                {clock(10, 0), clock(10, 30)}, {clock(10, 30), clock(10, 45)}, {clock(10, 45), clock(11, 0)}}));

  statements.clear();
  EXPECT_EQ(store->finalizeAcceptance("epoch-1", kId).toJsonText(), done.toJsonText());
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(), writes), 0);
}

TEST_F(ReviewStoreOperations, RetainedOperationIsStoredOnceAndNeverChanged) {
  AutotrackingContributionOperation operation{.operationId = "split-1",
                                              .kind = AutotrackingContributionOperationKind::split,
                                              .sourceSuggestionIds = {"a"},
                                              .resultSuggestionIds = {"b", "c"},
                                              .sourceStartAt = clock(10, 0),
                                              .sourceEndAt = clock(11, 0)};
  store->putContributionOperation(operation);
  statements.clear();
  store->putContributionOperation(operation);
  EXPECT_EQ(std::count_if(statements.begin(), statements.end(), writes), 0);

  AutotrackingContributionOperation moved = operation;
  moved.sourceEndAt = clock(11, 30);
  EXPECT_EQ(errorOf([&] { store->putContributionOperation(moved); }),
            "A contribution operation identity cannot change its retained fact.");
  AutotrackingContributionOperation empty = operation;
  empty.operationId = "split-2";
  empty.sourceEndAt = empty.sourceStartAt;
  EXPECT_EQ(errorOf([&] { store->putContributionOperation(empty); }),
            "Contribution operation window must be positive.");

  AutotrackingContributionOperation other = operation;
  other.operationId = "merge-2";
  store->putContributionOperation(other);
  store->deleteContributionOperation("split-1");
  store->putContributionOperation(operation);
  std::vector<std::string> order;
  for (const auto& stored : store->readContributionOperationsInWindow(clock(10, 30), clock(10, 31))) {
    order.push_back(stored.operationId);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"merge-2", "split-1"}));
  EXPECT_EQ(errorOf([&] { store->deleteContributionOperation(""); }),
            "Invalid argument (operationId): must not be empty: ");
}

// --- Reads

TEST_F(ReviewStoreOperations, EmptyIdSetsAnswerWithoutSql) {
  statements.clear();
  EXPECT_TRUE(store->readDecisions({}).empty());
  EXPECT_TRUE(store->readDecisionsForEpochs({}).empty());
  EXPECT_TRUE(store->readFragmentDecisions({}).empty());
  EXPECT_TRUE(store->readRelationships({}).empty());
  EXPECT_TRUE(store->readAcceptedEpochEvidence({}).empty());
  EXPECT_TRUE(store->readLineageDecisions({}, {}).empty());
  EXPECT_TRUE(statements.empty());
}

TEST_F(ReviewStoreOperations, WindowReadsSelectHalfOpenOverlap) {
  store->putDecision("before", suggestion("s", clock(9, 0), clock(10, 0)));
  store->putDecision("inside-b", suggestion("s", clock(10, 0), clock(10, 30)));
  store->putDecision("inside-a", suggestion("s", clock(10, 0), clock(10, 20)));
  store->putDecision("after", suggestion("s", clock(11, 0), clock(11, 30)));
  std::vector<std::string> ids;
  for (const auto& [id, decision] : store->readDecisionsInWindow(clock(10, 0), clock(11, 0))) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"inside-a", "inside-b"}));
  const std::string refused = "The review-state window must have positive duration.";
  EXPECT_EQ(errorOf([&] { store->readDecisionsInWindow(clock(10, 0), clock(10, 0)); }), refused);
  EXPECT_EQ(errorOf([&] { store->readContributionOperationsInWindow(clock(11, 0), clock(10, 0)); }), refused);
  EXPECT_EQ(errorOf([&] { store->readActivityCurationsInWindow(clock(10, 0), clock(10, 0)); }), refused);
}

TEST_F(ReviewStoreOperations, CurationsAreUpsertedAndReadByWindow) {
  AutotrackingStoredActivityCuration curation{.correctionId = "corr-2", .suggestionId = kId,
                                              .sessionId = "session-1", .constituentId = "c1",
                                              .operationId = "exclude_entirely",
                                              .duration = std::chrono::minutes(5),
                                              .sourceStartAt = clock(10, 10), .sourceEndAt = clock(10, 15)};
  AutotrackingStoredActivityCuration earlier = curation;
  earlier.correctionId = "corr-3";
  earlier.sourceStartAt = clock(10, 0);
  write([&](Tx& tx) {
    tx.putActivityCuration(curation);
    tx.putActivityCuration(earlier);
    curation.destinationLabel = "Break";
    tx.putActivityCuration(curation);
  });
  EXPECT_EQ(store->readActivityCurationsInWindow(clock(10, 0), clock(11, 0)),
            (std::vector{earlier, curation}));
  write([](Tx& tx) { tx.deleteActivityCuration("corr-3"); });
  EXPECT_EQ(store->readActivityCurationsInWindow(clock(10, 0), clock(11, 0)), (std::vector{curation}));
  EXPECT_TRUE(store->readActivityCurationsInWindow(clock(10, 15), clock(11, 0)).empty());
}

TEST_F(ReviewStoreOperations, LineageStartTextIsFoundForEveryInstantForm) {
  const std::vector<Instant> starts = {at("2025-03-04T08:00:00Z"), at("2025-03-04T08:00:00.000250Z"),
                                       at("1969-07-20T20:17:40.5Z"), Instant::fromMicros(-1)};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    AutotrackingStoredSuggestion::Fields fields;
    fields.sourceSessionId = "s" + std::to_string(i);
    fields.sourceLineageStartAt = starts[i];
    fields.sourceStartAt = clock(12, static_cast<int>(i));
    fields.sourceEndAt = clock(13, 0);
    fields.localProvenance = "{}";
    store->putDecision("d" + std::to_string(i), AutotrackingStoredSuggestion(fields));
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    auto found = store->readLineageDecisions({starts[i]}, {});
    ASSERT_EQ(found.size(), 1u) << reviewInstantText(starts[i]);
    EXPECT_TRUE(found.contains("d" + std::to_string(i)));
  }
}

TEST_F(ReviewStoreOperations, LineageReadFindsOnlyUndecidedDecisionsBySessionOrStart) {
  store->putDecision("pending", suggestion("session-1", clock(9, 0), clock(9, 30)));
  store->putDecision("dismissed", suggestion("session-2", clock(11, 0), clock(11, 30)).copyWith({.dismissed = true}));
  prepare("epoch-1");  // kId, session-1 at 10:00
  statements.clear();
  auto bySession = store->readLineageDecisions({}, {"session-1"});
  EXPECT_EQ(bySession.size(), 1u);
  EXPECT_TRUE(bySession.contains("pending"));
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0],
            "SELECT suggestion_id, decision_json FROM review_decisions WHERE +state IN ('pending', 'dismissed') AND "
            "(source_session_id IN (?)) ORDER BY source_start_micros, suggestion_id");

  std::vector<std::string> ids;
  for (const auto& [id, decision] : store->readLineageDecisions({clock(11, 0), clock(10, 0)}, {"session-1"})) {
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"pending", "dismissed"}));
}

TEST_F(ReviewStoreOperations, PreparedAcceptancesAndDecisionsForEpochs) {
  prepare("epoch-1");
  write([](Tx& tx) { tx.prepareAcceptance(preparation("epoch-0", suggestion("s", clock(14, 0), clock(15, 0)), "a")); });
  store->finalizeAcceptance("epoch-0", "a");
  auto prepared = store->readPreparedAcceptances();
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].suggestionId, kId);
  EXPECT_EQ(prepared[0].epochId, "epoch-1");
  std::vector<std::string> ids;
  for (const auto& [id, decision] : store->readDecisionsForEpochs({"epoch-1", "epoch-0"})) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", kId}));
}

TEST_F(ReviewStoreOperations, MetadataIsUpsertedUnderANonEmptyKey) {
  store->writeSchemaMetadata("completed-undo-r1", "epoch-1");
  store->writeSchemaMetadata("completed-undo-r1", "epoch-2");
  EXPECT_EQ(store->readSchemaMetadata("completed-undo-r1"), "epoch-2");
  EXPECT_EQ(store->readSchemaMetadata("missing"), std::nullopt);
  EXPECT_EQ(errorOf([&] { store->writeSchemaMetadata("", "v"); }),
            "Invalid argument (metadata key): must not be empty: ");
}

TEST_F(ReviewStoreOperations, DamagedRowIsLeftOutOfEveryReadAndNamedOnce) {
  struct Case {
    const char* name;
    const char* table;
    const char* sql;  // damages the row keyed "bad"
    const char* problem;
  };
  const Case cases[] = {
      {"not JSON", "review_decisions", "UPDATE review_decisions SET decision_json = 'not json' WHERE suggestion_id = 'bad'",
       "FormatError"},
      {"unparsable sourceStartAt", "review_decisions",
       "UPDATE review_decisions SET decision_json = json_set(decision_json, '$.sourceStartAt', 'ten past') "
       "WHERE suggestion_id = 'bad'",
       "FormatError"},
      {"missing member", "review_decisions",
       "UPDATE review_decisions SET decision_json = json_remove(decision_json, '$.title') WHERE suggestion_id = 'bad'",
       "TypeError"},
      {"unknown contribution kind", "contribution_review_operations",
       "UPDATE contribution_review_operations SET operation_json = json_set(operation_json, '$.kind', 'teleport') "
       "WHERE operation_id = 'bad'",
       "ArgumentError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::TempDir dir;
    const std::filesystem::path path = dir.file("state.sqlite");
    {
      SqliteAutotrackingReviewStore fresh(path);
      for (const char* id : {"good", "bad"}) {
        fresh.putDecision(id, pendingDecision());
        fresh.putContributionOperation({.operationId = id,
                                        .kind = AutotrackingContributionOperationKind::split,
                                        .sourceSuggestionIds = {"a"},
                                        .resultSuggestionIds = {"b", "c"},
                                        .sourceStartAt = clock(10, 0),
                                        .sourceEndAt = clock(11, 0)});
      }
      fresh.close();
    }
    {
      sqlite::Connection db = sqlite::Connection::open(path);
      // The lineage index cannot hold a document that is not JSON; a file
      // damaged outside SQLite has none.
      db.execute("DROP INDEX review_decisions_lineage_start");
      db.execute(c.sql);
    }
    SqliteAutotrackingReviewStore damaged(path);
    const bool decisionDamaged = std::string(c.table) == "review_decisions";
    const std::vector<std::string> expectDecisions =
        decisionDamaged ? std::vector<std::string>{"good"} : std::vector<std::string>{"bad", "good"};
    auto idsOf = [](const AutotrackingStoredSuggestionMap& map) {
      std::vector<std::string> ids;
      for (const auto& [id, decision] : map) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
      return ids;
    };
    EXPECT_EQ(idsOf(damaged.readDecisions({"good", "bad"})), expectDecisions);
    EXPECT_EQ(idsOf(damaged.readDecisionsInWindow(clock(9, 0), clock(12, 0))), expectDecisions);
    EXPECT_EQ(idsOf(damaged.readLineageDecisions({clock(10, 0)}, {"session-1"})), expectDecisions);
    std::vector<std::string> operations;
    for (const auto& operation : damaged.readContributionOperationsInWindow(clock(9, 0), clock(12, 0))) {
      operations.push_back(operation.operationId);
    }
    EXPECT_EQ(operations, decisionDamaged ? (std::vector<std::string>{"good", "bad"}) : std::vector<std::string>{"good"});
    EXPECT_EQ(damaged.takeDamagedRows(), (std::vector<AutotrackingDamagedReviewRow>{{c.table, "bad", c.problem}}));
    EXPECT_TRUE(damaged.takeDamagedRows().empty());
    // Other time still takes decisions beside the damaged row.
    damaged.writeTransaction([&](Tx& tx) {
      tx.prepareAcceptance(preparation("epoch-far", suggestion("session-2", clock(14, 0), clock(14, 30)), "far"));
    });
    EXPECT_EQ(damaged.finalizeAcceptance("epoch-far", "far").state(), AutotrackingReviewDecisionState::accepted);
    damaged.close();
  }
}

TEST_F(ReviewStoreOperations, DamagedPreparedOrAcceptedRowHoldsItsWindowAgainstPreparation) {
  acceptAs("epoch-1");
  {
    sqlite::Connection db = sqlite::Connection::open(file);
    db.execute("DROP INDEX review_decisions_lineage_start");
    db.execute("UPDATE review_decisions SET decision_json = 'not json' WHERE suggestion_id = ?", {kId});
  }
  EXPECT_EQ(errorOf([&] {
              write([&](Tx& tx) { tx.prepareAcceptance(preparation("epoch-2", pendingDecision(), "overlapping")); });
            }),
            "This source time is already prepared or accepted.");
  EXPECT_EQ(stateOf("overlapping"), "none");
}

TEST_F(ReviewStoreOperations, EveryReadGivesTheDocumentStoredNow) {
  const AutotrackingStoredSuggestion first = suggestion("s", clock(10, 0), clock(10, 30));
  const AutotrackingStoredSuggestion second = first.copyWith({.dismissed = true});
  store->putDecision("a", first);
  store->putDecision("b", first);
  EXPECT_EQ(store->readDecisions({"a", "b"}).size(), 2u);
  store->putDecision("a", second);
  auto read = store->readDecisionsInWindow(clock(10, 0), clock(11, 0));
  EXPECT_TRUE(read.find("a")->dismissed());
  EXPECT_FALSE(read.find("b")->dismissed());
  // Changed behind the store's back, as another instance on the file may.
  {
    sqlite::Connection db = sqlite::Connection::open(file);
    db.execute("UPDATE review_decisions SET decision_json = ? WHERE suggestion_id = 'b'", {second.toJsonText()});
  }
  EXPECT_TRUE(store->readDecisions({"b"}).find("b")->dismissed());
  store->putDecision("a", first);
  EXPECT_FALSE(store->readLineageDecisions({}, {"s"}).find("a")->dismissed());
}

// --- Recovery of a prepared acceptance

TEST_F(ReviewStoreOperations, ResumingRunsTheEpochSideThenFinalizes) {
  prepare("epoch-1");
  std::vector<std::string> completed;
  auto complete = [&completed](AutotrackingPreparedAcceptance prepared) -> Task<void> {
    completed.push_back(prepared.epochId);
    co_return;
  };
  AutotrackingStoredSuggestion done = runTask(store->resumePreparedAcceptance(kId, complete));
  EXPECT_TRUE(done.accepted());
  EXPECT_EQ(stateOf(kId), "accepted");
  AutotrackingStoredSuggestion again = runTask(store->resumePreparedAcceptance(kId, complete));
  EXPECT_EQ(again.toJsonText(), done.toJsonText());
  EXPECT_EQ(completed, (std::vector<std::string>{"epoch-1"}));

  store->putDecision("pending", pendingDecision());
  for (const char* id : {"pending", "missing"}) {
    EXPECT_EQ(errorOf([&] { runTask(store->resumePreparedAcceptance(id, complete)); }),
              "Prepared acceptance not found.");
  }
  EXPECT_EQ(completed.size(), 1u);
}

}  // namespace
}  // namespace qv::autotracking
