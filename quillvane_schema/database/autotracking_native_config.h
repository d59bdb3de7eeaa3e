// The configuration the session opens a profile's entry database with: a
// CRDT query executor on the profile's file in which the witness table of
// coherent autotracking operations stays untracked (no hidden columns, no
// stamps, no soft deletes, never in a changeset).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "quillvane_schema/database/database_config.h"

namespace qv::schema {

inline constexpr std::string_view kAutotrackingOperationWitnessTable = "autotracking_operation_witness";

class AutotrackingNativeExecutor final : public SqliteQuillvaneDatabaseExecutorFactory {
 public:
  explicit AutotrackingNativeExecutor(std::filesystem::path path, const Clock& clock = SystemClock::instance());

  // Opens nothing and fails on nothing.
  Task<std::shared_ptr<query::QueryExecutor>> create() override;
};

class AutotrackingNativeSqliteConfig final : public SqliteQuillvaneDatabaseConfig {
 public:
  // The factory is an AutotrackingNativeExecutor on the same path.
  explicit AutotrackingNativeSqliteConfig(std::filesystem::path path, const Clock& clock = SystemClock::instance());
  AutotrackingNativeSqliteConfig(std::filesystem::path path,
                                 std::shared_ptr<QuillvaneDatabaseExecutorFactory> factory);
};

}  // namespace qv::schema
