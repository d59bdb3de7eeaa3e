#include "quillvane_crypto/dek_wrap.h"

#include "quillvane_crypto/aes_gcm.h"
#include "quillvane_crypto/errors.h"

namespace qv::crypto {

struct DekWrap::Domain {
  const char* name;      // "personal" or "workspace"
  const char* keyLabel;  // "UMK" or "TK"
};

namespace {

constexpr std::size_t kDekLength = 32;

const nlohmann::ordered_json& dekKekBlock() {
  static const nlohmann::ordered_json block = {{"type", "device"}, {"params", nlohmann::ordered_json::object()}};
  return block;
}

}  // namespace

nlohmann::ordered_json PersonalDekAadParams::toJson() const {
  nlohmann::ordered_json out;
  out["v"] = 1;
  out["scope"] = "dek";
  out["wrap_id"] = wrapId;
  out["dek_id"] = dekId;
  out["domain"] = "personal";
  out["access_key_id"] = accessKeyId;
  if (userId && !userId->empty()) out["user_id"] = *userId;
  return out;
}

nlohmann::ordered_json WorkspaceDekAadParams::toJson() const {
  nlohmann::ordered_json out;
  out["v"] = 1;
  out["scope"] = "dek";
  out["wrap_id"] = wrapId;
  out["dek_id"] = dekId;
  out["domain"] = "workspace";
  out["workspace_id"] = workspaceId;
  out["access_key_id"] = accessKeyId;
  return out;
}

DekWrap::DekWrap(RandomSource& random, TraceLog trace) : random_(random), trace_(std::move(trace)) {}

std::string DekWrap::wrapPersonalDek(const SecretKey& dek, const PersonalDekAadParams& aad,
                                     const SecretKey& umk) const {
  return wrapDek({"personal", "UMK"}, dek, aad.dekId, aad.accessKeyId, aad.toJson(), umk);
}

std::string DekWrap::wrapWorkspaceDek(const SecretKey& dek, const WorkspaceDekAadParams& aad,
                                      const SecretKey& tk) const {
  return wrapDek({"workspace", "TK"}, dek, aad.dekId, aad.accessKeyId, aad.toJson(), tk);
}

SecretKey DekWrap::unwrapPersonalDek(std::string_view envelopeJson, const PersonalDekAadParams& aad,
                                     const SecretKey& umk) const {
  return unwrapDek({"personal", "UMK"}, envelopeJson, aad.dekId, aad.accessKeyId, aad.toJson(), umk);
}

SecretKey DekWrap::unwrapWorkspaceDek(std::string_view envelopeJson, const WorkspaceDekAadParams& aad,
                                      const SecretKey& tk) const {
  return unwrapDek({"workspace", "TK"}, envelopeJson, aad.dekId, aad.accessKeyId, aad.toJson(), tk);
}

std::string DekWrap::wrapDek(const Domain& domain, const SecretKey& dek, const std::string& dekId,
                             const std::string& accessKeyId, const nlohmann::ordered_json& aad,
                             const SecretKey& accessKey) const {
  if (dek.size() != kDekLength) {
    throw ArgumentError("Invalid DEK length: expected 32 bytes, got " + std::to_string(dek.size()));
  }
  if (accessKey.size() != kAesKeyLength) {
    throw ArgumentError(std::string("Invalid ") + domain.keyLabel + " length: expected 32 bytes, got " +
                        std::to_string(accessKey.size()));
  }
  trace(std::string("[DEK Wrap] Wrapping ") + domain.name + " DEK " + dekId + " with " + domain.keyLabel + " " +
        accessKeyId);
  trace("[DEK Wrap] AAD: " + aad.dump());
  const Bytes iv = random_.nextBytes(kGcmNonceLength);
  const KeyWrapV1Envelope envelope = key_wrap_.wrap(aad, iv, accessKey, dekKekBlock(), dek);
  trace(std::string("[DEK Wrap] Successfully wrapped ") + domain.name + " DEK " + dekId);
  return envelope.toJsonString();
}

SecretKey DekWrap::unwrapDek(const Domain& domain, std::string_view envelopeJson, const std::string& dekId,
                             const std::string& accessKeyId, const nlohmann::ordered_json& aad,
                             const SecretKey& accessKey) const {
  if (accessKey.size() != kAesKeyLength) {
    throw ArgumentError(std::string("Invalid ") + domain.keyLabel + " length: expected 32 bytes, got " +
                        std::to_string(accessKey.size()));
  }
  trace(std::string("[DEK Unwrap] Unwrapping ") + domain.name + " DEK " + dekId + " with " + domain.keyLabel + " " +
        accessKeyId);
  trace("[DEK Unwrap] AAD: " + aad.dump());
  try {
    SecretKey dek = key_wrap_.unwrap(aad, envelopeJson, accessKey);
    if (dek.size() != kDekLength) {
      throw ArgumentError("Invalid unwrapped DEK length: expected 32 bytes, got " + std::to_string(dek.size()));
    }
    trace(std::string("[DEK Unwrap] Successfully unwrapped ") + domain.name + " DEK " + dekId);
    return dek;
  } catch (const std::exception& e) {
    trace(std::string("[DEK Unwrap] Failed to unwrap ") + domain.name + " DEK " + dekId + ": " + e.what());
    throw;
  }
}

void DekWrap::trace(const std::string& line) const {
  if (trace_) trace_(line);
}

}  // namespace qv::crypto
