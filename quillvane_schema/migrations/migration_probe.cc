#include "quillvane_schema/migrations/migration_probe.h"

#include <utility>

namespace qv::schema::migrations {
namespace {

MigrationProbe& installedProbe() {
  static MigrationProbe probe;
  return probe;
}

}  // namespace

void setMigrationProbeForTesting(MigrationProbe probe) { installedProbe() = std::move(probe); }

void reachMigrationPoint(std::string_view point) {
  if (const MigrationProbe& probe = installedProbe()) probe(point);
}

}  // namespace qv::schema::migrations
