// The recovery inspection's place in the session: the retained source backup
// wherever the hold and the profile's secure storage exist, and for a
// signed-in profile with a canonical principal the identity preflight, the
// inspection client, the history snapshot client and the history comparison
// service, whose operation binding check runs a fresh inspection; beside
// the inspection client the recovery operation orchestrator, and with the
// comparison service the candidate backup a rollback takes first.
#pragma once

#include <filesystem>

namespace qv {

struct SessionServicesContext;
class AppConfig;

// The "backups" folder beside the profiles folder of a profile's configuration.
std::filesystem::path recoveryBackupsDirectoryOf(const AppConfig& profileConfiguration);

// The "recovery" folder of a profile's data directory.
std::filesystem::path recoveryDirectoryOf(const AppConfig& profileConfiguration);

void registerPersonalRecoveryInspection(const SessionServicesContext& context);
void registerPersonalRecoveryRollback(const SessionServicesContext& context);

}  // namespace qv
