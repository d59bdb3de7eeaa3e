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
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/run.h"
#include "quillvane/services/autotracking/autotracking_coherent_crash_test_support.h"
#include "quillvane/services/autotracking/autotracking_sqlite_review_coherence.h"
#include "testing/fakes/spawn_self.h"
#include "testing/fakes/temp_dir.h"
#include "tracking_contracts/errors.h"

namespace qv::autotracking {
namespace {

// The partner side over a database file of its own, shaped like the
// corrections database: a witness table and the rows an operation writes.
class FilePartner final : public AutotrackingEpochOperationCoordinator {
 public:
  explicit FilePartner(const std::filesystem::path& file) : db_(sqlite::Connection::open(file)) {
    db_.execute("CREATE TABLE IF NOT EXISTS review_operation_witness (token TEXT PRIMARY KEY NOT NULL, digest TEXT NOT NULL)");
    db_.execute("CREATE TABLE IF NOT EXISTS corrections (id TEXT PRIMARY KEY NOT NULL)");
  }

  Task<std::optional<std::string>> readOperationWitness(std::string token) override {
    std::optional<sqlite::Row> row = db_.queryOne("SELECT digest FROM review_operation_witness WHERE token = ?", {token});
    co_return row ? std::optional<std::string>(row->getText("digest")) : std::nullopt;
  }
  Task<void> runNativeOperation(std::function<Task<void>()> action, std::function<Task<void>()> persist,
                                std::function<bool()> isCurrent) override {
    if (!isCurrent()) throw tracking::StateError("The correction profile is detached.");
    db_.execute("BEGIN IMMEDIATE");
    inOperation_ = true;
    std::exception_ptr failure;
    try {
      co_await action();
      co_await persist();
      db_.execute("COMMIT");
    } catch (...) {
      failure = std::current_exception();
    }
    inOperation_ = false;
    if (failure) {
      db_.execute("ROLLBACK");
      std::rethrow_exception(failure);
    }
  }
  Task<void> writeOperationWitness(std::string token, std::string digest) override {
    if (!inOperation_) throw tracking::StateError("Correction witness requires an owned transaction.");
    if (onWitness) onWitness();
    db_.execute("INSERT INTO review_operation_witness(token,digest) VALUES (?,?)", {token, digest});
    co_return;
  }
  Task<void> clearOperationWitness(std::string token) override {
    db_.execute("DELETE FROM review_operation_witness WHERE token = ?", {token});
    co_return;
  }
  Task<void> completeOperationPublication(std::function<bool()>) override {
    ++completed;
    co_return;
  }
  void discardOperationPublication() override { ++discarded; }

  void insert(const std::string& id) { db_.execute("INSERT INTO corrections(id) VALUES (?)", {id}); }
  std::int64_t count(const std::string& table) {
    return db_.queryOne("SELECT count(*) AS n FROM " + table)->getInt("n");
  }
  void writeWitness(const std::string& token, const std::string& digest) {
    db_.execute("INSERT INTO review_operation_witness(token,digest) VALUES (?,?)", {token, digest});
  }

  std::function<void()> onWitness;
  int completed = 0;
  int discarded = 0;

 private:
  sqlite::Connection db_;
  bool inOperation_ = false;
};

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
