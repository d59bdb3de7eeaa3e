#include "quillvane/services/access/personal_reconciliation_databases.h"

#include <array>
#include <system_error>

#include "quillvane_crypto/errors.h"
#include "quillvane_schema/database/autotracking_native_config.h"
#include "quillvane_schema/database/database.h"

namespace qv::access {

namespace {

constexpr std::array<const char*, 2> kDatabaseNames = {"local.sqlite", "local-debug.sqlite"};

std::filesystem::path absoluteOf(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal();
}

std::optional<std::filesystem::path> sessionPathOf(const schema::Database& database) {
  const auto* sqlite = dynamic_cast<const schema::SqliteQuillvaneDatabaseConfig*>(&database.config());
  if (!sqlite) return std::nullopt;
  return absoluteOf(sqlite->path());
}

Task<void> closeInReverse(PersonalReconciliationDatabases::DatabaseList& opened) {
  while (!opened.empty()) {
    std::shared_ptr<schema::Database> database = std::move(opened.back());
    opened.pop_back();
    co_await database->close();
  }
}

}  // namespace

PersonalReconciliationDatabases::PersonalReconciliationDatabases(std::shared_ptr<schema::Database> sessionDatabase,
                                                                 std::filesystem::path configuredPath,
                                                                 OpenDatabase open)
    : session_(std::move(sessionDatabase)), configuredPath_(std::move(configuredPath)), open_(std::move(open)) {
  if (!open_) {
    open_ = [](const std::filesystem::path& path) {
      return schema::Database::withConfig(
          std::make_shared<const schema::AutotrackingNativeSqliteConfig>(path, SystemClock::instance()));
    };
  }
}

Task<void> PersonalReconciliationDatabases::run(std::function<Task<void>(const DatabaseList&)> callback) {
  const std::filesystem::path configured = absoluteOf(configuredPath_);
  const std::string fileName = configured.filename().string();
  if (fileName != kDatabaseNames[0] && fileName != kDatabaseNames[1]) {
    throw crypto::StateError(kUnrecognizedProfileDatabaseLayoutMessage);
  }
  const std::optional<std::filesystem::path> sessionPath = sessionPathOf(*session_);
  DatabaseList opened;
  std::exception_ptr failure;
  try {
    for (const char* name : kDatabaseNames) {
      const std::filesystem::path sibling = configured.parent_path() / name;
      if (sessionPath && absoluteOf(sibling) == *sessionPath) continue;
      std::error_code error;
      const std::filesystem::file_status status = std::filesystem::symlink_status(sibling, error);
      if (status.type() == std::filesystem::file_type::not_found) continue;
      if (error) throw std::filesystem::filesystem_error("Profile database status", sibling, error);
      if (status.type() != std::filesystem::file_type::regular) {
        throw crypto::StateError(kProfileDatabaseNotRegularFileMessage);
      }
      std::shared_ptr<schema::Database> database = open_(sibling);
      opened.push_back(database);
      co_await database->ensureOpen();
    }
    DatabaseList databases{session_};
    databases.insert(databases.end(), opened.begin(), opened.end());
    co_await callback(databases);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await closeInReverse(opened);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qv::access
