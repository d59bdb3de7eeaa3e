// The pass's seams over the session's real services.
#include "quillvane/services/epochs/protection/epoch_reencryption_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/provisioning/epoch_key_provisioning_service.h"
#include "quillvane/synchronization/http/network_sync.h"

namespace qv::sync::http {

PendingWrapSources pendingWrapSourcesOf(std::shared_ptr<keys::EpochKeyManager> keyManager,
                                        std::shared_ptr<keys::EpochKeyProvisioningService> provisioning) {
  PendingWrapSources sources;
  sources.wrapsNeedingServerUpload = [keyManager] { return keyManager->getWrapsNeedingServerUpload(); };
  sources.publishWrap = [provisioning](crypto::KeyWrapRecord wrap) {
    return provisioning->publishWrap(std::move(wrap));
  };
  sources.dekWrapsNeedingServerUpload = [keyManager] { return keyManager->getDekWrapsNeedingServerUpload(); };
  sources.reconcileWorkspaceDekWrap = [provisioning](crypto::DekWrapRecord wrap) {
    return provisioning->reconcileAndPublishPendingWorkspaceDekWrap(std::move(wrap));
  };
  sources.publishDekWrap = [provisioning](crypto::DekWrapRecord wrap) {
    return provisioning->publishDekWrap(std::move(wrap));
  };
  sources.markDekWrapUploaded = [keyManager](crypto::DekWrapRecord wrap) {
    return keyManager->markDekWrapUploadedToServer(wrap.wrapId(), wrap.domain,
                                                   keys::DekWrapMetadataUpdate{.workspaceId = wrap.workspaceId});
  };
  return sources;
}

EpochReencryption reencryptionOf(const epochs::EpochReencryptionService& service,
                                 std::shared_ptr<schema::Database> database) {
  std::shared_ptr<epochs::EpochReencryptionService> bound = service.forDatabase(std::move(database));
  EpochReencryption reencryption;
  reencryption.reencrypt = [bound](ReencryptionRequest request) -> Task<void> {
    epochs::ReencryptionOptions options;
    options.epochIds = std::set<std::string>(request.epochIds.begin(), request.epochIds.end());
    options.requireComplete = true;
    options.workspaceId = request.workspaceId;
    co_await bound->reencryptEpochs(request.newDekId, request.oldDekId, request.scope, options);
  };
  reencryption.dispose = [bound] { bound->dispose(); };
  return reencryption;
}

}  // namespace qv::sync::http
