// The deleted-rows mode of filtered reads belongs to one asynchronous flow: a
// task-local context value, bound by queryDeleted around the flow's work and
// inherited by the tasks it starts. Reads of other flows interleaved on the
// same connection keep hiding soft-deleted rows.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/async/context.h"
#include "base/async/task.h"
#include "crdt/query/crdt_query_utils.h"

namespace qv::query {

// The custom statements that switch the mode of the flow that sends them;
// neither reaches SQLite.
inline constexpr std::string_view kQueryDeletedOn = "CRDT QUERY DELETED ON";
inline constexpr std::string_view kQueryDeletedOff = "CRDT QUERY DELETED OFF";

// One flow's switch; shared by the tasks that inherit the flow's context.
struct DeletedRowsSwitch {
  bool visible = false;
};

inline const ContextKey<std::shared_ptr<DeletedRowsSwitch>> kDeletedRowsKey{"qv.query.deletedRows"};

// The mode of the current flow: Visible only inside queryDeleted (and not
// switched off there).
inline DeletedRows currentDeletedRowsMode() {
  const std::shared_ptr<DeletedRowsSwitch>* bound = Context::current().find(kDeletedRowsKey);
  return bound != nullptr && *bound && (*bound)->visible ? DeletedRows::Visible : DeletedRows::Hidden;
}

// Runs body with soft-deleted rows visible to its filtered reads (sub-selects
// in FROM still hide them). The mode ends with the body, also when it fails.
template <class T>
Task<T> queryDeleted(Task<T> body) {
  return withContext(kDeletedRowsKey, std::make_shared<DeletedRowsSwitch>(DeletedRowsSwitch{true}), std::move(body));
}

// Runs body with the mode off whatever the calling flow has.
template <class T>
Task<T> hidingDeleted(Task<T> body) {
  return withContext(kDeletedRowsKey, std::make_shared<DeletedRowsSwitch>(), std::move(body));
}

}  // namespace qv::query
