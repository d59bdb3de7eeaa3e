// The open of the entry database's schema: creation of a new file, the
// upgrade chain of an older one, the before-open hook and the stored
// version. A file newer than version 6 is refused before anything is
// written. While an upgrade whose hook is still due is in flight, the file's
// application id names the version the upgrade started from, so an open
// that follows a crash or a failed hook runs that hook again; it is set in
// the first step's transaction and cleared in the hook's own, and a file
// that opened cleanly never keeps it. Last, every open creates the additive
// indexes a file lacks; they and the version stored at the end commit with
// the hook (without a hook, in one transaction after the privacy repair).
#pragma once

#include "base/async/task.h"

namespace qv::schema {
class Database;
}

namespace qv::schema::migrations {

// Runs inside the database's open; statements skip the wait for the open.
Task<void> openEntrySchema(Database& database);

// The pending-hook marker (SQLite's application_id): 0 when none is due.
Task<int> pendingHookVersion(Database& database);

}  // namespace qv::schema::migrations
