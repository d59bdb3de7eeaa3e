// Coherent operations of the review store against a partner database file
// of their own: the journal, its recovery after a child is killed between
// steps, and the journals that are set aside instead of blocking.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "quillvane/services/autotracking/review/coherence_test_support.h"
#include "quillvane/services/autotracking/review/sqlite_review_coherence.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

using review_test::FilePartner;

const std::string kNs = kCorrectionsJournalNamespace;

class ReviewCoherenceTest : public ::testing::Test {
 protected:
  std::filesystem::path reviewFile() const { return SqliteAutotrackingReviewStore::databasePathFor(dir_.path()); }
  std::filesystem::path partnerFile() const { return dir_.path() / "corrections.sqlite"; }
  std::filesystem::path journal() const { return reviewFile().string() + ".operation-recovery.sqlite.corrections"; }

  // Sets "state" from before to after and adds one partner row.
  std::function<Task<void>()> operation(SqliteAutotrackingReviewStore& store, FilePartner& partner) {
    return [&store, &partner]() -> Task<void> {
      store.writeSchemaMetadata("state", "after");
      partner.insert("c1");
      co_return;
    };
  }
  void run(SqliteAutotrackingReviewStore& store, FilePartner& partner, std::function<Task<void>()> action) {
    runTask(runCoherentOperation(store, partner, kNs, std::move(action), [] { return true; }));
  }
  CoherentRecoveryOutcome recover(SqliteAutotrackingReviewStore& store, FilePartner& partner) {
    return runTask(recoverCoherentOperations(store, partner, kNs, [] { return true; }));
  }
  std::optional<std::string> envelope() {
    if (!std::filesystem::exists(journal())) return std::nullopt;
    sqlite::Connection db = sqlite::Connection::open(journal());
    std::optional<sqlite::Row> row = db.queryOne("SELECT payload FROM operation_intent WHERE id = 1");
    return row ? std::optional<std::string>(row->getText("payload")) : std::nullopt;
  }
  void writeEnvelope(const std::string& text) {
    sqlite::Connection db = sqlite::Connection::open(journal());
    db.execute("CREATE TABLE IF NOT EXISTS operation_intent (id INTEGER PRIMARY KEY CHECK(id = 1), payload TEXT NOT NULL)");
    db.execute("INSERT OR REPLACE INTO operation_intent(id, payload) VALUES (1, ?)", {text});
  }
  // An envelope over the payload, with a digest that fits it.
  static std::string envelopeOf(const nlohmann::ordered_json& payload, bool coherent = false) {
    nlohmann::ordered_json envelope;
    envelope["payload"] = payload.dump();
    envelope["digest"] = coherentDigest(payload.dump());
    if (coherent) envelope["coherent"] = true;
    return envelope.dump();
  }

  qv::test::TempDir dir_;
};

TEST_F(ReviewCoherenceTest, ACompletedOperationCommitsBothSidesAndLeavesNoIntentOrWitness) {
  SqliteAutotrackingReviewStore store(reviewFile());
  FilePartner partner(partnerFile());
  store.writeSchemaMetadata("state", "before");
  nlohmann::ordered_json journaled;
  partner.onWitness = [&] {
    journaled = nlohmann::ordered_json::parse(nlohmann::json::parse(*envelope())["payload"].get<std::string>());
  };

  run(store, partner, operation(store, partner));

  EXPECT_EQ(store.readSchemaMetadata("state"), "after");
  EXPECT_EQ(partner.count("corrections"), 1);
  EXPECT_EQ(partner.count("review_operation_witness"), 0);
  EXPECT_FALSE(hasCoherentRecovery(store, kNs));
  EXPECT_EQ(partner.completed, 1);
  ASSERT_EQ(journaled["changes"].size(), 1u);
  EXPECT_EQ(journaled["changes"][0].dump(),
            R"({"table":"schema_metadata","key":"[\"state\"]","before":{"key":"state","value":"before"},"after":{"key":"state","value":"after"}})");
}

