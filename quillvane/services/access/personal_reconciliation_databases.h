// Every entry database file of the profile at once, for the access
// reconciliation: the session's open database and, for the duration of one
// call, the sibling file of the other recognized name ("local.sqlite",
// "local-debug.sqlite") when it exists. A sibling that is not a regular
// file (a directory, a symbolic link) is refused; no sibling connection is
// left open on any path, and the session's database is never closed here.
// Failures: crypto::StateError with the messages below; open and callback
// failures pass through. Loop thread only.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/task.h"

namespace qv::schema {
class Database;
}

namespace qv::access {

inline constexpr char kUnrecognizedProfileDatabaseLayoutMessage[] = "Unrecognized profile database layout.";
inline constexpr char kProfileDatabaseNotRegularFileMessage[] = "Profile database is not a regular file.";

class PersonalReconciliationDatabases {
 public:
  using DatabaseList = std::vector<std::shared_ptr<schema::Database>>;
  // Builds the database of a sibling file; the default uses the session's
  // own configuration kind on that path.
  using OpenDatabase = std::function<std::shared_ptr<schema::Database>(const std::filesystem::path&)>;

  PersonalReconciliationDatabases(std::shared_ptr<schema::Database> sessionDatabase,
                                  std::filesystem::path configuredPath, OpenDatabase open = {});

  // Calls `callback` with the session's database first, then the opened
  // siblings; returns its result after closing the siblings.
  template <class R>
  Task<R> use(std::function<Task<R>(const DatabaseList&)> callback) {
    if constexpr (std::is_void_v<R>) {
      co_await run(std::move(callback));
    } else {
      std::optional<R> result;
      co_await run([&result, &callback](const DatabaseList& databases) -> Task<void> {
        result.emplace(co_await callback(databases));
      });
      co_return std::move(*result);
    }
  }

 private:
  Task<void> run(std::function<Task<void>(const DatabaseList&)> callback);

  std::shared_ptr<schema::Database> session_;
  std::filesystem::path configuredPath_;
  OpenDatabase open_;
};

}  // namespace qv::access
