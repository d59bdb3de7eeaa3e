// Test-only: named points of the entry database's open, seen from outside
// the product. While installed, every SQLite connection the process opens
// reports the statements it runs (an SQLite auto-extension with a statement
// trace), and the points are read off them:
//   "rebuild <table> copied"  the copy into the rebuilt table has run
//   "column <table>.<column> added"  ALTER TABLE ... ADD COLUMN has run
//   "step <v> done"           the step from v is about to store v + 1
//   "version <v> stored"      user_version = v has run and is committed
//   "hook committing"         the hook is about to clear its marker
//   "before-open done"        the open is about to store version 6 last
// A crash test may end the process from the callback (it runs inside SQLite:
// it must not throw); a failure test makes a statement at a point fail
// (SQLite reports it as interrupted).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::schema::migration_testing {

using MigrationPointCallback = std::function<void(std::string_view point)>;

// Process-wide, for connections opened from now on; an empty callback and no
// failure point remove it.
void setMigrationPointCallback(MigrationPointCallback callback);
// The statement running when `point` is reached (for the points before a
// statement) or the next one to run (for those after) fails; once.
void failStatementAfterMigrationPoint(std::optional<std::string> point);

}  // namespace qv::schema::migration_testing