TEST_F(ReviewCoherenceTest, AFailingActionRollsBothSidesBack) {
  SqliteAutotrackingReviewStore store(reviewFile());
  FilePartner partner(partnerFile());
  store.writeSchemaMetadata("state", "before");
  std::function<Task<void>()> failing = [&]() -> Task<void> {
    store.writeSchemaMetadata("state", "after");
    partner.insert("c1");
    throw tracking::StateError("refused");
    co_return;
  };
  EXPECT_THROW(run(store, partner, failing), tracking::StateError);
  EXPECT_EQ(store.readSchemaMetadata("state"), "before");
  EXPECT_EQ(partner.count("corrections"), 0);
  EXPECT_EQ(partner.discarded, 1);
  EXPECT_FALSE(hasCoherentRecovery(store, kNs));
}

TEST_F(ReviewCoherenceTest, ANestedCallJoinsAndAnOperationWithoutChangesIsStillJournaled) {
  SqliteAutotrackingReviewStore store(reviewFile());
  FilePartner partner(partnerFile());
  std::vector<std::string> payloads;
  partner.onWitness = [&] { payloads.push_back(nlohmann::json::parse(*envelope())["payload"].get<std::string>()); };
  std::function<Task<void>()> outer = [&]() -> Task<void> {
    std::function<Task<void>()> inner = []() -> Task<void> { co_return; };
    co_await runCoherentOperation(store, partner, kNs, inner, [] { return true; });
  };
  run(store, partner, outer);
  ASSERT_EQ(payloads.size(), 1u) << "one intent, one witness";
  EXPECT_EQ(nlohmann::json::parse(payloads[0])["changes"].dump(), "[]");
}

// The journal's records as the plain definition has them: all six tables
// read in full before and after, compared row by row.
nlohmann::ordered_json fullComparison(sqlite::Connection& db,
                                      const std::function<void()>& between) {
  using Json = nlohmann::ordered_json;
  const std::vector<std::pair<std::string, std::vector<std::string>>> tables{
      {"schema_metadata", {"key"}},
      {"review_decisions", {"suggestion_id"}},
      {"accepted_epoch_evidence", {"epoch_id", "constituent_id"}},
      {"review_relationships", {"source_suggestion_id", "related_suggestion_id", "kind"}},
      {"activity_curations", {"correction_id"}},
      {"contribution_review_operations", {"operation_sequence"}}};
  using Rows = std::vector<std::pair<std::string, Json>>;
  auto snapshot = [&] {
    std::vector<Rows> all;
    for (const auto& [table, keys] : tables) {
      Rows rows;
      for (const sqlite::Row& row : db.query("SELECT * FROM " + table)) {
        Json object = Json::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
          std::visit(
              [&](const auto& value) {
                using V = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                  object[row.columns()[i]] = nullptr;
                } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> ||
                                     std::is_same_v<V, std::string>) {
                  object[row.columns()[i]] = value;
                }
              },
              row.values()[i]);
        }
        Json key = Json::array();
        for (const std::string& column : keys) key.push_back(object[column]);
        rows.emplace_back(key.dump(), std::move(object));
      }
      all.push_back(std::move(rows));
    }
    return all;
  };
  const std::vector<Rows> before = snapshot();
  between();
  const std::vector<Rows> after = snapshot();
  Json changes = Json::array();
  for (std::size_t t = 0; t < tables.size(); ++t) {
    auto find = [](const Rows& rows, const std::string& key) {
      for (const auto& [k, row] : rows) {
        if (k == key) return row;
      }
      return Json(nullptr);
    };
    std::vector<std::string> keys;
    for (const auto& entry : before[t]) keys.push_back(entry.first);
    for (const auto& entry : after[t]) {
      if (find(before[t], entry.first).is_null()) keys.push_back(entry.first);
    }
    for (const std::string& key : keys) {
      const Json was = find(before[t], key);
      const Json now = find(after[t], key);
      if (was.dump() == now.dump()) continue;
      changes.push_back({{"table", tables[t].first}, {"key", key}, {"before", was}, {"after", now}});
    }
  }
  return changes;
}

