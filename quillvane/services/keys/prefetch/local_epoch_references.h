// Whether a live, encrypted Epoch of the entry database still names a data
// key: private Epochs for the personal scope, the workspace's team Epochs for
// the workspace scope. The prefetch drops keys no Epoch needs any more.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane_schema/database/database.h"

namespace qv::keys {

using HasLocalEpochReferences =
    std::function<Task<bool>(std::string scope, std::optional<std::string> workspaceId, std::string dekId)>;

// An absent workspace id compares as the empty text.
Task<bool> hasLocalEpochReferences(schema::Database& database, std::string scope,
                                   std::optional<std::string> workspaceId, std::string dekId);

// Bound to the database, which must outlive the probe's tasks.
HasLocalEpochReferences localEpochReferencesIn(std::shared_ptr<schema::Database> database);

}  // namespace qv::keys
