#include "quillvane/services/epochs/epoch_privacy_service.h"

#include <utility>

#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane_crypto/errors.h"

namespace qv::epochs {
namespace {

Instant wholeSecondsOf(Instant at) { return Instant::fromMillis(at.millis() / 1000 * 1000); }

std::string idOrUnknown(const EpochEntity& epoch) { return epoch.id.value_or("unknown"); }

}  // namespace

EpochPrivacyService::EpochPrivacyService(bool validateBindings, EpochKeyResolver resolveKey,
                                         crypto::RandomSource& random)
    : EpochPrivacyService(validateBindings ? BindingCheck::all : BindingCheck::none, std::move(resolveKey), random) {}

EpochPrivacyService::EpochPrivacyService(BindingCheck bindingCheck, EpochKeyResolver resolveKey,
                                         crypto::RandomSource& random)
    : resolveKey_(std::move(resolveKey)), opener_(bindingCheck), sealer_(random) {}

std::shared_ptr<EpochPrivacyService> EpochPrivacyService::overKeyManager(
    std::shared_ptr<keys::EpochKeyManager> keyManager, crypto::RandomSource& random) {
  std::weak_ptr<keys::EpochKeyManager> weak = keyManager;
  EpochKeyResolver resolve = [weak](EpochEntity epoch) -> Task<std::optional<crypto::SecretKey>> {
    std::shared_ptr<keys::EpochKeyManager> manager = weak.lock();
    if (!manager) co_return std::nullopt;
    crypto::DekResolutionResult result = co_await manager->resolveDekForEpoch(std::move(epoch));
    if (result.status != crypto::DekResolutionStatus::ok || !result.key) co_return std::nullopt;
    co_return std::move(*result.key);
  };
  return std::make_shared<EpochPrivacyService>(true, std::move(resolve), random);
}

EpochEntity EpochPrivacyService::normalizeEpochTimestamps(const EpochEntity& epoch) {
  EpochEntity normalized = epoch;
  normalized.start = wholeSecondsOf(epoch.start);
  if (epoch.end) normalized.end = wholeSecondsOf(*epoch.end);
  normalized.projectKey.reset();
  normalized.projectKeyCanonical.reset();
  return normalized;
}

Task<EpochEntity> EpochPrivacyService::encrypt(std::string dekId, EpochEntity epoch, crypto::SecretKey key,
                                               bool forceBindings) const {
  co_return sealer_.seal(std::move(dekId), epoch, key, forceBindings);
}

Task<EpochEntity> EpochPrivacyService::decryptOrThrow(EpochEntity epoch) const {
  if (!epoch.isEncrypted || !epoch.encryptedPayload) co_return epoch;
  std::optional<crypto::SecretKey> key = co_await resolveKey_(epoch);
  if (!key) throw crypto::StateError("Decryption key not available for encrypted epoch " + idOrUnknown(epoch) + ".");
  co_return co_await decryptWithResolvedKey(std::move(epoch), std::move(*key));
}

Task<EpochEntity> EpochPrivacyService::decryptWithResolvedKey(EpochEntity epoch, crypto::SecretKey key) const {
  opener_.open(epoch, key);
  co_return epoch;
}

// --- EpochPayloadSealer

EpochEntity EpochPayloadSealer::seal(std::string dekId, const EpochEntity& epoch, const crypto::SecretKey& key,
                                     bool forceBindings) const {
  if (epoch.encryptedPayload) {
    throw crypto::StateError(
        "EpochPrivacyService.encrypt expects plaintext input and refuses entities that still carry "
        "encryptedPayload (epoch " +
        idOrUnknown(epoch) + ").");
  }
  const EpochEntity normalized = EpochPrivacyService::normalizeEpochTimestamps(epoch);
  nlohmann::ordered_json bindings = nlohmann::ordered_json::object();
  if (!epoch.id) {
    if (forceBindings) throw crypto::ArgumentError("epoch id is required for binding metadata");
  } else {
    bindings = adapter_.buildBindingExtra(normalized);
  }
  schema::EncryptedEpochPayload sealed = adapter_.seal(normalized, std::move(bindings), key);

  EpochEntity encrypted;
  encrypted.id = normalized.id;
  encrypted.start = normalized.start;
  encrypted.end = normalized.end;
  encrypted.userId = epoch.userId;
  encrypted.visibility = epoch.visibility;
  encrypted.workspaceId = epoch.workspaceId;
  encrypted.isBillable = epoch.isBillable;
  encrypted.isEncrypted = true;
  encrypted.encryptedPayload = std::move(sealed.encryptedPayload);
  encrypted.dekId = std::move(dekId);
  encrypted.payloadHash = std::move(sealed.payloadHash);
  return encrypted;
}

// --- EpochPayloadOpener

void EpochPayloadOpener::open(EpochEntity& epoch, const crypto::SecretKey& key) const {
  // Rows are stored at whole seconds, so the row itself is its normalized
  // form but for an Epoch that was never stored.
  const bool wholeSeconds =
      epoch.start == wholeSecondsOf(epoch.start) && (!epoch.end || *epoch.end == wholeSecondsOf(*epoch.end));
  std::optional<EpochEntity> normalized;
  if (!wholeSeconds) normalized = EpochPrivacyService::normalizeEpochTimestamps(epoch);
  const EpochEntity& bound = normalized ? *normalized : epoch;
  schema::EpochPayload payload = adapter_.open(bound, key, bindingCheck_ == BindingCheck::all);
  if (bindingCheck_ == BindingCheck::ownEpochId) checkOwnEpochId(bound, payload);

  std::optional<Texts> fallback;
  if (payload.title.empty() && payload.body.empty() && payload.category.empty()) {
    fallback = legacyPayloadFallback(epoch, key);
  }
  epoch.projectKey.reset();
  epoch.projectKeyCanonical.reset();
  epoch.title = fallback ? std::move(fallback->title) : std::move(payload.title);
  epoch.body = fallback ? std::move(fallback->body) : std::move(payload.body);
  epoch.category = fallback ? std::move(fallback->category) : std::move(payload.category);
}

void EpochPayloadOpener::checkOwnEpochId(const EpochEntity& epoch, const schema::EpochPayload& payload) const {
  const auto& extra = payload.extra;
  const auto found = extra.is_object() ? extra.find("epoch_id") : extra.end();
  if (found == extra.end() || found->is_null()) {
    throw schema::EpochPayloadBindingException("Missing binding field: epoch_id");
  }
  if (!epoch.id || !found->is_string() || found->get<std::string>() != *epoch.id) {
    throw schema::EpochPayloadBindingException("Payload binding mismatch for fields: epoch_id");
  }
}

std::optional<EpochPayloadOpener::Texts> EpochPayloadOpener::legacyPayloadFallback(
    const EpochEntity& epoch, const crypto::SecretKey& key) const {
  try {
    const nlohmann::json map = crypto_.decryptEpochEncryptedPayloadJson(*epoch.encryptedPayload, key.bytes());
    Texts texts{EpochPrivacyService::firstNonEmpty(map, {"title", "task", "name", "t"}),
                EpochPrivacyService::firstNonEmpty(map, {"body", "comment", "description", "details", "b"}),
                EpochPrivacyService::firstNonEmpty(map, {"category", "cat", "project", "c"})};
    if (texts.title.empty() && texts.body.empty() && texts.category.empty()) return std::nullopt;
    return texts;
  } catch (...) {
    return std::nullopt;
  }
}

std::string EpochPrivacyService::firstNonEmpty(const nlohmann::json& map, std::initializer_list<const char*> keys) {
  if (!map.is_object()) return {};
  for (const char* key : keys) {
    const auto found = map.find(key);
    if (found == map.end() || found->is_null()) continue;
    std::string text = found->is_string() ? found->get<std::string>() : found->dump();
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace qv::epochs
