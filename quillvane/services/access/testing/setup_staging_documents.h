// Set-up staging material of the right shapes (no real keys: the envelopes
// hold random bytes of the right lengths) and the staging a server answers
// for a request, with every digest, for tests that change one value at a
// time and seal the document again.
#pragma once

#include <string>

#include "quillvane/services/access/personal_access_setup_staging_contract.h"
#include "quillvane/services/access/testing/personal_access_documents.h"

namespace qv::access::test {

inline constexpr const char* kSetupPrincipal = "principal-1";
inline constexpr const char* kSetupRequestId = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kUmkWrapId = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
inline constexpr const char* kUmkWrapRowId = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
inline constexpr const char* kUmkKeypairRowId = "b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e";

inline std::string bytesText(std::size_t count, unsigned char fill) {
  return b64UrlNoPad(crypto::Bytes(count, fill));
}

inline Json setupEnvelope(const Json& kek, std::size_t ivLength = 12) {
  Json envelope = {{"v", 1}, {"alg", "A256GCM"}, {"iv", bytesText(ivLength, 7)}, {"ct", bytesText(48, 9)}};
  if (!kek.is_null()) envelope["kek"] = kek;
  return envelope;
}

inline std::string encodedEnvelope(const Json& envelope) { return b64UrlNoPad(crypto::asBytes(envelope.dump())); }

struct SetupMaterial {
  crypto::KeyWrapRecord umkWrap;
  Json keypair;
  crypto::DekWrapRecord dekWrap;
};

// An Access Code set-up of `principal`, its DEK wrap named for `requestId`.
inline SetupMaterial setupMaterial(const std::string& principal = kSetupPrincipal,
                                   const std::string& requestId = kSetupRequestId) {
  SetupMaterial material;
  material.umkWrap.wrapId = kUmkWrapId;
  material.umkWrap.keyId = kUmkKeyId;
  material.umkWrap.scope = "umk";
  material.umkWrap.wrapType = "recovery";
  const Json kek = {{"type", "recovery"}, {"params", {{"salt", bytesText(16, 3)}}}, {"wrap_id", kUmkWrapId}};
  material.umkWrap.ciphertext = setupEnvelope(kek).dump();
  material.umkWrap.userId = principal;
  material.keypair = {{"user_id", principal},
                      {"umk_key_id", kUmkKeyId},
                      {"alg", "X25519"},
                      {"public_key", bytesText(32, 5)},
                      {"private_key_wrap", encodedEnvelope(setupEnvelope(nullptr))}};
  const std::string wrapId = personalAccessSetupDekWrapId(principal, requestId);
  material.dekWrap.storedWrapId = wrapId;
  material.dekWrap.dekId = kCandidateDekId;
  material.dekWrap.accessKeyId = kUmkKeyId;
  material.dekWrap.domain = "personal";
  material.dekWrap.ciphertext =
      encodedEnvelope(setupEnvelope({{"type", "device"}, {"params", Json::object()}}));
  material.dekWrap.userId = principal;
  material.dekWrap.metadata = {{"wrap_id", wrapId}, {"uploaded_to_server", false}, {"setup_request_id", requestId}};
  return material;
}

inline Json setupRequest(const SetupMaterial& material = setupMaterial(),
                         const std::string& principal = kSetupPrincipal,
                         const std::string& requestId = kSetupRequestId) {
  return buildPersonalAccessSetupStagingRequest(principal, material.dekWrap, requestId, material.keypair,
                                                material.umkWrap);
}

// Every digest of a staging computed again, after a test changed it.
inline Json resealedStaging(Json response) {
  Json& staging = response["staging"];
  Json& artifacts = response["artifacts"];
  staging["umk_wrap_digest"] = personalAccessSetupDigest(artifacts["umk_wrap"], "");
  staging["umk_keypair_digest"] = personalAccessSetupDigest(artifacts["umk_keypair"], "");
  staging["personal_dek_wrap_digest"] = personalAccessSetupDigest(artifacts["personal_dek_wrap"], "");
  const Json& keypair = artifacts["umk_keypair"];
  const Json& dekWrap = artifacts["personal_dek_wrap"];
  const Json rebuilt = {{"contract", kSetupStagingRequestContract},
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
  staging["request_digest"] = personalAccessSetupDigest(rebuilt, "");
  staging["staging_digest"] = personalAccessSetupDigest(staging, "staging_digest");
  return response;
}

// The staging a server answers for `request` of `principal`.
inline Json stagingFor(const Json& request, const std::string& principal = kSetupPrincipal) {
  const Json& umkWrap = request["umk_wrap"];
  const Json& keypair = request["umk_keypair"];
  const Json& dekWrap = request["personal_dek_wrap"];
  const std::string wrapId = dekWrap["metadata"].value("wrap_id", "");
  Json staging = {{"request_id", request["request_id"]},
                  {"request_digest", ""},
                  {"canonical_principal_id", principal},
                  {"umk_key_id", umkWrap["key_id"]},
                  {"dek_id", dekWrap["dek_id"]},
                  {"umk_wrap_id", kUmkWrapRowId},
                  {"umk_wrap_wrap_id", umkWrap["wrap_id"]},
                  {"umk_keypair_id", kUmkKeypairRowId},
                  {"personal_dek_wrap_id", wrapId},
                  {"umk_wrap_digest", ""},
                  {"umk_keypair_digest", ""},
                  {"personal_dek_wrap_digest", ""},
                  {"staged_at", "2026-03-01T10:20:30.123456Z"},
                  {"staging_digest", ""}};
  Json artifacts = {{"umk_wrap", umkWrap},
                    {"umk_keypair",
                     {{"id", kUmkKeypairRowId},
                      {"umk_key_id", keypair["umk_key_id"]},
                      {"generation", 1},
                      {"public_key", keypair["public_key"]},
                      {"private_key_wrap", keypair["private_key_wrap"]},
                      {"metadata", keypair["metadata"]}}},
                    {"personal_dek_wrap",
                     {{"id", wrapId},
                      {"dek_id", dekWrap["dek_id"]},
                      {"umk_key_id", dekWrap["umk_key_id"]},
                      {"ciphertext", dekWrap["ciphertext"]},
                      {"metadata", dekWrap["metadata"]}}}};
  return resealedStaging(
      Json{{"contract", kSetupStagingContract}, {"status", "staged"}, {"staging", staging}, {"artifacts", artifacts}});
}

}  // namespace qv::access::test
