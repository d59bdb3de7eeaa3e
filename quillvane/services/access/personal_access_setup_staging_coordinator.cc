#include "quillvane/services/access/personal_access_setup_staging_coordinator.h"

#include <utility>

#include "quillvane/services/access/personal_access_backend_paths.h"
#include "quillvane/services/access/query_parameter.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_crypto/errors.h"

namespace qv {

namespace {

constexpr const char* kConcurrentMaterial = "Concurrent Personal setup material changed.";
constexpr const char* kCannotRebind = "The saved Personal setup cannot be rebound to different keys.";
constexpr const char* kUnlockNotBound = "The staged Personal setup unlock is not bound.";

bool isSuccess(int status) { return status >= 200 && status <= 299; }

bool sameDocument(const access::Json& a, const access::Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

access::Json bodyObject(const std::string& body) { return access::decodeObject(body, "Expected a JSON object."); }

}  // namespace

PersonalAccessSetupStagingFailure::PersonalAccessSetupStagingFailure(int statusCode)
    : std::runtime_error("Personal setup staging failed with HTTP " + std::to_string(statusCode) + "."),
      statusCode_(statusCode) {}

PersonalAccessSetupStagingCoordinator::PersonalAccessSetupStagingCoordinator(std::shared_ptr<QuillvaneApiService> api,
                                                                             std::shared_ptr<JournalStore> journal,
                                                                             std::string canonicalPrincipalId)
    : api_(std::move(api)), journal_(std::move(journal)), canonicalPrincipalId_(std::move(canonicalPrincipalId)) {}

access::Json PersonalAccessSetupStagingCoordinator::buildRequest(const crypto::DekWrapRecord& dekWrap,
                                                                 const std::string& setupRequestId,
                                                                 const Json& keypair,
                                                                 const crypto::KeyWrapRecord& umkWrap) const {
  return access::buildPersonalAccessSetupStagingRequest(canonicalPrincipalId_, dekWrap, setupRequestId, keypair,
                                                        umkWrap);
}

PersonalAccessSetupStagingReceipt PersonalAccessSetupStagingCoordinator::validateResponse(
    const Json& response, const std::optional<Json>& expectedRequest) const {
  return access::validatePersonalAccessSetupStagingResponse(canonicalPrincipalId_, response, expectedRequest);
}

Task<PersonalAccessSetupStagingReceipt> PersonalAccessSetupStagingCoordinator::stage(
    const crypto::DekWrapRecord& dekWrap, const std::string& setupRequestId, const Json& keypair,
    const crypto::KeyWrapRecord& umkWrap) {
  Json request = buildRequest(dekWrap, setupRequestId, keypair, umkWrap);
  return joinOrStart(std::move(request));
}

Task<PersonalAccessSetupStagingReceipt> PersonalAccessSetupStagingCoordinator::joinOrStart(Json request) {
  if (staging_.isRunning(0)) {
    if (!sameDocument(stagingRequest_, request)) throw crypto::StateError(kConcurrentMaterial);
  } else {
    stagingRequest_ = request;
  }
  auto start = [this, request]() { return runStaging(request); };
  co_return co_await staging_.run(0, std::move(start));
}

Task<PersonalAccessSetupStagingReceipt> PersonalAccessSetupStagingCoordinator::runStaging(Json request) {
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored) {
    Journal fresh = journal_->first(request);
    co_await journal_->write(fresh);
    co_return co_await send(std::move(fresh));
  }
  if (!sameDocument(stored->request(), request)) throw crypto::StateError(kCannotRebind);
  if (!stored->response().is_null()) co_return validateResponse(stored->response(), stored->request());
  co_return co_await send(std::move(*stored));
}

Task<PersonalAccessSetupStagingReceipt> PersonalAccessSetupStagingCoordinator::send(Journal journal) {
  const Json request = journal.request();
  const HttpResponse response = co_await api_->authenticatedPortalPost(access::paths::kAccessSetupStaging, request);
  if (isSuccess(response.status)) {
    Receipt receipt = validateResponse(bodyObject(response.body), request);
    Journal answered = journal.withResponse(receipt.response);
    co_await journal_->write(std::move(answered));
    co_return receipt;
  }
  if (response.status == 409) {
    Receipt current = co_await fetch();
    Journal answered = journal.withResponse(current.response);
    co_await journal_->write(std::move(answered));
    co_return current;
  }
  throw PersonalAccessSetupStagingFailure(response.status);
}

Task<PersonalAccessSetupStagingReceipt> PersonalAccessSetupStagingCoordinator::fetch(
    std::optional<std::string> requestId) {
  std::string path = access::paths::kAccessSetupStaging;
  if (requestId) path += "?" + access::queryParameter("request_id", *requestId);
  const HttpResponse response = co_await api_->authenticatedPortalGet(std::move(path));
  if (!isSuccess(response.status)) throw PersonalAccessSetupStagingFailure(response.status);
  co_return validateResponse(bodyObject(response.body));
}

Task<std::optional<PersonalAccessSetupStagingReceipt>> PersonalAccessSetupStagingCoordinator::resumeSaved() {
  std::optional<Journal> stored = co_await journal_->read();
  if (!stored) co_return std::nullopt;
  if (!stored->response().is_null()) co_return validateResponse(stored->response());
  co_return co_await send(std::move(*stored));
}

Task<void> PersonalAccessSetupStagingCoordinator::unlock(Receipt receipt, keys::EpochKeyManager& keyManager,
                                                         std::optional<crypto::SecretText> recoveryPassword,
                                                         std::optional<crypto::SecretKey> recoverySecret) {
  if (receipt.canonicalPrincipalId != canonicalPrincipalId_ || (!recoveryPassword && !recoverySecret)) {
    throw crypto::StateError(kUnlockNotBound);
  }
  co_await keyManager.importPersonalAccessSetupStaging(canonicalPrincipalId_, receipt.personalDekWrap,
                                                       std::move(recoveryPassword), std::move(recoverySecret),
                                                       receipt.requestId, receipt.umkKeypair, receipt.umkWrap);
  keyManager.setUmkKeypairRecord(receipt.umkKeypair);
}

}  // namespace qv
