// Test and benchmark support, in the test-only library qv_schema_testing:
// entry-database files of an older schema version (1 to 5), built the way
// that version built them, through the CRDT store, so every row carries its
// hidden columns and stamps. Version 1 has integer ids in `epochs` and
// `categories`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/async/clock.h"
#include "crdt/store/sqlite_crdt.h"

namespace qv::schema::migrations {

// Creates the tables of `version` on a new file and stores the version.
// Throws std::invalid_argument for a version outside 1 to 5.
void createSchemaFile(const std::filesystem::path& file, int version, const Clock& clock);

// The file's CRDT store, every table tracked, for writing fixture rows.
std::unique_ptr<crdt::SqliteCrdt> openFixtureStore(const std::filesystem::path& file, const Clock& clock);

// `count` Epochs with text ids in a version-2 file, in one transaction.
void fillVersion2Epochs(crdt::SqliteCrdt& store, std::size_t count);

}  // namespace qv::schema::migrations
