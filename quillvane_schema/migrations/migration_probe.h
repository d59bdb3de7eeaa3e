// A test seam: named points of the open path (inside a rebuild before its
// commit, after a step, after a stored version) at which a crash test can
// stop the process. Does nothing unless a test installed a probe.
#pragma once

#include <functional>
#include <string_view>

namespace qv::schema::migrations {

using MigrationProbe = std::function<void(std::string_view point)>;

// Process-wide; an empty function removes the probe.
void setMigrationProbeForTesting(MigrationProbe probe);
void reachMigrationPoint(std::string_view point);

}  // namespace qv::schema::migrations
