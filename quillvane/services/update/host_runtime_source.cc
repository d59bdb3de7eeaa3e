#include "quillvane/services/update/host_runtime_source.h"

namespace qv::update {

std::string_view integrationStateName(IntegrationState state) {
  switch (state) {
    case IntegrationState::notRequired: return "notRequired";
    case IntegrationState::missing: return "missing";
    case IntegrationState::activationFailed: return "activationFailed";
    case IntegrationState::incompatible: return "incompatible";
    case IntegrationState::degraded: return "degraded";
    case IntegrationState::healthy: return "healthy";
    case IntegrationState::unsupported: return "unsupported";
  }
  return "unknown";
}

}  // namespace qv::update
