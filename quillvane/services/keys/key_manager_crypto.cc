// The crypto core: the device KEK, the identity wraps are bound under, the
// AAD of UMK and TK wraps, the choice of KEK for a stored wrap and the
// tolerant unwrap that reports failures by code.
#include "quillvane/utils/unhandled_error.h"
#include "quillvane/services/keys/epoch_key_manager.h"
#include "quillvane/services/keys/key_manager_errors.h"
#include "quillvane/services/keys/key_manager_text.h"
#include "quillvane_crypto/argon2id.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/hkdf.h"
#include "quillvane_crypto/info_strings.h"
#include "quillvane_crypto/records/json_fields.h"
#include "quillvane_crypto/records/key_manager_errors.h"
#include "quillvane_crypto/umk_keypair.h"
#include "quillvane_crypto/wrap_ciphertext.h"

namespace qv::keys {

using crypto::ArgumentError;
using crypto::SecretKey;
using json = nlohmann::ordered_json;

Task<SecretKey> EpochKeyManager::loadOrCreateDeviceKek() {
  // One gate: two first uses must end with the same key, or every wrap made
  // under the key that lost the race could never be opened again.
  SerialGate::Guard guard = co_await documents_.lock(kDeviceKekKey);
  // The key's text form is kept like the key: in memory that is wiped when
  // it is released.
  const std::optional<crypto::SecretText> stored = co_await documents_.readSecretText(kDeviceKekKey);
  if (stored) co_return SecretKey(crypto::decodeB64Secret(stored->view()));
  SecretKey created = random_.nextKey(32);
  const crypto::SecretText text(crypto::b64UrlNoPad(created.bytes()));
  co_await documents_.writeSecretText(kDeviceKekKey, text);
  co_return created;
}

crypto::Bytes EpochKeyManager::randomBytes(std::size_t count) { return random_.nextBytes(count); }

Task<KeyIdentityContext> EpochKeyManager::resolveIdentity() {
  KeyIdentityContext identity;
  identity.memberUserIds = workspaceMemberUserIds_;
  identity.userId = co_await defaultUserIdResolver();
  co_return identity;
}

Task<std::optional<std::string>> EpochKeyManager::deriveWorkspaceMemberUserId(std::string workspaceId) {
  const auto found = workspaceMemberUserIds_.find(workspaceId);
  if (found != workspaceMemberUserIds_.end() && !found->second.empty()) co_return found->second;
  co_return co_await defaultUserIdResolver();
}

Task<std::optional<json>> EpochKeyManager::buildAad(KeyIdentityContext identity, std::string keyId, std::string scope,
                                                    std::optional<std::string> workspaceId, std::string wrapId,
                                                    std::string wrapType) {
  json aad;
  aad["v"] = 1;
  aad["scope"] = scope;
  aad["wrap_id"] = wrapId;
  aad["wrap_type"] = wrapType;
  aad["key_id"] = keyId;
  if (scope == "umk") co_return aad;
  if (!nonEmpty(workspaceId)) co_return std::nullopt;
  std::optional<std::string> member = identity.memberUserIdFor(*workspaceId);
  if (!nonEmpty(member)) member = co_await deriveWorkspaceMemberUserId(*workspaceId);
  if (!nonEmpty(member)) co_return std::nullopt;
  aad["workspace_id"] = *workspaceId;
  aad["member_user_id"] = *member;
  co_return aad;
}

Task<SecretKey> EpochKeyManager::deriveKek(SecretKey deviceKek, KeyIdentityContext identity, json kekBlock,
                                           std::optional<crypto::SecretText> recoveryPassword,
                                           std::optional<SecretKey> recoverySecret, crypto::KeyWrapRecord record,
                                           KekDerivation how) {
  const std::string type = memberText(kekBlock, "type").value_or(record.wrapType);
  if (type == "device") co_return deviceKek;
  if (type == "recovery" || type == "recovery_password") {
    co_return co_await deriveRecoveryKek(kekBlock, type, identity, std::move(recoveryPassword),
                                         std::move(recoverySecret), record, how);
  }
  if (type == "umk_keypair")
    co_return co_await deriveUmkKeypairKek(kekBlock, identity, record, how);
  throw UnsupportedKekTypeError(type);
}

Task<SecretKey> EpochKeyManager::deriveRecoveryKek(const json& kekBlock, const std::string& type,
                                                   const KeyIdentityContext& identity,
                                                   std::optional<crypto::SecretText> recoveryPassword,
                                                   std::optional<SecretKey> recoverySecret,
                                                   const crypto::KeyWrapRecord& record, KekDerivation how) {
  const bool password = type == "recovery_password";
  const std::string kind = password ? "recovery password" : "recovery";
  const json& params = crypto::memberOrNull(kekBlock, "params");
  if (!params.is_object()) throw ArgumentError("Missing " + kind + " params for wrap " + record.wrapId);
  const std::optional<std::string> saltText = memberText(params, "salt");
  if (!saltText) throw ArgumentError("Missing " + kind + " salt for wrap " + record.wrapId);
  if (password ? (!recoveryPassword || recoveryPassword->empty()) : (!recoverySecret || recoverySecret->empty())) {
    throw crypto::RecoveryInputRequiredException(type);
  }
  const crypto::Bytes salt = crypto::decodeB64(*saltText);

  std::string label;
  std::string scopeTarget;
  if (record.scope == "umk") {
    std::optional<std::string> boundUser;
    if (how.legacyUmkUserBinding) {
      boundUser = nonEmpty(record.userId) ? *record.userId : identity.userId.value_or("");
      scopeTarget = *boundUser;
    }
    label = password ? crypto::InfoStrings::umkRecoveryPasswordKek(boundUser)
                     : crypto::InfoStrings::umkRecoveryKek(boundUser);
  } else {
    scopeTarget = record.workspaceId.value_or("");
    label = password ? crypto::InfoStrings::scopedRecoveryPasswordKek(record.scope, record.workspaceId)
                     : crypto::InfoStrings::scopedRecoveryKek(record.scope, record.workspaceId);
  }

  if (password) {
    const crypto::Argon2idParams cost = crypto::Argon2idParams::fromKekParams(params);
    co_return co_await crypto::deriveRecoveryPasswordKekV1Async(label, cost.iterations, cost.memoryKiB,
                                                                cost.parallelism, recoveryPassword->view(), salt);
  }
  if (!how.quietCandidateFailure) {
    trace("[KEK Derivation - Recovery] wrap " + record.wrapId + ":" +
          traceField("wrap.userId", record.userId.value_or("")) +
          traceField("identity.userId", identity.userId.value_or("")) + traceField("scopeTarget", scopeTarget) +
          traceField("info", label));
  }
  co_return crypto::deriveRecoveryKekV1(label, recoverySecret->bytes(), salt);
}

Task<SecretKey> EpochKeyManager::deriveUmkKeypairKek(const json& kekBlock, const KeyIdentityContext& identity,
                                                     const crypto::KeyWrapRecord& record, const KekDerivation& how) {
  const bool quiet = how.quietCandidateFailure;
  const json& params = crypto::memberOrNull(kekBlock, "params");
  if (!params.is_object()) throw ArgumentError("Missing umk_keypair params for wrap " + record.wrapId);
  const std::optional<std::string> senderText = memberText(params, "sender_pubkey");
  const std::optional<std::string> saltText = memberText(params, "salt");
  const std::optional<std::string> recipient = memberText(params, "recipient_umk_key_id");
  if (!senderText || !saltText || !recipient) {
    throw ArgumentError("Invalid umk_keypair params for wrap " + record.wrapId);
  }
  const std::string boundWrapId = memberText(kekBlock, "wrap_id").value_or(record.wrapId);
  // A copy taken before any wait: a change of the cache while this
  // derivation runs does not reach it.
  const std::optional<json> keypairRecord = how.keypairRecord ? how.keypairRecord : umkKeypairRecord_;
  if (!keypairRecord) {
    trace("[UMK Keypair] No cached keypair record, cannot unwrap umk_keypair wrap");
    throw crypto::CryptoError(
        "UMK keypair record not available for umk_keypair unwrap. Ensure keypair is fetched before importing TK "
        "wraps.");
  }
  const std::optional<SecretKey> privateKey = co_await unwrapUmkKeypairPrivateKey(*recipient, *keypairRecord, quiet);
  if (!privateKey) throw crypto::CryptoError("Failed to unwrap UMK keypair private key for keyId: " + *recipient);

  const crypto::Bytes senderPublicKey = crypto::decodeB64(*senderText);
  const crypto::Bytes salt = crypto::decodeB64(*saltText);
  const std::string member = nonEmpty(record.memberUserId) ? *record.memberUserId : identity.userId.value_or("");
  const std::string workspace = record.workspaceId.value_or("");
  if (!quiet) {
    trace("[KEK Derivation - UMK Keypair] wrap " + record.wrapId + ":" + traceField("workspace_id", workspace) +
          traceField("member_user_id", member) + traceField("tk_key_id", record.keyId) +
          traceField("wrap_id", record.wrapId) + traceField("wrap_id_original", boundWrapId) +
          traceField("recipient_umk_key_id", *recipient) + traceField("saltB64", *saltText));
  }
  co_return crypto::deriveUmkKeypairTkKek(*privateKey, salt, senderPublicKey, record.keyId, *recipient, member,
                                          workspace, boundWrapId);
}

std::optional<std::string> EpochKeyManager::recipientUmkKeyIdFrom(const json& kekBlock) {
  return memberText(crypto::memberOrNull(kekBlock, "params"), "recipient_umk_key_id");
}

Task<std::optional<SecretKey>> EpochKeyManager::tryUnwrap(crypto::KeyWrapRecord record, SecretKey deviceKek,
                                                          KeyIdentityContext identity, UnwrapInput input) {
  const bool quiet = static_cast<bool>(input.failureCollector);
  const auto fail = [&](const std::string& code, const std::optional<std::string>& recipient, std::exception_ptr error,
                        const std::string& line) {
    if (quiet) {
      input.failureCollector(KeyUnwrapFailure{record, code, recipient, std::move(error)});
    } else {
      trace(line);
    }
  };

  std::string envelope;
  json kekBlock;
  bool parsed = false;
  try {
    envelope = crypto::keyManagerDecodeWrapCiphertext(record.ciphertext);
    kekBlock = crypto::KeyWrapV1Envelope::fromJsonString(envelope).kek;
    parsed = true;
  } catch (...) {
    fail(KeyUnwrapFailure::kParseEnvelopeFailed, std::nullopt, std::current_exception(),
         "Failed to parse keywrap envelope");
  }
  if (!parsed) co_return std::nullopt;
  const std::optional<std::string> recipient = recipientUmkKeyIdFrom(kekBlock);

  std::optional<SecretKey> kek;
  std::exception_ptr deriveError;
  const KekDerivation how{
      .legacyUmkUserBinding = false, .quietCandidateFailure = quiet, .keypairRecord = input.keypairRecord};
  try {
    kek = co_await deriveKek(deviceKek, identity, kekBlock, input.recoveryPassword, input.recoverySecret, record, how);
  } catch (...) {
    deriveError = std::current_exception();
  }
  if (deriveError) {
    fail(KeyUnwrapFailure::kDeriveKekFailed, recipient, deriveError,
         "Failed to derive KEK for wrap " + record.wrapId + ": " + describeError(deriveError));
    co_return std::nullopt;
  }

  const std::string boundWrapId = memberText(kekBlock, "wrap_id").value_or(record.wrapId);
  KeyIdentityContext aadIdentity;
  aadIdentity.userId = nonEmpty(record.userId) ? record.userId : identity.userId;
  if (record.workspaceId && record.memberUserId) {
    aadIdentity.memberUserIds = {{*record.workspaceId, *record.memberUserId}};
  } else {
    aadIdentity.memberUserIds = identity.memberUserIds;
  }
  const std::optional<json> aad =
      co_await buildAad(aadIdentity, record.keyId, record.scope, record.workspaceId, boundWrapId, record.wrapType);
  if (!aad) {
    fail(KeyUnwrapFailure::kMissingIdentity, recipient, nullptr,
         "Missing identity to unwrap " + record.scope + " wrap " + record.wrapId);
    co_return std::nullopt;
  }
  if (!quiet) trace("[Unwrap AAD] wrap " + record.wrapId + " (original: " + boundWrapId + "): " + aad->dump());

  std::exception_ptr unwrapError;
  try {
    co_return keyWrapper_.unwrap(*aad, envelope, *kek);
  } catch (...) {
    unwrapError = std::current_exception();
  }
  if (record.scope == "umk" && nonEmpty(record.userId) && !aad->contains("user_id")) {
    std::optional<SecretKey> legacy =
        co_await retryLegacyUmkUnwrap(record, envelope, kekBlock, *aad, deviceKek, identity, input);
    if (legacy) co_return legacy;
  }
  fail(KeyUnwrapFailure::kUnwrapFailed, recipient, unwrapError,
       "Failed to unwrap " + record.scope + " wrap " + record.wrapId + ": " + describeError(unwrapError));
  co_return std::nullopt;
}

Task<std::optional<SecretKey>> EpochKeyManager::retryLegacyUmkUnwrap(const crypto::KeyWrapRecord& record,
                                                                     const std::string& envelope, const json& kekBlock,
                                                                     json aad, const SecretKey& deviceKek,
                                                                     const KeyIdentityContext& identity,
                                                                     const UnwrapInput& input) {
  // Older versions bound the account's user id into UMK wraps.
  aad["user_id"] = *record.userId;
  const KekDerivation legacy{.legacyUmkUserBinding = true, .quietCandidateFailure = false};
  try {
    const SecretKey kek =
        co_await deriveKek(deviceKek, identity, kekBlock, input.recoveryPassword, input.recoverySecret, record, legacy);
    trace("[Unwrap AAD] Retrying legacy UMK AAD for wrap " + record.wrapId + ": " + aad.dump());
    co_return keyWrapper_.unwrap(aad, envelope, kek);
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace qv::keys
