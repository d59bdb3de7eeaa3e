// File steps of the legacy import. Copies never follow symbolic links and
// replace their target only by a whole copy (temporary file and rename), so
// an interrupted copy leaves the old target or the new one. A database is
// copied as one unit through SQLite's backup API, with its write-ahead log
// folded in, and the target's own side files are removed first, so a copied
// database never meets another database's log.
#pragma once

#include <filesystem>
#include <vector>

namespace qv::legacy_import {

// The path, then its debug twin ("-debug" appended to or removed from the
// base name before the extension) when that differs.
std::vector<std::filesystem::path> artifactNameVariants(const std::filesystem::path& path);

// The path with "-wal" or "-shm" appended.
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix);

// The entry itself, not what a link points at.
bool isLink(const std::filesystem::path& path);
bool isPlainFile(const std::filesystem::path& path);
bool isPlainDirectory(const std::filesystem::path& path);

void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);
// A source that is no SQLite database is copied as a plain file.
void copyDatabaseUnit(const std::filesystem::path& source, const std::filesystem::path& target);
// Creates the target with missing parents and copies every directory and
// plain file below the source; links and other entries are skipped.
void copyDirectory(const std::filesystem::path& source, const std::filesystem::path& target);

// The sum of the rows of `tables` (soft-deleted ones included), read through
// a read-only connection that is closed in every case. Throws on any error.
std::int64_t countRows(const std::filesystem::path& database, const std::vector<const char*>& tables,
                       const char* column);
// No rows in epochs, users and categories; any error counts as not empty.
bool isEmptyEntryDatabase(const std::filesystem::path& database);

}  // namespace qv::legacy_import
