// EpochsDao: the data access of table `epochs`. It maps rows to EpochEntity
// and back, recomputes the project keys from the title on every write, strips
// title, note and category from an encrypted Epoch before it is written and
// refuses a plaintext Epoch that carries a payload. Reads never see
// soft-deleted rows (except getEpochsIncludingDeleted), and a stored row that
// cannot be read is left out with a warning instead of failing the read.
// Holds no state beyond its database (and the text of its insert);
// statements join the caller's open transaction. The database must outlive the DAO, its tasks and its watches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/time/instant.h"
#include "crdt/query/query_database.h"
#include "crdt/query/statement_builder.h"
#include "crdt/query/watched_query.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/tables/epoch_entity.h"
#include "quillvane_schema/tables/epochs.h"

namespace qv::schema {

// Both ends inclusive.
struct TimeRange {
  Instant start;
  Instant end;
};

// Refuses a plaintext Epoch that carries a ciphertext.
class EpochWriteValidator {
 public:
  // Throws DaoStateError "Plaintext epoch write cannot carry encryptedPayload
  // (epoch <id or (new)>)."
  static void validate(const EpochEntity& entity);
};

// The encrypted rows sealed for one scope: team rows of one workspace, or
// private rows without workspace id of one of the owners.
struct EncryptedRowScope {
  std::string visibility;
  std::optional<std::string> workspaceId;  // team scopes only
  std::vector<std::string> ownerIds;       // private scopes only
};

class EpochsDao {
 public:
  explicit EpochsDao(query::QueryDatabase& database, DaoWarningSink warn = {});

  // --- Reads
  // Every live row by id.
  Task<std::vector<Epoch>> getEpochs();
  // Every row, soft-deleted ones too, by id.
  Task<std::vector<Epoch>> getEpochsIncludingDeleted();
  // The live row with the id; NoElementError when there is none.
  Task<Epoch> getEpoch(std::string id);
  // Newest start first, then later end (a running one after ended ones of
  // the same start), then id descending; at most `limit` rows, 1 when the
  // limit is not positive.
  Task<std::vector<Epoch>> getRecentEpochs(std::int64_t limit);
  // The same list now and again after every committed change of `epochs`.
  query::WatchedQuery<std::vector<Epoch>> watchRecentEpochs(std::int64_t limit);
  // The live rows without end, by id.
  Task<std::vector<Epoch>> getRunningEpochs();
  // Of the live encrypted rows of the scope (payload and data key id
  // non-empty) sealed under the key: the newest start, none without such a
  // row.
  Task<std::optional<Instant>> getNewestSealedStart(EncryptedRowScope scope, std::string dekId);
  // Whether one of those rows exists; stops at the first.
  Task<bool> hasRowSealedUnder(EncryptedRowScope scope, std::string dekId);
  // The ids of those rows that start at `start`.
  Task<std::vector<std::string>> getIdsSealedUnder(EncryptedRowScope scope, std::string dekId, Instant start);
  // Started at or before the instant and not ended before it (whole seconds).
  Task<std::vector<Epoch>> getIntersectingEpochs(Instant instant);
  // Ended Epochs overlapping the range (whole seconds); never a running one.
  Task<std::vector<Epoch>> getEpochsInRange(TimeRange range);

  // --- Writes
  // The values written, with the id used. Throws DaoArgumentError for an
  // encrypted entity without payload, DaoStateError from the validator, the
  // database's constraint error for an id already stored.
  Task<EpochEntity> addEpoch(EpochEntity entity);
  // Whether a live row with the entity's id was replaced; a soft-deleted row
  // is left alone and reports false.
  Task<bool> updateEpoch(EpochEntity entity);
  // The maintenance write, for the callers that rewrite every stored row
  // (the migration of plaintext rows, re-encryption, the disabling of
  // protection) and only for them: like updateEpoch, but it replaces the row
  // with the entity's id whether live or soft-deleted, and the row keeps its
  // is_deleted. Whether a row was replaced.
  Task<bool> updateEpochKeepingDeletion(EpochEntity entity);
  // The number of rows marked deleted; none for an entity without id or
  // whose row is already deleted (nothing is written then).
  Task<std::int64_t> remove(EpochEntity entity);