TEST_F(ReviewCoherenceTest, TheJournaledChangesAreThoseOfAFullComparison) {
  SqliteAutotrackingReviewStore store(reviewFile());
  FilePartner partner(partnerFile());
  sqlite::Connection& db = store.coherentConnection();
  db.execute("INSERT INTO review_decisions VALUES ('s5','x',5,6,'pending',NULL,'{}')");
  db.execute("INSERT INTO review_decisions VALUES ('s0','x',1,2,'accepted','e0','{}')");
  db.execute("INSERT INTO accepted_epoch_evidence VALUES ('e0','c2',0,'{}'), ('e0','c1',1,'{}')");
  db.execute("INSERT INTO contribution_review_operations(operation_id, source_start_micros, source_end_micros, "
             "operation_json) VALUES ('op-1',1,2,'{}'), ('op-2',3,4,'{}')");
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases{
      {"rows added out of key order in several tables",
       {"INSERT INTO review_decisions VALUES ('s9','x',1,2,'pending',NULL,'{}')",
        "INSERT INTO review_decisions VALUES ('s1','x',1,2.5,'pending',NULL,'{\"a\":1}')",
        "INSERT INTO review_relationships VALUES ('s9','s1','absorbed'), ('s1','s9','fragment')",
        "INSERT INTO activity_curations VALUES ('k1','s1',1,2,'{}')", "UPDATE schema_metadata SET value = '3'",
        "INSERT INTO schema_metadata VALUES ('a', 'b')"}},
      {"a delete that cascades, a key renamed and an Epoch id moved",
       {"DELETE FROM review_decisions WHERE suggestion_id = 's0'",
        "UPDATE review_decisions SET suggestion_id = 's4' WHERE suggestion_id = 's5'",
        "UPDATE review_decisions SET state = 'accepted', epoch_id = 'e0' WHERE suggestion_id = 's4'"}},
      {"a replacing insert, an upsert and a change undone within the operation",
       {"INSERT OR REPLACE INTO review_decisions VALUES ('s3','x',1,2,'accepted','e0','{}')",
        "INSERT INTO activity_curations VALUES ('k1','s1',1,2,'{\"b\":2}') ON CONFLICT (correction_id) DO UPDATE "
        "SET curation_json = excluded.curation_json",
        "UPDATE review_decisions SET decision_json = '{\"c\":3}' WHERE suggestion_id = 's1'",
        "UPDATE review_decisions SET decision_json = '{\"a\":1}' WHERE suggestion_id = 's1'",
        "DELETE FROM contribution_review_operations WHERE operation_id = 'op-1'",
        "INSERT INTO contribution_review_operations(operation_id, source_start_micros, source_end_micros, "
        "operation_json) VALUES ('op-3',1,2,'{}')"}},
      {"nothing changed", {}},
  };
  for (const Case& c : cases) {
    std::string journaled;
    partner.onWitness = [&] { journaled = nlohmann::json::parse(*envelope())["payload"].get<std::string>(); };
    std::function<Task<void>()> action = [&]() -> Task<void> {
      for (const std::string& statement : c.statements) db.execute(statement);
      // A write of the store that fails leaves its savepoint rolled back.
      EXPECT_THROW(store.writeTransaction([](AutotrackingReviewWriteTransaction& tx) {
        tx.writeSchemaMetadata("rolled back", "1");
        throw tracking::StateError("refused");
      }),
                   tracking::StateError);
      co_return;
    };
    const nlohmann::ordered_json expected = fullComparison(db, [&] { run(store, partner, action); });
    ASSERT_FALSE(journaled.empty()) << c.name;
    EXPECT_EQ(expected.empty(), c.statements.empty()) << c.name;
    EXPECT_EQ(nlohmann::ordered_json::parse(journaled)["changes"].dump(), expected.dump()) << c.name;
  }
}

