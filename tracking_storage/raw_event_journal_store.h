// The raw event journal: one row per normalized event, append-only. Replays a
// review window together with the few earlier rows that describe the state in
// force when the window begins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/time/instant.h"
#include "sql/sqlite/connection.h"
#include "tracking_contracts/raw_activity_event.h"

namespace qv::tracking {

struct RawEventJournalReplayWindow {
  std::vector<RawActivityEvent> events;  // journal order
  std::int64_t examinedRowCount = 0;
  std::int64_t predecessorRowCount = 0;  // events observed before the window's start
};

class RawEventJournalStore {
 public:
  // Opens the journal (the parent directory must exist) and brings its schema
  // up to date. The store, its connection and its statements are used by one
  // thread at a time.
  static RawEventJournalStore file(const std::filesystem::path& journalFile);

  // A duplicate event id is ignored: the first content stays. True when the
  // event was new to the journal. `synced` commits with synchronous=FULL, so
  // the row is on disk when this returns (a peer is told after it); other
  // inserts keep the connection's NORMAL, which a power cut may undo. Inside
  // an open transaction the level stays as it is: the commit is the caller's.
  bool insert(const RawActivityEvent& event, bool synced = false);
  std::int64_t count();
  // Ids of the events observed within [from, to], both bounds included.
  std::unordered_set<std::string> eventIdsInWindow(Instant from, Instant to);
  // The window's events with their predecessor context, in one statement.
  // A stored name outside its enumeration fails the whole replay.
  RawEventJournalReplayWindow replayWindowWithPredecessor(Instant from, Instant to);
  void close();

  // The replay statement, for plan checks.
  static const std::string& replayStatement();
  sqlite::Connection& connection() { return db_; }

 private:
  explicit RawEventJournalStore(sqlite::Connection db) : db_(std::move(db)) {}
  sqlite::Connection db_;
};

// The journal's schema routine, also run on every open.
void createRawEventJournalSchema(sqlite::Connection& db);
RawActivityEvent rawActivityEventFromRow(const sqlite::Row& row);

}  // namespace qv::tracking