  // --- The reads that every write runs, as issued before the read filter
  // of the CRDT layer adds its not-deleted condition. Each is served by an
  // index of the entry database (a test checks their query plans).
  static query::SqlStatement recentEpochsQuery(std::int64_t limit);
  static query::SqlStatement runningEpochsQuery();
  static query::SqlStatement newestSealedStartQuery(const EncryptedRowScope& scope, std::string dekId);
  static query::SqlStatement rowSealedUnderQuery(const EncryptedRowScope& scope, std::string dekId);
  static query::SqlStatement idsSealedUnderQuery(const EncryptedRowScope& scope, std::string dekId, Instant start);

  // --- Mapping
  static EpochEntity toEntity(const Epoch& row);
  // As above, taking the row's texts instead of copying them.
  static EpochEntity toEntity(Epoch&& row);
  // Draws a short id when the entity has none.
  static Epoch entityToEpoch(const EpochEntity& entity);

 private:
  Task<bool> replaceEpoch(EpochEntity entity, const char* where);
  static EpochEntity sanitizeForEncryption(EpochEntity entity);
  static EpochEntity computeProjectKeys(EpochEntity entity);
  Task<std::vector<Epoch>> selectEpochs(std::string sql, sqlite::Args args = {});
  WriteStatement insertStatement(const Epoch& row);

  query::QueryDatabase& database_;
  DaoWarningSink warn_;
  Epochs table_;
  // The text of the last insert and its columns: every Epoch writes the same
  // ones, so the text is built once rather than for every row.
  std::vector<std::string> insertColumns_;
  std::string insertSql_;
};

// --- The reads and writes of the background protection jobs (migration,
// re-encryption, project-key backfill, orphaned-key repair), in
// epochs_dao_protection.cc. "Retained" rows include soft-deleted ones. Each
// reads only the rows it names, so a job that works in batches stays linear
// in the number of rows. Rows that cannot be read are left out.
class Database;

// A stored row and whether it is soft-deleted.
struct RetainedEpoch {
  Epoch row;
  bool isDeleted = false;
};

// The CRDT stamp of one row.
struct EpochCrdtRevision {
  bool isDeleted = false;
  std::string modified;
};

struct EpochProtectionCounts {
  std::int64_t total = 0;    // every stored row
  std::int64_t pending = 0;  // rows not fully protected (see below)
};

// The retained rows with these ids, by id.
Task<std::vector<RetainedEpoch>> readRetainedEpochsWithIds(Database& database, std::vector<std::string> ids);
// The live rows with these ids, by id.
Task<std::vector<Epoch>> readLiveEpochsWithIds(Database& database, std::vector<std::string> ids);
// The retained rows that are not fully protected, by id: not encrypted, or
// without payload or data key id, or still carrying title, note or category,
// or soft-deleted and carrying a project key.
Task<std::vector<RetainedEpoch>> readRetainedEpochsNeedingProtection(Database& database);
Task<EpochProtectionCounts> countRetainedEpochProtection(Database& database);
// The encrypted rows sealed under the data key, by id; soft-deleted ones
// only when asked.
Task<std::vector<RetainedEpoch>> readEpochsSealedUnder(Database& database, std::string dekId, bool includeDeleted);
// By id, for the ids that have a row (soft-deleted ones included).
Task<std::map<std::string, EpochCrdtRevision>> readEpochCrdtRevisions(Database& database,
                                                                     std::vector<std::string> ids);
// Each data key id of the encrypted private rows (soft-deleted ones
// included) once, in the id order of the first row that uses it.
Task<std::vector<std::string>> readPrivateSealingDekIds(Database& database);
// Empties title, note and category of the row (and its project keys when
// asked) if it is still encrypted with this payload and data key; the
// number of rows changed.
Task<std::int64_t> scrubEncryptedEpochTexts(Database& database, std::string id, std::string encryptedPayload,
                                            std::string dekId, bool clearProjectKeys);
Task<void> clearEpochProjectKeys(Database& database, std::string id);

}  // namespace qv::schema
