// Fixed snapshots of the entry database's earlier shapes (versions 2 to 6):
// for each table, its declared columns in order and the CREATE TABLE that
// builds it. The CRDT layer appends the four hidden columns to every one.
// Versions 2 to 4 are frozen here; 5 and 6 are the live table descriptions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::schema::migrations {

struct TableShape {
  std::string name;
  std::vector<std::string> columns;  // declared columns, hidden ones not listed
  // Creates the table under `tableName` (the shape's own name by default).
  std::string createStatement(std::string_view tableName = {}) const;

  std::string body;     // "(...)" with columns and table constraints
  std::string options;  // e.g. " WITHOUT ROWID"
};

struct SchemaSnapshot {
  int version = 0;
  std::vector<TableShape> tables;
  std::vector<std::string> indexStatements;

  // Throws std::out_of_range for a table the version lacks.
  const TableShape& table(std::string_view name) const;
};

const SchemaSnapshot& Schema2();
const SchemaSnapshot& Schema3();
const SchemaSnapshot& Schema4();
const SchemaSnapshot& Schema5();
const SchemaSnapshot& Schema6();
// The snapshot of `version` (2 to 6); std::invalid_argument otherwise.
const SchemaSnapshot& schemaSnapshot(int version);

// Indexes without a version of their own: every open creates the ones a
// file lacks, after its upgrade, so a file of any version gains them and an
// older build still opens the file (the version and the tables a peer or
// the sync container sees stay as they are). They keep the Epoch store's
// reads on every write from scanning the whole table: the running rows,
// the newest-first window, the rows sealed under one data key, and an
// Epoch's worklog record.
struct AdditiveIndex {
  std::string name;
  std::string createStatement;  // CREATE INDEX IF NOT EXISTS ...
};
const std::vector<AdditiveIndex>& additiveIndexes();

}  // namespace qv::schema::migrations