TEST_F(ReviewCoherenceTest, OnANewFileTheFirstWriteInsideAfterTwoOutsideIsSavepointReviewWriteThree) {
  std::vector<std::string> statements;
  SqliteAutotrackingReviewStore store(reviewFile(), [&](std::string_view sql) { statements.emplace_back(sql); });
  FilePartner partner(partnerFile());
  store.writeSchemaMetadata("a", "1");  // review_write_1: the schema creation was review_write_0
  store.writeSchemaMetadata("b", "1");
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "BEGIN IMMEDIATE"), 3) << "outside, each its own";
  statements.clear();
  std::function<Task<void>()> action = [&]() -> Task<void> {
    store.writeSchemaMetadata("c", "1");
    co_return;
  };

  run(store, partner, action);

  const auto savepoint = std::find(statements.begin(), statements.end(), "SAVEPOINT review_write_3");
  ASSERT_NE(savepoint, statements.end());
  EXPECT_EQ(std::count(statements.begin(), savepoint, "BEGIN IMMEDIATE"), 1) << "the operation's own transaction";
  EXPECT_NE(std::find(savepoint, statements.end(), "RELEASE review_write_3"), statements.end());
  EXPECT_EQ(std::count(statements.begin(), statements.end(), "COMMIT"), 1);
  EXPECT_EQ(store.readSchemaMetadata("c"), "1");
}

TEST_F(ReviewCoherenceTest, UsesFromOutsideTheRunningOperationAreRefusedAndACloseWaitsForItsEnd) {
  SqliteAutotrackingReviewStore store(reviewFile());
  FilePartner partner(partnerFile());
  std::string outside;
  std::function<Task<void>()> closing = [&]() -> Task<void> {
    store.writeSchemaMetadata("state", "inside");
    store.close();
    co_return;
  };
  EXPECT_THROW(run(store, partner, closing), tracking::StateError) << "closed before the persist step";
  EXPECT_TRUE(store.isClosed());
  SqliteAutotrackingReviewStore reopened(reviewFile());
  EXPECT_EQ(reopened.readSchemaMetadata("state"), std::nullopt);
}

TEST_F(ReviewCoherenceTest, ReplayDeletesBeforeItUpsertsAndKeepsAllKeyRowsWithDoNothing) {
  // Epoch e1 moves from decision s1 (deleted) to s2 (new): the unique
  // epoch_id would collide if the upsert came first.
  SqliteAutotrackingReviewStore store(reviewFile());
  FilePartner partner(partnerFile());
  auto decision = [](const char* id, const char* epoch) {
    return nlohmann::ordered_json{{"suggestion_id", id}, {"source_session_id", "s"}, {"source_start_micros", 1},
                                  {"source_end_micros", 2}, {"state", "accepted"}, {"epoch_id", epoch},
                                  {"decision_json", "{}"}};
  };
  store.coherentConnection().execute(
      "INSERT INTO review_decisions VALUES ('s1','s',1,2,'accepted','e1','{}')");
  nlohmann::ordered_json relationship{{"source_suggestion_id", "s2"}, {"related_suggestion_id", "s1"}, {"kind", "absorbed"}};
  nlohmann::ordered_json payload;
  payload["token"] = "8f0e2b9c-1111-4222-8333-444455556666";
  payload["changes"] = nlohmann::ordered_json::array(
      {{{"table", "review_decisions"}, {"key", R"(["s1"])"}, {"before", decision("s1", "e1")}, {"after", nullptr}},
       {{"table", "review_decisions"}, {"key", R"(["s2"])"}, {"before", nullptr}, {"after", decision("s2", "e1")}},
       {{"table", "review_relationships"}, {"key", R"(["s2","s1","absorbed"])"}, {"before", nullptr},
        {"after", relationship}}});
  writeEnvelope(envelopeOf(payload));
  partner.writeWitness(payload["token"], coherentDigest(payload.dump()));

  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      writeEnvelope(envelopeOf(payload));
      partner.writeWitness(payload["token"], coherentDigest(payload.dump()));
    }
    EXPECT_TRUE(recover(store, partner).recovered) << "replay is idempotent, pass " << pass;
    const sqlite::Rows rows = store.coherentConnection().query("SELECT suggestion_id, epoch_id FROM review_decisions");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].getText("suggestion_id"), "s2");
    EXPECT_EQ(store.coherentConnection().query("SELECT * FROM review_relationships").size(), 1u);
  }
  EXPECT_FALSE(hasCoherentRecovery(store, kNs));
  EXPECT_EQ(partner.count("review_operation_witness"), 0);
}

