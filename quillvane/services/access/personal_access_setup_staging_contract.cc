#include "quillvane/services/access/personal_access_setup_staging_contract.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/ids/uuid.h"
#include "quillvane/services/access/personal_dek_activation_contract.h"
#include "quillvane_crypto/errors.h"

namespace qv::access {

namespace {

constexpr const char* kDekWrapIdNamespace = "f9cd0be2-2349-54fe-bad3-645db234d9af";

constexpr const char* kUnexpectedFields = "Unexpected setup staging fields.";
constexpr const char* kMalformedResponse = "Malformed Personal setup staging response.";
constexpr const char* kNotObject = "Expected a JSON object.";
constexpr const char* kNotUuid = "Expected a UUID.";
constexpr const char* kNotDigest = "Expected a SHA-256 digest.";
constexpr const char* kBadTimestamp = "Malformed Personal setup timestamp.";
constexpr const char* kBadBase64 = "Malformed Personal setup base64url.";
constexpr const char* kBadEnvelope = "Malformed Personal setup envelope.";
constexpr const char* kBinding = "Personal setup staging binding mismatch.";
constexpr const char* kArtifactDigest = "Personal setup artifact digest mismatch.";
constexpr const char* kStagingDigest = "Personal setup staging digest mismatch.";
constexpr const char* kRequestDigest = "Personal setup request digest mismatch.";

// What the key manager keeps in a DEK wrap's metadata for its own upload
// bookkeeping; the server never sees it.
constexpr const char* kBookkeeping[] = {"uploaded_to_server", "uploaded_to_server_at", "last_upload_attempt_id",
                                        "upload_state"};

[[noreturn]] void fail(const char* message) { throw crypto::FormatError(message); }

void require(bool condition, const char* message) {
  if (!condition) fail(message);
}

// Order-blind deep equality: members by name, arrays by position.
bool deepEqual(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

bool hasStringKeysOnly(const Json& object) { return object.is_object(); }

// The envelope object carried base64url-encoded in a set-up document.
Json decodeEnvelopeText(const Json& value) {
  const crypto::Bytes bytes = decodeBase64UrlField(value, kBadBase64, {.expectedLength = std::nullopt, .requireCanonical = true});
  const Json envelope = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  require(envelope.is_object(), kNotObject);
  return envelope;
}

// `v`, `alg`, a 12-byte `iv`, a 48-byte `ct` (a 32-byte key and its tag),
// and `kek` only where the envelope carries one.
void checkEnvelope(const Json& envelope, bool withKek) {
  if (withKek) {
    require(exactKeys(envelope, {"v", "alg", "iv", "ct", "kek"}), kUnexpectedFields);
  } else {
    require(exactKeys(envelope, {"v", "alg", "iv", "ct"}), kUnexpectedFields);
  }
  const Json& version = envelope["v"];
  require(version.is_number_integer() && version.get<std::int64_t>() == 1 && envelope["alg"] == "A256GCM",
          kBadEnvelope);
  decodeBase64UrlField(envelope["iv"], kBadBase64, {.expectedLength = 12, .requireCanonical = true});
  decodeBase64UrlField(envelope["ct"], kBadBase64, {.expectedLength = 48, .requireCanonical = true});
}

// ---- Building

void requireMaterial(bool condition) {
  if (!condition) throw crypto::ArgumentError(kSetupStagingMaterialInconsistent);
}

bool isTextMember(const Json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_string();
}

// A UMK wrap's stored ciphertext: the envelope's JSON text itself, or
// base64url of it.
Json umkWrapEnvelope(const std::string& ciphertext) {
  const auto first = std::find_if(ciphertext.begin(), ciphertext.end(),
                                  [](unsigned char c) { return !std::isspace(c); });
  Json envelope;
  if (first != ciphertext.end() && *first == '{') {
    envelope = Json::parse(ciphertext, nullptr, false);
    require(envelope.is_object(), kNotObject);
  } else {
    envelope = decodeEnvelopeText(Json(ciphertext));
  }
  checkEnvelope(envelope, true);
  require(envelope["kek"].is_object(), kNotObject);
  return envelope;
}

Json dekWrapMetadataForServer(const Json& metadata) {
  Json out = metadata.is_object() ? metadata : Json::object();
  for (const char* member : kBookkeeping) out.erase(member);
  return out;
}

// ---- Validating

void checkShape(const Json& response) {
  require(exactKeys(response, {"contract", "status", "staging", "artifacts"}), kUnexpectedFields);
  require(response["contract"] == kSetupStagingContract && response["status"] == "staged" &&
              response["staging"].is_object() && response["artifacts"].is_object(),
          kMalformedResponse);
  require(exactKeys(response["staging"],
                    {"request_id", "request_digest", "canonical_principal_id", "umk_key_id", "dek_id", "umk_wrap_id",
                     "umk_wrap_wrap_id", "umk_keypair_id", "personal_dek_wrap_id", "umk_wrap_digest",
                     "umk_keypair_digest", "personal_dek_wrap_digest", "staged_at", "staging_digest"}),
          kUnexpectedFields);
  const Json& artifacts = response["artifacts"];
  require(exactKeys(artifacts, {"umk_wrap", "umk_keypair", "personal_dek_wrap"}), kUnexpectedFields);
  for (const char* name : {"umk_wrap", "umk_keypair", "personal_dek_wrap"}) {
    require(hasStringKeysOnly(artifacts[name]), kNotObject);
  }
  require(exactKeys(artifacts["umk_wrap"], {"wrap_id", "wrap_type", "key_id", "ciphertext", "metadata"}),
          kUnexpectedFields);
  require(exactKeys(artifacts["umk_keypair"],
                    {"id", "umk_key_id", "generation", "public_key", "private_key_wrap", "metadata"}),
          kUnexpectedFields);
  require(exactKeys(artifacts["personal_dek_wrap"], {"id", "dek_id", "umk_key_id", "ciphertext", "metadata"}),
          kUnexpectedFields);
}

struct Envelopes {
  Json umkWrap;
  Json privateKey;
  Json dekWrap;
};

Envelopes checkForms(const Json& staging, const Json& artifacts) {
  require(isCanonicalUuid(staging["request_id"]), kNotUuid);
  require(isDigest(staging["request_digest"]), kNotDigest);
  for (const char* name : {"umk_key_id", "dek_id", "personal_dek_wrap_id", "umk_wrap_id", "umk_keypair_id"}) {
    require(isCanonicalUuid(staging[name]), kNotUuid);
  }
  const Json& umkWrap = artifacts["umk_wrap"];
  const Json& keypair = artifacts["umk_keypair"];
  const Json& dekWrap = artifacts["personal_dek_wrap"];
  for (const Json* value : {&umkWrap["wrap_id"], &umkWrap["key_id"], &keypair["umk_key_id"], &keypair["id"],
                            &dekWrap["id"], &dekWrap["dek_id"], &dekWrap["umk_key_id"]}) {
    require(isCanonicalUuid(*value), kNotUuid);
  }
  parseCanonicalTimestamp(staging["staged_at"], kBadTimestamp);
  for (const Json* metadata : {&umkWrap["metadata"], &keypair["metadata"], &dekWrap["metadata"]}) {
    require(metadata->is_object(), kNotObject);
  }
  Envelopes envelopes;
  envelopes.umkWrap = decodeEnvelopeText(umkWrap["ciphertext"]);
  checkEnvelope(envelopes.umkWrap, true);
  envelopes.privateKey = decodeEnvelopeText(keypair["private_key_wrap"]);
  checkEnvelope(envelopes.privateKey, false);
  envelopes.dekWrap = decodeEnvelopeText(dekWrap["ciphertext"]);
  checkEnvelope(envelopes.dekWrap, true);
  decodeBase64UrlField(keypair["public_key"], kBadBase64, {.expectedLength = 32, .requireCanonical = true});
  require(envelopes.umkWrap["kek"].is_object() && envelopes.dekWrap["kek"].is_object(), kNotObject);
  return envelopes;
}

bool nonEmptyText(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

void checkBinding(const std::string& principal, const Json& staging, const Json& artifacts,
                  const Envelopes& envelopes) {
  const Json& umkWrap = artifacts["umk_wrap"];
  const Json& keypair = artifacts["umk_keypair"];
  const Json& dekWrap = artifacts["personal_dek_wrap"];
  const auto bind = [](bool condition) { require(condition, kBinding); };

  bind(nonEmptyText(staging["canonical_principal_id"]) && staging["canonical_principal_id"] == principal);
  bind(umkWrap["wrap_type"] == "recovery" || umkWrap["wrap_type"] == "recovery_password");
  bind(nonEmptyText(umkWrap["ciphertext"]) && nonEmptyText(keypair["private_key_wrap"]) &&
       nonEmptyText(dekWrap["ciphertext"]));
  bind(keypair["generation"].is_number_integer() && keypair["generation"].get<std::int64_t>() == 1);
  const Json& alg = keypair["metadata"].contains("alg") ? keypair["metadata"]["alg"] : Json();
  bind(alg.is_null() || alg == "X25519");

  const Json& umkKek = envelopes.umkWrap["kek"];
  bind(exactKeys(umkKek, {"type", "params", "wrap_id"}) && umkKek["type"] == umkWrap["wrap_type"] &&
       umkKek["params"].is_object() && umkKek["wrap_id"] == umkWrap["wrap_id"]);
  bind(umkWrap["metadata"].contains("kek") && deepEqual(umkWrap["metadata"]["kek"], umkKek));

  const Json& dekKek = envelopes.dekWrap["kek"];
  bind(exactKeys(dekKek, {"type", "params"}) && dekKek["type"] == "device" && dekKek["params"].is_object() &&
       dekKek["params"].empty());

  const std::string derived =
      personalAccessSetupDekWrapId(principal, staging["request_id"].get<std::string>());
  bind(dekWrap["metadata"].contains("wrap_id") && dekWrap["metadata"]["wrap_id"] == derived);
  bind(staging["personal_dek_wrap_id"] == derived && dekWrap["id"] == staging["personal_dek_wrap_id"]);
  bind(keypair["id"] == staging["umk_keypair_id"]);
  bind(umkWrap["key_id"] == staging["umk_key_id"] && keypair["umk_key_id"] == staging["umk_key_id"] &&
       dekWrap["umk_key_id"] == staging["umk_key_id"] && dekWrap["dek_id"] == staging["dek_id"]);
  bind(isCanonicalUuid(staging["umk_wrap_wrap_id"]) && staging["umk_wrap_wrap_id"] == umkWrap["wrap_id"]);
}

void checkReadback(const Json& staging, const Json& artifacts, const Json& request) {
  const auto same = [](bool condition) { require(condition, kSetupStagingReadbackMismatch); };
  same(request.is_object() && request.value("request_id", Json()) == staging["request_id"] &&
       request.value("request_digest", Json()) == staging["request_digest"]);
  same(request.contains("umk_wrap") && deepEqual(request["umk_wrap"], artifacts["umk_wrap"]));
  const Json& keypair = artifacts["umk_keypair"];
  const Json sentKeypair = request.value("umk_keypair", Json());
  same(sentKeypair.is_object());
  for (const char* member : {"umk_key_id", "public_key", "private_key_wrap"}) {
    same(sentKeypair.value(member, Json()) == keypair[member]);
  }
  same(sentKeypair.contains("metadata") && deepEqual(sentKeypair["metadata"], keypair["metadata"]));
  const Json& dekWrap = artifacts["personal_dek_wrap"];
  const Json sentDekWrap = request.value("personal_dek_wrap", Json());
  same(sentDekWrap.is_object());
  for (const char* member : {"dek_id", "umk_key_id", "ciphertext"}) {
    same(sentDekWrap.value(member, Json()) == dekWrap[member]);
  }
  same(sentDekWrap.contains("metadata") && deepEqual(sentDekWrap["metadata"], dekWrap["metadata"]));
}

void checkDigests(const Json& staging, const Json& artifacts) {
  const std::pair<const char*, const char*> pairs[] = {{"umk_wrap_digest", "umk_wrap"},
                                                       {"umk_keypair_digest", "umk_keypair"},
                                                       {"personal_dek_wrap_digest", "personal_dek_wrap"}};
  for (const auto& [digest, artifact] : pairs) {
    require(isDigest(staging[digest]) && staging[digest] == personalAccessSetupDigest(artifacts[artifact], ""),
            kArtifactDigest);
  }
  require(staging["staging_digest"] == personalAccessSetupDigest(staging, "staging_digest"), kStagingDigest);
}

Json rebuiltRequest(const Json& staging, const Json& artifacts) {
  const Json& keypair = artifacts["umk_keypair"];
  const Json& dekWrap = artifacts["personal_dek_wrap"];
  return Json{{"contract", kSetupStagingRequestContract},
              {"request_id", staging["request_id"]},
              {"umk_wrap", artifacts["umk_wrap"]},
              {"umk_keypair",
               {{"umk_key_id", keypair["umk_key_id"]},
                {"public_key", keypair["public_key"]},
                {"private_key_wrap", keypair["private_key_wrap"]},
                {"metadata", keypair["metadata"]}}},
              {"personal_dek_wrap",
               {{"dek_id", dekWrap["dek_id"]},
                {"umk_key_id", dekWrap["umk_key_id"]},
                {"ciphertext", dekWrap["ciphertext"]},
                {"metadata", dekWrap["metadata"]}}}};
}

PersonalAccessSetupStagingReceipt receiptOf(const std::string& principal, const Json& response) {
  const Json& staging = response["staging"];
  const Json& artifacts = response["artifacts"];
  PersonalAccessSetupStagingReceipt receipt;
  receipt.response = response;
  receipt.requestId = staging["request_id"].get<std::string>();
  receipt.canonicalPrincipalId = staging["canonical_principal_id"].get<std::string>();
  receipt.umkKeyId = staging["umk_key_id"].get<std::string>();
  receipt.dekId = staging["dek_id"].get<std::string>();
  receipt.personalDekWrapId = staging["personal_dek_wrap_id"].get<std::string>();

  Json umkWrap = artifacts["umk_wrap"];
  umkWrap["scope"] = "umk";
  umkWrap["user_id"] = principal;
  umkWrap["api_row_id"] = staging["umk_wrap_id"];
  receipt.umkWrap = crypto::KeyWrapRecord::fromJson(umkWrap);
  receipt.umkKeypair = artifacts["umk_keypair"];

  Json dekWrap = artifacts["personal_dek_wrap"];
  const Json& metadata = dekWrap["metadata"];
  const Json wrapId = metadata.contains("wrap_id") && !metadata["wrap_id"].is_null() ? metadata["wrap_id"]
                                                                                      : staging["personal_dek_wrap_id"];
  dekWrap["domain"] = "personal";
  dekWrap["access_key_id"] = dekWrap["umk_key_id"];
  dekWrap["user_id"] = principal;
  dekWrap["wrap_id"] = wrapId;
  receipt.personalDekWrap = crypto::DekWrapRecord::fromJson(dekWrap);
  return receipt;
}

}  // namespace

std::string personalAccessSetupDekWrapId(const std::string& canonicalPrincipalId, const std::string& setupRequestId) {
  return uuidV5(kDekWrapIdNamespace, canonicalPrincipalId + "\n" + setupRequestId);
}

std::string personalAccessSetupDigest(const Json& document, std::string_view member) {
  return personalDekActivationDigest(document, member);
}

Json buildPersonalAccessSetupStagingRequest(const std::string& canonicalPrincipalId,
                                            const crypto::DekWrapRecord& dekWrap, const std::string& setupRequestId,
                                            const Json& keypair, const crypto::KeyWrapRecord& umkWrap) {
  requireMaterial(isCanonicalUuidText(setupRequestId));
  requireMaterial(umkWrap.scope == "umk" &&
                  (umkWrap.wrapType == "recovery" || umkWrap.wrapType == "recovery_password"));
  requireMaterial(keypair.is_object() && isTextMember(keypair, "umk_key_id") &&
                  isTextMember(keypair, "public_key") && isTextMember(keypair, "private_key_wrap"));
  requireMaterial(umkWrap.keyId == dekWrap.accessKeyId && umkWrap.keyId == keypair["umk_key_id"]);
  requireMaterial(dekWrap.domain == "personal");
  requireMaterial(dekWrap.wrapId() == personalAccessSetupDekWrapId(canonicalPrincipalId, setupRequestId));

  const Json envelope = umkWrapEnvelope(umkWrap.ciphertext);
  const std::string envelopeText = envelope.dump();
  Json umkMetadata = umkWrap.metadata.is_object() ? umkWrap.metadata : Json::object();
  umkMetadata["kek"] = envelope["kek"];
  const Json alg = keypair.contains("alg") && !keypair["alg"].is_null() ? keypair["alg"] : Json("X25519");

  Json request = {{"contract", kSetupStagingRequestContract},
                  {"request_id", setupRequestId},
                  {"umk_wrap",
                   {{"wrap_id", umkWrap.wrapId},
                    {"wrap_type", umkWrap.wrapType},
                    {"key_id", umkWrap.keyId},
                    {"ciphertext", b64UrlNoPad(crypto::asBytes(envelopeText))},
                    {"metadata", umkMetadata}}},
                  {"umk_keypair",
                   {{"umk_key_id", keypair["umk_key_id"]},
                    {"public_key", keypair["public_key"]},
                    {"private_key_wrap", keypair["private_key_wrap"]},
                    {"metadata", {{"alg", alg}}}}},
                  {"personal_dek_wrap",
                   {{"dek_id", dekWrap.dekId},
                    {"umk_key_id", dekWrap.accessKeyId},
                    {"ciphertext", dekWrap.ciphertext},
                    {"metadata", dekWrapMetadataForServer(dekWrap.metadata)}}}};
  request["request_digest"] = personalAccessSetupDigest(request, "request_digest");
  return request;
}

PersonalAccessSetupStagingReceipt validatePersonalAccessSetupStagingResponse(
    const std::string& canonicalPrincipalId, const Json& response, const std::optional<Json>& expectedRequest) {
  try {
    checkShape(response);
    const Json& staging = response["staging"];
    const Json& artifacts = response["artifacts"];
    const Envelopes envelopes = checkForms(staging, artifacts);
    checkBinding(canonicalPrincipalId, staging, artifacts, envelopes);
    if (expectedRequest) checkReadback(staging, artifacts, *expectedRequest);
    checkDigests(staging, artifacts);
    require(personalAccessSetupDigest(rebuiltRequest(staging, artifacts), "") == staging["request_digest"],
            kRequestDigest);
    return receiptOf(canonicalPrincipalId, response);
  } catch (const Json::exception&) {
    // A member of the wrong type deep inside counts as a malformed document.
    fail(kMalformedResponse);
  }
}

}  // namespace qv::access
