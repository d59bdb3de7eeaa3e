// The fake backend's source-package attestation of a pending recovery: its
// own X25519, HKDF and AES-GCM through OpenSSL and its own canonical digests,
// so what the client computes is checked against a second implementation.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "quillvane/services/access/personal_access_backend_paths.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_crypto.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kAttestErrorContract = "personal_recovery_source_package_attestation_error.v1";
constexpr std::int64_t kAttestWindowMicros = 300'000'000;

std::string attestRandom(std::size_t count) {
  std::string out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count));
  return out;
}

std::string attestHex(const std::string& bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string attestSha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return attestHex(std::string(reinterpret_cast<char*>(digest), length));
}

// Members sorted by bytes, no blanks: the canonical order for ASCII names.
std::string attestCanonical(const OJson& document) { return nlohmann::json::parse(document.dump()).dump(); }
std::string attestDigest(const OJson& document) { return attestSha256(attestCanonical(document)); }
OJson attestSealed(OJson document, const char* member) {
  document.erase(member);
  document[member] = attestDigest(document);
  return document;
}

std::string attestInstant(std::int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return std::string(head) + tail;
}

FakeHttpResponse attestAnswer(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

bool attestSignedIn(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0;
}

}  // namespace

struct FakeBackend::SourceAttestationStore {
  std::string principal;
  std::optional<std::string> umkKeyId;
  std::optional<std::int64_t> nowMicros;
  // The anchor of the account's source authority, made on first use.
  std::optional<OJson> anchorParts;
  struct Live {
    OJson prepareResponse;
    std::string secret;
    std::int64_t expiresMicros = 0;
  };
  std::map<std::string, Live> live;
  std::map<std::string, std::int64_t> generations;
  std::map<std::string, OJson> attested;
  std::vector<OJson> challenges;
  int expireCommits = 0;
  bool expireRetry = true;
  bool repeatGeneration = false;
  bool changeReadback = false;

  std::int64_t now() const { return nowMicros ? *nowMicros : SystemClock::instance().now().micros(); }
};

FakeHttpResponse FakeBackend::sourceAttestationError(int status, const std::string& code, bool retry) {
  return attestAnswer(status, {{"contract", kAttestErrorContract}, {"status", "error"}, {"code", code}, {"retry", retry}});
}

void FakeBackend::enableSourcePackageAttestation(const std::string& principal) {
  {
    std::lock_guard lock(mutex_);
    source_attestation_ = std::make_shared<SourceAttestationStore>();
    source_attestation_->principal = principal;
  }
  server_keypair_fields_ = true;
  auto signedInOnly = [this](FakeHttpResponse (FakeBackend::*route)(const FakeHttpRequest&)) {
    return [this, route](const FakeHttpRequest& request) {
      return attestSignedIn(request) ? (this->*route)(request)
                                     : sourceAttestationError(401, "not_authenticated", false);
    };
  };
  namespace paths = access::paths;
  server_.on("POST", paths::kSourcePackageAttestationChallenges,
             signedInOnly(&FakeBackend::answerSourceAttestationPrepare));
  server_.on("POST", paths::kSourcePackageAttestationCommits, signedInOnly(&FakeBackend::answerSourceAttestationCommit));
  server_.on("GET", paths::kSourcePackageAttestations, signedInOnly(&FakeBackend::answerSourceAttestationReadback));
}

void FakeBackend::setSourceAttestationUmkKeyId(const std::string& umkKeyId) {
  std::lock_guard lock(mutex_);
  source_attestation_->umkKeyId = umkKeyId;
}

void FakeBackend::setSourceAttestationNow(std::optional<std::int64_t> micros) {
  std::lock_guard lock(mutex_);
  source_attestation_->nowMicros = micros;
}

void FakeBackend::expireNextSourceAttestationCommits(int count, bool retry) {
  std::lock_guard lock(mutex_);
  source_attestation_->expireCommits = count;
  source_attestation_->expireRetry = retry;
}

void FakeBackend::repeatNextSourceAttestationGeneration() {
  std::lock_guard lock(mutex_);
  source_attestation_->repeatGeneration = true;
}

void FakeBackend::changeNextSourceAttestationReadback() {
  std::lock_guard lock(mutex_);
  source_attestation_->changeReadback = true;
}

