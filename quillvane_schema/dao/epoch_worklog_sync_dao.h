// EpochWorklogSyncDao: the data access of table `epoch_worklog_syncs`, the
// record of an Epoch sent to an issue tracker as a worklog. An encrypted
// record is written with empty title and comment. Reads see live rows only
// and leave out, with a warning, a stored row that cannot be read. The
// database must outlive the DAO and its tasks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "crdt/query/query_database.h"
#include "quillvane_schema/dao/dao_support.h"
#include "quillvane_schema/tables/epoch_worklog_syncs.h"

namespace qv::schema {

class EpochWorklogSyncDao {
 public:
  explicit EpochWorklogSyncDao(query::QueryDatabase& database, DaoWarningSink warn = {});

  // The values written, with the id used. DaoArgumentError for an encrypted
  // record without payload; the constraint error for an id already stored.
  Task<EpochWorklogSyncEntity> addEpochWorklogSync(EpochWorklogSyncEntity entity);
  // Whether the live record with the id was replaced; a soft-deleted one is
  // left alone and reports false. DaoArgumentError without id or for an
  // encrypted record without payload.
  Task<bool> updateEpochWorklogSync(EpochWorklogSyncEntity entity);
  // The number of records marked deleted: 0, with nothing written, for one
  // already deleted. DaoArgumentError without id.
  Task<std::int64_t> removeEpochWorklogSync(EpochWorklogSyncEntity entity);
  // TooManyElementsError when several live records belong to the Epoch.
  Task<std::optional<EpochWorklogSyncEntity>> getWorklogByEpochId(std::string epochId);
  // Live jira records not sent yet.
  Task<std::vector<EpochWorklogSyncEntity>> getUnsyncedWorklogs();

  static EpochWorklogSyncEntity toEntity(const EpochWorklogSync& row);
  // DaoArgumentError without id.
  static EpochWorklogSync entityToEpochWorklogSync(const EpochWorklogSyncEntity& entity);

 private:
  static EpochWorklogSyncEntity sanitizeForEncryption(EpochWorklogSyncEntity entity);

  query::QueryDatabase& database_;
  DaoWarningSink warn_;
  EpochWorklogSyncs table_;
};

}  // namespace qv::schema
