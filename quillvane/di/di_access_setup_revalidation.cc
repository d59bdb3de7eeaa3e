// The container's revalidation of the attached profile before a Personal
// access set-up resumes.
#include <optional>
#include <string>

#include "quillvane/di/di.h"
#include "quillvane/di/di_session.h"
#include "quillvane/di/di_session_state.h"
#include "quillvane/services/access/access_setup_session_revalidation.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/profile/current_secure_storage.h"
#include "quillvane/services/profile/registry/profile_manager.h"
#include "quillvane/utils/app_logger.h"

namespace qv {

Task<void> Di::revalidateActiveProfileForAccessSetup() {
  using access::AccessSetupSessionFailure;
  using access::AccessSetupSessionRevalidationException;
  DiSessionState& record = state();
  const std::string profileId = record.attachedProfileId.value_or("");
  const int generation = record.generation.value();
  std::shared_ptr<QuillvaneApiService> api = find<QuillvaneApiService>();
  std::optional<std::string> token;
  if (api) token = co_await api->getAccessToken();
  ProfileManager profiles(deviceSecureStorage());
  const LocalProfileRegistry registry = co_await profiles.load();
  auto continuation = [generation](const std::string& id) -> Task<void> {
    auto guard = co_await state().transitionGate.acquire();
    DiSessionState& now = state();
    if (now.shutdownRequested || now.transitioning || now.attachedProfileId != id ||
        now.generation.value() != generation) {
      throw AccessSetupSessionRevalidationException(AccessSetupSessionFailure::sessionChanged);
    }
    co_await DiSession::rebuildForProfile(id);
  };
  auto refresh = [api]() -> Task<std::string> {
    if (!api) throw std::runtime_error("No API client in this session.");
    co_return co_await api->refreshToken();
  };
  try {
    co_await access::revalidateAccessSetupSession(token, profileId, continuation, refresh, registry);
  } catch (const AccessSetupSessionRevalidationException& error) {
    resolveLoggerOrFallback()->warning(std::string("[ACCESS SETUP SESSION] revalidation failed stage=") +
                                       std::string(access::accessSetupSessionFailureName(error.failure())) +
                                       " profile_id=" + profileId + " generation=" + std::to_string(generation));
    throw;
  }
}

}  // namespace qv