TEST_F(ReviewCoherenceTest, AnUntrustworthyJournalIsSetAsideAndThePartnerReleased) {
  const std::string token = "8f0e2b9c-1111-4222-8333-444455556666";
  auto metadata = [](const char* value) { return nlohmann::ordered_json{{"key", "state"}, {"value", value}}; };
  auto payloadWith = [&](nlohmann::ordered_json change) {
    nlohmann::ordered_json payload;
    payload["token"] = token;
    payload["changes"] = nlohmann::ordered_json::array({std::move(change)});
    return payload;
  };
  const nlohmann::ordered_json fine =
      payloadWith({{"table", "schema_metadata"}, {"key", R"(["state"])"}, {"before", metadata("before")},
                   {"after", metadata("after")}});
  struct Case {
    const char* name;
    std::string envelope;
    std::optional<std::string> witness;
    std::string reason;
  };
  nlohmann::ordered_json tampered = nlohmann::ordered_json::parse(envelopeOf(fine));
  tampered["payload"] = tampered["payload"].get<std::string>() + " ";
  nlohmann::ordered_json changedRow = fine;
  changedRow["changes"][0]["before"] = metadata("other");
  changedRow["changes"][0]["after"] = metadata("else");
  nlohmann::ordered_json injected = fine;
  injected["changes"][0]["after"] = {{"key", "state"}, {"value = 'x'; DROP TABLE review_decisions; --", "v"}};
  const nlohmann::ordered_json unknownTable =
      payloadWith({{"table", "sqlite_master"}, {"key", R"(["x"])"}, {"before", nullptr}, {"after", nullptr}});
  const std::vector<Case> cases{
      {"payload altered", tampered.dump(), std::nullopt, "The local review operation recovery journal is damaged."},
      {"witness disagrees", envelopeOf(fine), std::string(64, 'a'), "The Epoch and review operation witnesses disagree."},
      {"row changed since", envelopeOf(changedRow), coherentDigest(changedRow.dump()),
       "A review row changed before operation recovery."},
      {"unknown table", envelopeOf(unknownTable), coherentDigest(unknownTable.dump()), "Unknown review recovery table."},
      {"column of no table", envelopeOf(injected), coherentDigest(injected.dump()),
       "The local review operation recovery journal is damaged."},
      {"not JSON", "{\"payload\":", std::nullopt, "The local review operation recovery journal is damaged."},
  };
  for (const Case& c : cases) {
    qv::test::TempDir dir;
    const std::filesystem::path file = SqliteAutotrackingReviewStore::databasePathFor(dir.path());
    SqliteAutotrackingReviewStore store(file);
    FilePartner partner(dir.path() / "corrections.sqlite");
    store.writeSchemaMetadata("state", "before");
    const std::filesystem::path path = file.string() + ".operation-recovery.sqlite.corrections";
    {
      sqlite::Connection db = sqlite::Connection::open(path);
      db.execute("CREATE TABLE operation_intent (id INTEGER PRIMARY KEY CHECK(id = 1), payload TEXT NOT NULL)");
      db.execute("INSERT INTO operation_intent(id, payload) VALUES (1, ?)", {c.envelope});
    }
    if (c.witness) partner.writeWitness(token, *c.witness);

    const CoherentRecoveryOutcome outcome = recover(store, partner);

    ASSERT_TRUE(outcome.setAside.has_value()) << c.name;
    EXPECT_EQ(outcome.reason, c.reason) << c.name;
    EXPECT_TRUE(std::filesystem::exists(*outcome.setAside)) << c.name;
    EXPECT_TRUE(outcome.setAside->filename().string().starts_with(path.filename().string() + ".damaged-")) << c.name;
    EXPECT_FALSE(hasCoherentRecovery(store, kNs)) << c.name;
    EXPECT_EQ(partner.count("review_operation_witness"), 0) << c.name;
    EXPECT_EQ(partner.completed, 1) << c.name;
    EXPECT_EQ(store.readSchemaMetadata("state"), "before") << c.name;
    EXPECT_EQ(store.coherentConnection().query("SELECT * FROM review_decisions").size(), 0u) << c.name;
  }
}

