#include "tracking_storage/raw_event_journal_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "testing/fakes/temp_dir.h"
#include "tracking_storage/storage_database.h"

namespace qv::tracking {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

Instant at(std::int64_t seconds) { return Instant::fromSeconds(1'780'000'000 + seconds); }

RawActivityEvent event(const std::string& id, std::int64_t seconds, CollectorEventType type = CollectorEventType::active) {
  RawActivityEvent e;
  e.eventId = id;
  e.collectorKey = "x11";
  e.collectorSequence = seconds;
  e.bootSessionId = "boot-1";
  e.observedAt = at(seconds);
  e.recordedAt = at(seconds) + Duration(250);
  e.normalizationRulesetVersion = "normalization.v2";
  e.eventType = type;
  return e;
}

RawActivityEvent subject(const std::string& id, std::int64_t seconds) {
  RawActivityEvent e = event(id, seconds, CollectorEventType::focusChanged);
  e.subjectAppId = "org.editor";
  e.subjectWindowTitleRaw = "notes.txt";
  return e;
}

std::vector<std::string> ids(const RawEventJournalReplayWindow& window) {
  std::vector<std::string> out;
  for (const auto& e : window.events) out.push_back(e.eventId);
  return out;
}

class RawEventJournalStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.file("events.sqlite"); }
  test::TempDir dir_;
};

TEST_F(RawEventJournalStoreTest, ASyncedInsertReturnsTheConnectionToNormal) {
  auto store = RawEventJournalStore::file(path());
  const auto level = [&] { return store.connection().queryOne("PRAGMA synchronous")->getInt("synchronous"); };
  ASSERT_EQ(level(), 1);
  EXPECT_TRUE(store.insert(event("lock", 1, CollectorEventType::screenLocked), true));
  EXPECT_EQ(level(), 1);
  EXPECT_FALSE(store.insert(event("lock", 1, CollectorEventType::screenLocked), true));
  // A failing statement leaves the level as it found it too.
  RawActivityEvent broken = event("broken", 2, CollectorEventType::screenLocked);
  store.connection().execute("CREATE TRIGGER refuse BEFORE INSERT ON raw_event_journal "
                             "WHEN NEW.event_id = 'broken' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_ANY_THROW(store.insert(broken, true));
  EXPECT_EQ(level(), 1);
  EXPECT_EQ(store.count(), 1);
  // SQLite refuses a change of level inside a transaction: the insert goes
  // in under the caller's commit.
  store.connection().transaction([&] {
    EXPECT_TRUE(store.insert(event("unlock", 3, CollectorEventType::screenUnlocked), true));
  });
  EXPECT_EQ(store.count(), 2);
}

TEST_F(RawEventJournalStoreTest, InsertTellsWhetherTheEventWasNew) {
  auto store = RawEventJournalStore::file(path());
  EXPECT_TRUE(store.insert(event("a", 1)));
  EXPECT_FALSE(store.insert(event("a", 1)));
  EXPECT_TRUE(store.insert(event("b", 2)));
  // An ignored insert after an update of another table still reports nothing new.
  store.connection().execute("CREATE TABLE side (x INTEGER)");
  store.connection().execute("INSERT INTO side VALUES (1), (2)");
  EXPECT_FALSE(store.insert(event("b", 2)));
  EXPECT_EQ(store.count(), 2);
}

TEST_F(RawEventJournalStoreTest, NewFileIsCurrentPrivateAndReopensWithItsData) {
  auto store = RawEventJournalStore::file(path());
  EXPECT_EQ(store.connection().userVersion(), 5);
  EXPECT_TRUE(store.connection().queryOne("SELECT 1 FROM sqlite_master WHERE name = ?",
                                          {std::string("idx_raw_event_journal_lifecycle_context")}));
  EXPECT_EQ(store.connection().queryOne("PRAGMA journal_mode")->getText("journal_mode"), "wal");
  store.insert(subject("a", 1));
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat info{};
    ASSERT_EQ(::stat((path().string() + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
  }
  store.close();

  auto again = RawEventJournalStore::file(path());
  EXPECT_EQ(again.count(), 1);
  EXPECT_EQ(again.connection().userVersion(), 5);
}

TEST_F(RawEventJournalStoreTest, NewerVersionIsKept) {
  {
    auto store = RawEventJournalStore::file(path());
    store.connection().setUserVersion(7);
  }
  auto store = RawEventJournalStore::file(path());
  EXPECT_EQ(store.connection().userVersion(), 7);
}

TEST_F(RawEventJournalStoreTest, OldJournalGainsItsColumnsAndIndex) {
  {
    auto db = sqlite::Connection::open(path());
    db.executeScript(
        "CREATE TABLE raw_event_journal (event_id TEXT PRIMARY KEY, collector_key TEXT NOT NULL, "
        "collector_sequence INTEGER NOT NULL, boot_session_id TEXT NOT NULL, observed_at TEXT NOT NULL, "
        "observed_at_epoch_us INTEGER NOT NULL, recorded_at TEXT NOT NULL, recorded_at_epoch_us INTEGER NOT NULL, "
        "normalization_ruleset_version TEXT NOT NULL, event_type TEXT NOT NULL, subject_app_id TEXT, "
        "subject_app_name_raw TEXT, subject_window_id_raw TEXT, subject_window_title_raw TEXT, subject_url_raw TEXT, "
        "workspace_id_raw TEXT, is_idle INTEGER NOT NULL, is_locked INTEGER NOT NULL, is_fullscreen INTEGER NOT NULL, "
        "is_system_window INTEGER NOT NULL, is_private_match INTEGER NOT NULL, is_excluded_match INTEGER NOT NULL, "
        "suggestion_policy TEXT NOT NULL, redaction_policy_applied TEXT NOT NULL, "
        "matched_privacy_actions_json TEXT NOT NULL, normalized_subject_fingerprint TEXT, payload_json TEXT);"
        "INSERT INTO raw_event_journal VALUES ('old', 'x11', 1, 'boot-1', '2026-05-28T20:26:41.000Z', "
        "1780000001000000, '2026-05-28T20:26:41.000Z', 1780000001000000, 'normalization.v2', 'active', NULL, NULL, "
        "NULL, NULL, NULL, NULL, 0, 1, 0, 0, 0, 0, 'normal', 'none', '[]', NULL, NULL);"
        "PRAGMA user_version = 3;");
  }
  auto store = RawEventJournalStore::file(path());
  EXPECT_EQ(store.connection().userVersion(), 5);
  std::vector<std::string> types;
  for (const auto& info : store.connection().columnsOf("raw_event_journal")) {
    if (info.name == "authoritative_lock_state" || info.name == "lifecycle_order") types.push_back(info.type);
  }
  EXPECT_THAT(types, ElementsAre("INTEGER", "INTEGER"));
  auto window = store.replayWindowWithPredecessor(at(0), at(10));
  ASSERT_EQ(window.events.size(), 1u);
  EXPECT_TRUE(window.events[0].isLocked);
  EXPECT_FALSE(window.events[0].authoritativeLockState.has_value());
  EXPECT_FALSE(window.events[0].lifecycleOrder.has_value());
}

TEST_F(RawEventJournalStoreTest, RoundTripsEveryFieldAndIgnoresDuplicates) {
  auto store = RawEventJournalStore::file(path());
  RawActivityEvent full = subject("full", 5);
  full.observedAt = full.observedAt + Duration(125);
  full.subjectAppNameRaw = "Editor";
  full.subjectWindowIdRaw = "0x1";
  full.subjectUrlRaw = "https://example.test/a";
  full.workspaceIdRaw = "2";
  full.isIdle = true;
  full.isFullscreen = true;
  full.authoritativeLockState = false;
  full.lifecycleOrder = 3;
  full.isPrivateMatch = true;
  full.isExcludedMatch = true;
  full.suggestionPolicy = SuggestionPolicy::localOnly;
  full.redactionPolicyApplied = RedactionPolicyApplied::titleRedacted;
  full.matchedPrivacyActions = {PrivacyRuleAction::redactTitle, PrivacyRuleAction::localOnly};
  full.normalizedSubjectFingerprint = "app:org.editor";
  full.payloadJson = R"({"kind":"x"})";
  store.insert(full);
  RawActivityEvent changed = full;
  changed.subjectWindowTitleRaw = "other";
  store.insert(changed);
  EXPECT_EQ(store.count(), 1);

  auto row = store.connection().queryOne("SELECT * FROM raw_event_journal");
  EXPECT_EQ(row->getText("observed_at"), "2026-05-28T20:26:45.000125Z");
  EXPECT_EQ(row->getText("recorded_at"), "2026-05-28T20:26:45.000250Z");
  EXPECT_EQ(row->getText("matched_privacy_actions_json"), R"(["localOnly","redactTitle"])");

  auto window = store.replayWindowWithPredecessor(at(0), at(10));
  ASSERT_EQ(window.events.size(), 1u);
  EXPECT_EQ(window.events[0], full);
}

TEST_F(RawEventJournalStoreTest, EventIdsInWindowIncludeBothBounds) {
  auto store = RawEventJournalStore::file(path());
  for (int s : {1, 2, 3, 4}) store.insert(event("e" + std::to_string(s), s));
  EXPECT_THAT(store.eventIdsInWindow(at(2), at(3)), UnorderedElementsAre("e2", "e3"));
  EXPECT_TRUE(store.eventIdsInWindow(at(3), at(2)).empty());
}

TEST_F(RawEventJournalStoreTest, ReplayBoundsAndPredecessors) {
  auto store = RawEventJournalStore::file(path());
  store.insert(subject("s1", 1));
  store.insert(event("a2", 2));
  store.insert(event("w10", 10));
  store.insert(event("w20", 20));
  RawActivityEvent late = event("w20+1us", 20);
  late.observedAt = late.observedAt + Duration(1);
  store.insert(late);

  // Inclusive bounds; the microsecond after `to` is out.
  auto window = store.replayWindowWithPredecessor(at(10), at(20));
  EXPECT_THAT(ids(window), ElementsAre("s1", "a2", "w10", "w20"));
  EXPECT_EQ(window.predecessorRowCount, 2);
  EXPECT_EQ(window.examinedRowCount, 4);

  // from == to: the rows at exactly that microsecond plus predecessors.
  auto point = store.replayWindowWithPredecessor(at(10), at(10));
  EXPECT_THAT(ids(point), ElementsAre("s1", "a2", "w10"));

  // No rows before from: no predecessors.
  auto first = store.replayWindowWithPredecessor(at(1), at(2));
  EXPECT_THAT(ids(first), ElementsAre("s1", "a2"));
  EXPECT_EQ(first.predecessorRowCount, 0);

  // from after to: empty without a query.
  auto inverted = store.replayWindowWithPredecessor(at(20), at(10));
  EXPECT_TRUE(inverted.events.empty());
  EXPECT_EQ(inverted.examinedRowCount, 0);
}

TEST_F(RawEventJournalStoreTest, SetsThatPickTheSameRowYieldItOnce) {
  auto store = RawEventJournalStore::file(path());
  store.insert(subject("old-subject", 1));
  // The newest row before the window is a subject row and the immediate
  // anchor at once.
  store.insert(subject("anchor", 5));
  store.insert(event("w", 10));
  auto window = store.replayWindowWithPredecessor(at(10), at(10));
  EXPECT_THAT(ids(window), ElementsAre("anchor", "w"));
  EXPECT_EQ(window.predecessorRowCount, 1);
}

TEST_F(RawEventJournalStoreTest, StateContextBringsItsSubjectAnchors) {
  auto store = RawEventJournalStore::file(path());
  store.insert(subject("subject-before-state", 1));
  RawActivityEvent locked = event("locked", 2, CollectorEventType::screenLocked);
  locked.isLocked = true;
  store.insert(locked);
  store.insert(subject("subject-after-state", 3));
  store.insert(event("noise", 4));
  store.insert(event("idle-end", 5, CollectorEventType::idleEnded));
  store.insert(subject("newest-subject", 6));
  store.insert(event("plain", 7));
  RawActivityEvent unavailable = event("unavailable", 8, CollectorEventType::collectorStateChanged);
  unavailable.payloadJson = R"({"kind":"captureUnavailable"})";
  unavailable.suggestionPolicy = SuggestionPolicy::neverSuggest;
  store.insert(unavailable);
  store.insert(event("w", 20));
  auto window = store.replayWindowWithPredecessor(at(20), at(30));
  // State context: locked, idle-end, unavailable; state start: locked.
  // Subject anchor before it, two newest subjects from it on; subject anchor
  // of the window; immediate anchor. "noise" and "plain" stay out.
  EXPECT_THAT(ids(window), ElementsAre("subject-before-state", "locked", "subject-after-state", "idle-end",
                                       "newest-subject", "unavailable", "w"));
  EXPECT_EQ(window.predecessorRowCount, 6);
}

TEST_F(RawEventJournalStoreTest, UnknownStoredNamesAndValuesOfTheWrongKindFailTheReplay) {
  struct Case {
    const char* column;
    const char* value;
  };
  // Text in an integer column and a blob in a text column keep their kind.
  for (const Case& c : {Case{"event_type", "'teleported'"}, Case{"suggestion_policy", "'sometimes'"},
                        Case{"matched_privacy_actions_json", "'[\"nope\"]'"},
                        Case{"matched_privacy_actions_json", "'{}'"}, Case{"collector_sequence", "'seven'"},
                        Case{"observed_at", "'yesterday'"}, Case{"recorded_at", "'2026-02-30T10:00:00.000Z'"},
                        Case{"lifecycle_order", "'first'"}, Case{"boot_session_id", "x'00'"},
                        Case{"subject_window_title_raw", "x'41'"}}) {
    SCOPED_TRACE(c.column);
    test::TempDir dir;
    auto store = RawEventJournalStore::file(dir.file("j.sqlite"));
    store.insert(event("good", 1));
    store.insert(event("bad", 2));
    store.connection().execute(std::string("UPDATE raw_event_journal SET ") + c.column + " = " + c.value +
                               " WHERE event_id = 'bad'");
    EXPECT_ANY_THROW(store.replayWindowWithPredecessor(at(0), at(10)));
  }
}

TEST_F(RawEventJournalStoreTest, EveryContextSetUsesItsIndex) {
  auto store = RawEventJournalStore::file(path());
  std::string plan;
  std::vector<std::string> lines;
  for (const auto& row : store.connection().query("EXPLAIN QUERY PLAN " + RawEventJournalStore::replayStatement(),
                                                  sqlite::Args(10, sqlite::Value{std::int64_t{1}}))) {
    plan += row.getText("detail") + "\n";
    lines.push_back(row.getText("detail"));
  }
  // A context set that sorted its rows would have read the whole history
  // before the window instead of stopping after one or two rows: the only
  // sorts are of the state context (nine rows at most) and of the result.
  int sorts = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "USE TEMP B-TREE FOR ORDER BY") continue;
    ++sorts;
    bool ofStateContext = i > 0 && lines[i - 1] == "SCAN state_context";
    bool ofResult = i > 0 && lines[i - 1].find("sqlite_autoindex_raw_event_journal_1") != std::string::npos;
    EXPECT_TRUE(ofStateContext || ofResult) << plan;
  }
  EXPECT_EQ(sorts, 2) << plan;
  for (const char* index :
       {"idx_raw_event_journal_subject_context", "idx_raw_event_journal_idle_context",
        "idx_raw_event_journal_lock_context", "idx_raw_event_journal_suspend_context",
        "idx_raw_event_journal_lifecycle_context", "idx_raw_event_journal_availability_context",
        "idx_raw_event_journal_replay"}) {
    EXPECT_THAT(plan, HasSubstr(std::string("INDEX ") + index + " (observed_at_epoch_us")) << plan;
  }
  EXPECT_THAT(plan, ::testing::Not(HasSubstr("SCAN raw_event_journal\n"))) << plan;
}

}  // namespace
}  // namespace qv::tracking
