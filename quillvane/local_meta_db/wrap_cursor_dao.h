// WrapCursorDao: the key-wrap cursors per scope. The only operation the
// system has on them clears the personal scope after its keys were replaced.
#pragma once

#include "base/async/task.h"
#include "crdt/query/query_database.h"

namespace qv {

class WrapCursorDao {
 public:
  // The database must outlive the DAO and its tasks.
  explicit WrapCursorDao(query::QueryDatabase& database) : database_(database) {}

  // Deletes every cursor of the personal scope; workspace cursors stay.
  Task<void> clearScope();

 private:
  query::QueryDatabase& database_;
};

}  // namespace qv