TEST_F(ReviewCoherenceTest, ANamespaceMustBeLowerCaseLetters) {
  SqliteAutotrackingReviewStore store(reviewFile());
  for (const char* ns : {"", "Epochs", "../x", "a-b"}) {
    EXPECT_THROW(hasCoherentRecovery(store, ns), tracking::ArgumentError) << ns;
  }
  EXPECT_FALSE(hasCoherentRecovery(store, "epochs"));
}

// --- A child runs the operation and is killed at one step; the parent
// recovers what it left.

TEST(ReviewCoherentCrashChild, RunsUntilKilled) {
  const char* dir = std::getenv("QV_COHERENT_DIR");
  const char* at = std::getenv("QV_COHERENT_CRASH_AT");
  if (!dir || !at) GTEST_SKIP() << "runs only as a child";
  SqliteAutotrackingReviewStore store(SqliteAutotrackingReviewStore::databasePathFor(dir));
  FilePartner partner(std::filesystem::path(dir) / "corrections.sqlite");
  review_test::CrashingPartner crashing(partner, store, at);
  std::function<Task<void>()> action = [&]() -> Task<void> {
    store.writeSchemaMetadata("state", "after");
    partner.insert("c1");
    co_return;
  };
  runTask(runCoherentOperation(store, crashing, kNs, action, [] { return true; }));
  std::_Exit(3);
}

class ReviewCoherentCrash : public ReviewCoherenceTest {};

TEST_F(ReviewCoherentCrash, RecoveryLeavesEachSideBeforeOrAfterAndNothingPending) {
  struct Case {
    const char* crashAt;
    const char* reviewAtCrash;  // what the child left
    const char* reviewAfterRecovery;
    std::int64_t partnerRows;
  };
  const Case cases[] = {{review_test::kCrashBeforePartnerCommit, "before", "before", 0},
                        {review_test::kCrashAfterPartnerCommit, "before", "after", 1},
                        {review_test::kCrashAfterReviewCommit, "after", "after", 1},
                        {review_test::kCrashAfterMarkingCoherent, "after", "after", 1},
                        {review_test::kCrashAfterClearingWitness, "after", "after", 1}};
  for (const Case& c : cases) {
    qv::test::TempDir dir;
    {
      SqliteAutotrackingReviewStore seed(SqliteAutotrackingReviewStore::databasePathFor(dir.path()));
      seed.writeSchemaMetadata("state", "before");
      FilePartner created(dir.path() / "corrections.sqlite");
    }
    const pid_t child = qv::test::spawnSelfCase("ReviewCoherentCrashChild.RunsUntilKilled",
                                            {"QV_COHERENT_DIR=" + dir.path().string(),
                                             std::string("QV_COHERENT_CRASH_AT=") + c.crashAt});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.crashAt;

    const std::filesystem::path file = SqliteAutotrackingReviewStore::databasePathFor(dir.path());
    SqliteAutotrackingReviewStore store(file);
    FilePartner partner(dir.path() / "corrections.sqlite");
    ASSERT_TRUE(hasCoherentRecovery(store, kNs)) << c.crashAt;
    ASSERT_EQ(store.readSchemaMetadata("state"), c.reviewAtCrash) << "killed at another step than " << c.crashAt;

    const CoherentRecoveryOutcome outcome = recover(store, partner);

    EXPECT_TRUE(outcome.recovered) << c.crashAt;
    EXPECT_FALSE(outcome.setAside.has_value()) << c.crashAt;
    EXPECT_EQ(store.readSchemaMetadata("state"), c.reviewAfterRecovery) << c.crashAt;
    EXPECT_EQ(partner.count("corrections"), c.partnerRows) << c.crashAt;
    EXPECT_EQ(partner.count("review_operation_witness"), 0) << c.crashAt;
    EXPECT_FALSE(hasCoherentRecovery(store, kNs)) << c.crashAt;
    EXPECT_FALSE(recover(store, partner).recovered) << "a second recovery finds nothing";
    EXPECT_EQ(store.readSchemaMetadata("state"), c.reviewAfterRecovery) << c.crashAt;
  }
}

}  // namespace
}  // namespace qv::autotracking
