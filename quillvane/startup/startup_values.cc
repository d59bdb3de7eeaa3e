#include "quillvane/startup/startup_values.h"

namespace qv {

std::string_view toString(StartupStage stage) {
  switch (stage) {
    case StartupStage::credentialPreflight: return "credentialPreflight";
    case StartupStage::credentialAccess: return "credentialAccess";
    case StartupStage::applicationConfiguration: return "applicationConfiguration";
    case StartupStage::profileBootstrap: return "profileBootstrap";
    case StartupStage::profileRegistry: return "profileRegistry";
    case StartupStage::profileSelection: return "profileSelection";
    case StartupStage::preferenceHydration: return "preferenceHydration";
    case StartupStage::databases: return "databases";
    case StartupStage::sessionServices: return "sessionServices";
    case StartupStage::ready: return "ready";
    case StartupStage::shutdown: return "shutdown";
  }
  return "unknown";
}

std::string_view toString(StartupMilestone milestone) {
  switch (milestone) {
    case StartupMilestone::windowManagerBegin: return "windowManagerBegin";
    case StartupMilestone::windowManagerComplete: return "windowManagerComplete";
    case StartupMilestone::diComplete: return "diComplete";
    case StartupMilestone::windowSetupBegin: return "windowSetupBegin";
    case StartupMilestone::windowSetupComplete: return "windowSetupComplete";
    case StartupMilestone::runApp: return "runApp";
    case StartupMilestone::firstPostFrame: return "firstPostFrame";
    case StartupMilestone::firstRasterized: return "firstRasterized";
  }
  return "unknown";
}

std::string_view toString(StartupSurface surface) {
  switch (surface) {
    case StartupSurface::application: return "application";
    case StartupSurface::waiting: return "waiting";
    case StartupSurface::recovery: return "recovery";
  }
  return "unknown";
}

std::string_view toString(StartupProfileObservation observation) {
  switch (observation) {
    case StartupProfileObservation::bootstrapReturned: return "bootstrapReturned";
    case StartupProfileObservation::registryHasBootstrap: return "registryHasBootstrap";
    case StartupProfileObservation::returnedBootstrapRegistered: return "returnedBootstrapRegistered";
    case StartupProfileObservation::selectedIsReturnedBootstrap: return "selectedIsReturnedBootstrap";
    case StartupProfileObservation::activationAttempted: return "activationAttempted";
    case StartupProfileObservation::activationRegistryHasBootstrap: return "activationRegistryHasBootstrap";
    case StartupProfileObservation::selectedRegistered: return "selectedRegistered";
    case StartupProfileObservation::activationReturned: return "activationReturned";
  }
  return "unknown";
}

}  // namespace qv
