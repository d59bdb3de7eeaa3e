// The named values of start-up diagnostics: stages, milestones, surfaces and
// profile observations. Their names are written into the diagnostics lines
// exactly as toString gives them.
#pragma once

#include <string_view>

namespace qv {

// In the order start-up enters them; shutdown only when a shutdown fails.
enum class StartupStage {
  credentialPreflight,
  credentialAccess,
  applicationConfiguration,
  profileBootstrap,
  profileRegistry,
  profileSelection,
  preferenceHydration,
  databases,
  sessionServices,
  ready,
  shutdown,
};

enum class StartupMilestone {
  windowManagerBegin,
  windowManagerComplete,
  diComplete,
  windowSetupBegin,
  windowSetupComplete,
  runApp,
  firstPostFrame,
  firstRasterized,
};

// application: the root screen; waiting: the start-up waiting screen;
// recovery: the start-up failure screen.
enum class StartupSurface { application, waiting, recovery };

enum class StartupProfileObservation {
  bootstrapReturned,
  registryHasBootstrap,
  returnedBootstrapRegistered,
  selectedIsReturnedBootstrap,
  activationAttempted,
  activationRegistryHasBootstrap,
  selectedRegistered,
  activationReturned,
};

std::string_view toString(StartupStage stage);
std::string_view toString(StartupMilestone milestone);
std::string_view toString(StartupSurface surface);
std::string_view toString(StartupProfileObservation observation);

}  // namespace qv