std::optional<OJson> FakeBackend::attestedSourceReceiptLocked(const std::string& bindingId) const {
  if (!source_attestation_) return std::nullopt;
  for (const auto& [requestId, attested] : source_attestation_->attested) {
    if (attested["receipt"].value("source_authority_binding_id", "") == bindingId) return attested["receipt"];
  }
  return std::nullopt;
}

std::vector<OJson> FakeBackend::sourceAttestationChallenges() const {
  std::lock_guard lock(mutex_);
  return source_attestation_ ? source_attestation_->challenges : std::vector<OJson>{};
}

FakeHttpResponse FakeBackend::answerSourceAttestationPrepare(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 4 &&
                      body.value("contract", "") == "personal_recovery_source_package_attestation_prepare_request.v1" &&
                      body.contains("request_id") && body["request_id"].is_string() && body.contains("operation_id") &&
                      body["operation_id"].is_string() && body.contains("source_package") &&
                      body["source_package"].is_object();
  if (!shaped) return sourceAttestationError(400, "invalid_request", false);
  std::lock_guard lock(mutex_);
  SourceAttestationStore& store = *source_attestation_;
  const std::string requestId = body["request_id"].get<std::string>();
  if (const auto done = store.attested.find(requestId); done != store.attested.end()) {
    return attestAnswer(200, done->second);
  }
  if (const auto found = store.live.find(requestId);
      found != store.live.end() && found->second.expiresMicros > store.now()) {
    OJson replayed = found->second.prepareResponse;
    replayed["status"] = "challenge_replayed";
    return attestAnswer(200, replayed);
  }
  // The anchored key pair: the chosen UMK's, else the first stored.
  std::optional<OJson> record;
  for (const OJson& row : storedKeypairsLocked()) {
    if (!store.umkKeyId || row.value("umk_key_id", "") == *store.umkKeyId) {
      record = row;
      break;
    }
  }
  if (!record) return sourceAttestationError(409, "source_attestation_anchor_missing", false);
  const std::string principal = store.principal;
  const std::string wrap = record->value("private_key_wrap", "");
  const std::string publicKey = record->value("public_key", "");
  const OJson recordBinding = {{"contract", "personal_source_authority_keypair_record.v1"},
                               {"canonical_principal_id", principal},
                               {"source_umk_key_id", (*record)["umk_key_id"]},
                               {"keypair_algorithm", "X25519"},
                               {"source_public_key_record_id", (*record)["id"]},
                               {"source_public_key_record_generation", 1},
                               {"source_public_key", publicKey},
                               {"source_private_key_wrap_sha256", attestSha256(wrap)},
                               {"metadata", record->value("metadata", OJson::object())}};
  if (!store.anchorParts) {
    store.anchorParts = OJson{{"source_authority_anchor_id", fakeUuidV4()},
                              {"authority_establishment_receipt_id", fakeUuidV4()},
                              {"authority_establishment_receipt_digest", attestSha256("receipt:" + principal)},
                              {"enrollment_challenge_digest", attestSha256("enrollment:" + principal)},
                              {"anchored_at", attestInstant(store.now() - 3'600'000'000LL)},
                              {"creation_observation_version", attestSha256("observation:" + principal)}};
  }
  const OJson& parts = *store.anchorParts;
  OJson anchor = {{"contract", "personal_source_authority_anchor.v1"},
                  {"source_authority_anchor_id", parts["source_authority_anchor_id"]},
                  {"canonical_principal_id", principal},
                  {"source_umk_key_id", (*record)["umk_key_id"]},
                  {"keypair_algorithm", "X25519"},
                  {"source_public_key_record_id", (*record)["id"]},
                  {"source_public_key_record_generation", 1},
                  {"source_public_key_sha256", attestSha256(fakeFromBase64Url(publicKey).value_or(""))},
                  {"source_private_key_wrap_sha256", attestSha256(wrap)},
                  {"source_keypair_record_digest", attestDigest(recordBinding)},
                  {"authority_establishment_receipt_id", parts["authority_establishment_receipt_id"]},
                  {"authority_establishment_receipt_digest", parts["authority_establishment_receipt_digest"]},
                  {"enrollment_challenge_digest", parts["enrollment_challenge_digest"]},
                  {"anchored_at", parts["anchored_at"]}};
  const OJson selection = {{"contract", "personal_recovery_source_authority_selection.v1"},
                           {"source_authority_anchor_id", anchor["source_authority_anchor_id"]},
                           {"source_authority_anchor_digest", attestDigest(anchor)},
                           {"canonical_principal_id", principal},
                           {"operation_id", body["operation_id"]},
                           {"source_umk_key_id", anchor["source_umk_key_id"]},
                           {"keypair_algorithm", "X25519"},
                           {"source_public_key_record_id", anchor["source_public_key_record_id"]},
                           {"source_public_key_record_generation", 1},
                           {"source_public_key", publicKey},
                           {"source_public_key_sha256", anchor["source_public_key_sha256"]},
                           {"source_private_key_wrap_sha256", anchor["source_private_key_wrap_sha256"]},
                           {"source_keypair_record_digest", anchor["source_keypair_record_digest"]},
                           {"authority_establishment_receipt_id", anchor["authority_establishment_receipt_id"]},
                           {"authority_establishment_receipt_digest", anchor["authority_establishment_receipt_digest"]},
                           {"enrollment_challenge_digest", anchor["enrollment_challenge_digest"]},
                           {"anchored_at", anchor["anchored_at"]},
                           {"creation_observation_version", parts["creation_observation_version"]}};
  const std::string requestDigest = attestDigest(
      {{"contract", "personal_recovery_source_package_attestation_request_digest_input.v1"},
       {"canonical_principal_id", principal},
       {"request", body}});
  std::int64_t& generation = store.generations[requestId];
  if (store.repeatGeneration && generation > 0) {
    store.repeatGeneration = false;
  } else {
    ++generation;
  }
  const std::int64_t now = store.now();
  const std::string challengeId = fakeUuidV4();
  const std::string issuedAt = attestInstant(now);
  const std::string expiresAt = attestInstant(now + kAttestWindowMicros);
  const std::string ephemeral = attestRandom(32);
  const std::string salt = attestRandom(16);
  const std::string nonce = attestRandom(12);
  const std::string secret = attestRandom(32);
  const OJson aad = {{"contract", "personal_recovery_source_package_attestation_challenge_aad.v1"},
                     {"canonical_principal_id", principal},
                     {"operation_id", body["operation_id"]},
                     {"request_id", requestId},
                     {"request_digest", requestDigest},
                     {"challenge_id", challengeId},
                     {"challenge_generation", generation},
                     {"source_package", body["source_package"]},
                     {"source_authority", selection},
                     {"issued_at", issuedAt},
                     {"expires_at", expiresAt}};
  const std::string info = std::string("quillvane:personal-recovery-source-package-attestation:v1:") + challengeId +
                           ":" + principal + ":" + body["operation_id"].get<std::string>() + ":" + requestDigest +
                           ":" + (*record)["umk_key_id"].get<std::string>();
  const std::string key =
      fakeHkdfSha256(fakeX25519Agree(ephemeral, fakeFromBase64Url(publicKey).value_or("")), salt, info);
  const OJson challenge = attestSealed({{"contract", "personal_recovery_source_package_attestation_challenge.v1"},
                                        {"canonical_principal_id", principal},
                                        {"operation_id", body["operation_id"]},
                                        {"request_id", requestId},
                                        {"request_digest", requestDigest},
                                        {"challenge_id", challengeId},
                                        {"challenge_generation", generation},
                                        {"source_package", body["source_package"]},
                                        {"source_authority", selection},
                                        {"server_ephemeral_public_key", fakeBase64Url(fakeX25519Public(ephemeral))},
                                        {"hkdf_salt", fakeBase64Url(salt)},
                                        {"aes_gcm_nonce", fakeBase64Url(nonce)},
                                        {"encrypted_proof_secret",
                                         fakeBase64Url(fakeGcmSeal(key, nonce, secret, attestCanonical(aad)))},
                                        {"issued_at", issuedAt},
                                        {"expires_at", expiresAt}},
                                       "challenge_digest");
  const OJson response = {{"contract", "personal_recovery_source_package_attestation_prepare_response.v1"},
                          {"status", "challenge_issued"},
                          {"canonical_principal_id", principal},
                          {"request_id", requestId},
                          {"request_digest", requestDigest},
                          {"challenge", challenge}};
  store.live[requestId] = {response, secret, now + kAttestWindowMicros};
  store.challenges.push_back(challenge);
  return attestAnswer(201, response);
}

FakeHttpResponse FakeBackend::answerSourceAttestationCommit(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 5 &&
                      body.value("contract", "") == "personal_recovery_source_package_attestation_commit_request.v1" &&
                      body.contains("request_id") && body["request_id"].is_string() && body.contains("proof_secret") &&
                      body["proof_secret"].is_string();
  if (!shaped) return sourceAttestationError(400, "invalid_request", false);
  std::lock_guard lock(mutex_);
  SourceAttestationStore& store = *source_attestation_;
  const std::string requestId = body["request_id"].get<std::string>();
  if (const auto done = store.attested.find(requestId); done != store.attested.end()) {
    return attestAnswer(200, done->second);
  }
  const auto found = store.live.find(requestId);
  if (found == store.live.end()) return sourceAttestationError(409, "source_attestation_request_conflict", false);
  const OJson& response = found->second.prepareResponse;
  const OJson& challenge = response["challenge"];
  if (body["challenge_id"] != challenge["challenge_id"] || body["challenge_digest"] != challenge["challenge_digest"]) {
    return sourceAttestationError(409, "source_attestation_request_conflict", false);
  }
  if (store.expireCommits > 0 || store.now() >= found->second.expiresMicros) {
    const bool retry = store.expireCommits > 0 ? store.expireRetry : true;
    if (store.expireCommits > 0) --store.expireCommits;
    store.live.erase(found);
    return sourceAttestationError(409, "source_attestation_challenge_expired", retry);
  }
  if (fakeFromBase64Url(body["proof_secret"].get<std::string>()).value_or("") != found->second.secret) {
    return sourceAttestationError(403, "source_attestation_proof_rejected", false);
  }
  const OJson& s = challenge["source_authority"];
  const OJson receipt = attestSealed({{"contract", "personal_recovery_source_authority_binding.v1"},
                                      {"source_authority_binding_id", fakeUuidV4()},
                                      {"source_authority_anchor_id", s["source_authority_anchor_id"]},
                                      {"source_authority_anchor_digest", s["source_authority_anchor_digest"]},
                                      {"canonical_principal_id", store.principal},
                                      {"operation_id", challenge["operation_id"]},
                                      {"source_package", challenge["source_package"]},
                                      {"source_umk_key_id", s["source_umk_key_id"]},
                                      {"keypair_algorithm", "X25519"},
                                      {"source_public_key_record_id", s["source_public_key_record_id"]},
                                      {"source_public_key_record_generation", 1},
                                      {"source_public_key_sha256", s["source_public_key_sha256"]},
                                      {"source_private_key_wrap_sha256", s["source_private_key_wrap_sha256"]},
                                      {"source_keypair_record_digest", s["source_keypair_record_digest"]},
                                      {"attestation_request_id", requestId},
                                      {"attestation_request_digest", response["request_digest"]},
                                      {"package_binding_challenge_id", challenge["challenge_id"]},
                                      {"package_binding_challenge_generation", challenge["challenge_generation"]},
                                      {"package_binding_challenge_digest", challenge["challenge_digest"]},
                                      {"creation_observation_version", s["creation_observation_version"]},
                                      {"registered_at", attestInstant(store.now())}},
                                     "source_authority_binding_digest");
  const OJson attested = {{"contract", "personal_recovery_source_package_attestation_commit_response.v1"},
                          {"status", "attested"},
                          {"canonical_principal_id", store.principal},
                          {"request_id", requestId},
                          {"request_digest", response["request_digest"]},
                          {"receipt", receipt}};
  store.attested[requestId] = attested;
  store.live.erase(found);
  return attestAnswer(200, attested);
}

FakeHttpResponse FakeBackend::answerSourceAttestationReadback(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  SourceAttestationStore& store = *source_attestation_;
  const auto requestId = request.params.find("request_id");
  if (requestId == request.params.end() || request.params.size() != 1) {
    return sourceAttestationError(400, "invalid_request", false);
  }
  const auto found = store.attested.find(requestId->second);
  if (found == store.attested.end()) return sourceAttestationError(404, "source_attestation_not_found", false);
  OJson readback = found->second;
  if (store.changeReadback) {
    store.changeReadback = false;
    OJson receipt = readback["receipt"];
    receipt["registered_at"] = "2000-01-01T00:00:00.000000Z";
    readback["receipt"] = attestSealed(receipt, "source_authority_binding_digest");
  }
  return attestAnswer(200, readback);
}

}  // namespace qv::test
