// The fake backend's UMK authority lineage: its own X25519, HKDF and AES-GCM
// through OpenSSL and its own canonical digests, so what the client computes
// is checked against a second implementation.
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
#include "testing/fakes/fake_crypto.h"
#include "testing/fakes/fake_digest.h"
#include "testing/fakes/fake_base64url.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kLineageStatusContract = "personal_umk_authority_lineage_status.v1";
constexpr const char* kLineageChallengeContract = "personal_umk_authority_checkpoint_challenge.v1";
constexpr const char* kLineageAadContract = "personal_umk_authority_checkpoint_challenge_aad.v1";
constexpr const char* kLineageHkdfInfo = "quillvane:personal-umk-authority-checkpoint:v1";
constexpr std::int64_t kLineageWindowMicros = 300'000'000;
constexpr int kLineagePointerGeneration = 4;

std::string lineageRandom(std::size_t count) {
  std::string out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count));
  return out;
}

OJson lineageSealed(OJson document, const char* member) {
  document.erase(member);
  document[member] = fakeDigestOf(document);
  return document;
}

std::string lineageInstant(std::int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return std::string(head) + tail;
}

// The ephemeral public key and the agreed secret with the device's key.
std::pair<std::string, std::string> lineageAgree(const std::string& devicePublic) {
  const std::string ephemeral = lineageRandom(32);
  return {fakeX25519Public(ephemeral), fakeX25519Agree(ephemeral, devicePublic)};
}

std::string lineageHkdf(const std::string& secret, const std::string& salt) {
  return fakeHkdfSha256(secret, salt, kLineageHkdfInfo);
}

FakeHttpResponse lineageAnswer(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

bool lineageRetries(const std::string& status) {
  return status == "checkpoint_required" || status == "checkpoint_pending" || status == "lineage_challenge_expired";
}

OJson lineageStatusDocument(const std::string& status) {
  return {{"contract", kLineageStatusContract}, {"status", status}, {"retry", lineageRetries(status)}};
}

bool lineageSignedIn(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0;
}

}  // namespace

struct FakeBackend::LineageStore {
  std::string status;
  std::optional<std::int64_t> nowMicros;
  struct Issued {
    OJson challenge;
    std::string secret;
    std::int64_t expiresMicros = 0;
  };
  std::map<std::string, Issued> issued;
  std::vector<OJson> challenges;
  std::map<std::string, OJson> committed;
  std::optional<OJson> head;
  bool alterReadbacks = false;
  int chainLength = 0;
};

void FakeBackend::enableUmkAuthorityLineage(const std::string& status) {
  {
    std::lock_guard lock(mutex_);
    lineage_ = std::make_shared<LineageStore>();
    lineage_->status = status;
  }
  auto signedInOnly = [this](FakeHttpResponse (FakeBackend::*route)(const FakeHttpRequest&)) {
    return [this, route](const FakeHttpRequest& request) {
      if (!lineageSignedIn(request)) {
        return lineageAnswer(401, {{"detail", "Authentication credentials were not provided."}});
      }
      return (this->*route)(request);
    };
  };
  namespace paths = access::paths;
  server_.on("GET", paths::kUmkAuthorityLineage, signedInOnly(&FakeBackend::answerLineageStatus));
  server_.on("POST", paths::kUmkAuthorityLineageChallenges, signedInOnly(&FakeBackend::answerLineagePrepare));
  server_.on("POST", paths::kUmkAuthorityLineageCommits, signedInOnly(&FakeBackend::answerLineageCommit));
}

void FakeBackend::setLineageStatus(const std::string& status) {
  std::lock_guard lock(mutex_);
  lineage_->status = status;
}

void FakeBackend::setLineageNow(std::optional<std::int64_t> micros) {
  std::lock_guard lock(mutex_);
  lineage_->nowMicros = micros;
}

void FakeBackend::alterLineageReadbacks() {
  std::lock_guard lock(mutex_);
  lineage_->alterReadbacks = true;
}

std::optional<OJson> FakeBackend::lineageHead() const {
  std::lock_guard lock(mutex_);
  return lineage_ ? lineage_->head : std::nullopt;
}

std::vector<OJson> FakeBackend::lineageChallenges() const {
  std::lock_guard lock(mutex_);
  return lineage_ ? lineage_->challenges : std::vector<OJson>{};
}

std::size_t FakeBackend::lineageCommits() const {
  std::lock_guard lock(mutex_);
  return lineage_ ? lineage_->committed.size() : 0;
}

std::int64_t FakeBackend::lineageNowMicros() const {
  return lineage_->nowMicros ? *lineage_->nowMicros : SystemClock::instance().now().micros();
}

void FakeBackend::commitLineageCheckpointElsewhere() {
  const std::optional<OJson> enrolled = enrolledStatus();
  if (!enrolled) throw std::logic_error("the lineage needs an enrolled source authority");
  std::lock_guard lock(mutex_);
  const std::string requestId = fakeUuidV4();
  const OJson prepare = {{"contract", "personal_umk_authority_checkpoint_prepare_request.v1"},
                         {"request_id", requestId}};
  const auto challenge = issueLineageChallenge(requestId, fakeDigestOf(prepare), *enrolled);
  if (!challenge) throw std::logic_error("the lineage needs a stored key pair");
  commitLineageLocked(lineage_->issued[requestId].challenge);
}

std::optional<OJson> FakeBackend::issueLineageChallenge(const std::string& requestId, const std::string& requestDigest,
                                                        const OJson& enrolled) {
  const auto& keypairs = storedKeypairsLocked();
  if (keypairs.empty()) return std::nullopt;
  const OJson& record = keypairs.back();
  const OJson& anchor = enrolled["anchor"];
  const std::string principal = anchor.value("canonical_principal_id", "");
  const std::string wrap = record.value("private_key_wrap", "");
  const std::string devicePublic = fakeFromBase64Url(record.value("public_key", "")).value_or("");
  const OJson binding = {{"contract", "personal_source_authority_keypair_record.v1"},
                         {"canonical_principal_id", principal},
                         {"source_umk_key_id", record["umk_key_id"]},
                         {"source_public_key_record_id", record["id"]},
                         {"keypair_algorithm", "X25519"},
                         {"source_public_key_record_generation", record.value("generation", 1)},
                         {"source_public_key", record["public_key"]},
                         {"source_private_key_wrap_sha256", fakeSha256Hex(wrap)},
                         {"metadata", record.value("metadata", OJson::object())}};
  const OJson selection = {{"contract", "personal_umk_authority_checkpoint_selection.v1"},
                           {"canonical_principal_id", principal},
                           {"pointer_generation", kLineagePointerGeneration},
                           {"current_umk_key_id", record["umk_key_id"]},
                           {"source_umk_key_id", record["umk_key_id"]},
                           {"source_authority_anchor_id", anchor["source_authority_anchor_id"]},
                           {"source_authority_anchor_digest", anchor["source_authority_anchor_digest"]},
                           {"source_public_key_record_id", record["id"]},
                           {"source_public_key_record_generation", record.value("generation", 1)},
                           {"keypair_algorithm", "X25519"},
                           {"source_public_key_sha256", fakeSha256Hex(devicePublic)},
                           {"source_private_key_wrap_sha256", fakeSha256Hex(wrap)},
                           {"source_keypair_record_digest", fakeDigestOf(binding)},
                           {"checkpoint_precondition_version", fakeSha256Hex("checkpoint:" + principal)}};
  const std::int64_t now = lineageNowMicros();
  const std::string challengeId = fakeUuidV4();
  const std::string issuedAt = lineageInstant(now);
  const std::string expiresAt = lineageInstant(now + kLineageWindowMicros);
  const OJson aad = {{"contract", kLineageAadContract}, {"request_id", requestId},  {"challenge_id", challengeId},
                     {"request_digest", requestDigest},  {"selection", selection}, {"issued_at", issuedAt},
                     {"expires_at", expiresAt}};
  const auto [ephemeralPublic, shared] = lineageAgree(devicePublic);
  const std::string salt = lineageRandom(16);
  const std::string nonce = lineageRandom(12);
  const std::string secret = lineageRandom(32);
  const std::string sealed =
      fakeGcmSeal(lineageHkdf(shared, salt), nonce, secret, nlohmann::json::parse(aad.dump()).dump());
  OJson challenge = lineageSealed({{"contract", kLineageChallengeContract},
                                   {"request_id", requestId},
                                   {"request_digest", requestDigest},
                                   {"challenge_id", challengeId},
                                   {"selection", selection},
                                   {"server_ephemeral_public_key", fakeBase64Url(ephemeralPublic)},
                                   {"hkdf_salt", fakeBase64Url(salt)},
                                   {"aes_gcm_nonce", fakeBase64Url(nonce)},
                                   {"encrypted_proof_secret", fakeBase64Url(sealed)},
                                   {"issued_at", issuedAt},
                                   {"expires_at", expiresAt}},
                                  "challenge_digest");
  lineage_->issued[requestId] = {challenge, secret, now + kLineageWindowMicros};
  lineage_->challenges.push_back(challenge);
  // The establishment receipt the head's evidence names.
  lineage_->issued[requestId].challenge["__receipt"] = enrolled["receipt"];
  return challenge;
}

OJson FakeBackend::commitLineageLocked(const OJson& issuedChallenge) {
  OJson challenge = issuedChallenge;
  const OJson establishment = challenge.value("__receipt", OJson::object());
  challenge.erase("__receipt");
  const OJson& s = challenge["selection"];
  const OJson evidence = {
      {"source_authority_anchor_id", s["source_authority_anchor_id"]},
      {"source_authority_anchor_digest", s["source_authority_anchor_digest"]},
      {"source_public_key_record_id", s["source_public_key_record_id"]},
      {"source_public_key_record_generation", s["source_public_key_record_generation"]},
      {"source_keypair_record_digest", s["source_keypair_record_digest"]},
      {"source_public_key_sha256", s["source_public_key_sha256"]},
      {"source_private_key_wrap_sha256", s["source_private_key_wrap_sha256"]},
      {"authority_establishment_receipt_id", establishment.value("authority_establishment_receipt_id", "")},
      {"authority_establishment_receipt_digest", establishment.value("authority_establishment_receipt_digest", "")}};
  const OJson receipt = lineageSealed(
      {{"contract", "personal_umk_authority_transition.v1"},
       {"transition_receipt_id", fakeUuidV4()},
       {"canonical_principal_id", s["canonical_principal_id"]},
       {"transition_mode", "healthy_checkpoint"},
       {"predecessor", {{"kind", "genesis"}, {"marker", "no_predecessor_receipt"}}},
       {"previous_authority", {{"kind", "absent"}, {"marker", "pre_lineage_healthy_head"}}},
       {"new_authoritative_umk_key_id", s["current_umk_key_id"]},
       {"source_authority_evidence", evidence},
       {"recovery_promotion_evidence", nullptr},
       {"expected_pointer_precondition",
        {{"generation", s["pointer_generation"]}, {"authority", {{"kind", "umk"}, {"umk_key_id", s["current_umk_key_id"]}}}}},
       {"committed_pointer_generation", s["pointer_generation"]},
       {"request_id", challenge["request_id"]},
       {"request_digest", challenge["request_digest"]},
       {"committed_at", lineageInstant(lineageNowMicros())},
       {"transition_receipt_digest", ""}},
      "transition_receipt_digest");
  lineage_->chainLength += 1;
  const OJson enrolled = {{"contract", kLineageStatusContract},
                          {"status", "enrolled"},
                          {"retry", false},
                          {"chain_length", lineage_->chainLength},
                          {"head_receipt", receipt}};
  lineage_->head = enrolled;
  lineage_->committed[challenge["request_id"].get<std::string>()] = enrolled;
  return enrolled;
}

FakeHttpResponse FakeBackend::answerLineageStatus(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.params.count("request_id") != 0) {
    const auto found = lineage_->committed.find(request.params.find("request_id")->second);
    if (found == lineage_->committed.end()) return lineageAnswer(404, {{"detail", "Not found."}});
    OJson readback = found->second;
    if (lineage_->alterReadbacks) readback["chain_length"] = readback["chain_length"].get<int>() + 100;
    return lineageAnswer(200, readback);
  }
  if (lineage_->head) return lineageAnswer(200, *lineage_->head);
  return lineageAnswer(200, lineageStatusDocument(lineage_->status));
}

FakeHttpResponse FakeBackend::answerLineagePrepare(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 2 &&
                      body.value("contract", "") == "personal_umk_authority_checkpoint_prepare_request.v1" &&
                      body.contains("request_id") && body["request_id"].is_string();
  if (!shaped) return lineageAnswer(400, {{"detail", "Malformed checkpoint prepare request."}});
  const std::optional<OJson> enrolled = enrolledStatus();
  std::lock_guard lock(mutex_);
  if (lineage_->head) return lineageAnswer(200, *lineage_->head);
  if (lineage_->status != "checkpoint_required") return lineageAnswer(200, lineageStatusDocument(lineage_->status));
  const std::string requestId = body["request_id"].get<std::string>();
  const auto live = lineage_->issued.find(requestId);
  if (live != lineage_->issued.end() && live->second.expiresMicros > lineageNowMicros()) {
    OJson challenge = live->second.challenge;
    challenge.erase("__receipt");
    return lineageAnswer(201, challenge);
  }
  if (!enrolled) return lineageAnswer(200, lineageStatusDocument("coverage_incomplete"));
  auto challenge = issueLineageChallenge(requestId, fakeDigestOf(body), *enrolled);
  if (!challenge) return lineageAnswer(200, lineageStatusDocument("coverage_incomplete"));
  return lineageAnswer(201, *challenge);
}

FakeHttpResponse FakeBackend::answerLineageCommit(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 5 &&
                      body.value("contract", "") == "personal_umk_authority_checkpoint_commit_request.v1" &&
                      body.contains("request_id") && body["request_id"].is_string() &&
                      body.contains("proof_secret") && body["proof_secret"].is_string();
  if (!shaped) return lineageAnswer(400, {{"detail", "Malformed checkpoint commit request."}});
  std::lock_guard lock(mutex_);
  const std::string requestId = body["request_id"].get<std::string>();
  if (const auto done = lineage_->committed.find(requestId); done != lineage_->committed.end()) {
    return lineageAnswer(200, done->second);
  }
  const auto issued = lineage_->issued.find(requestId);
  const auto refused = [](const char* status) {
    return lineageAnswer(409, {{"contract", kLineageStatusContract}, {"status", status}, {"retry", lineageRetries(status)}});
  };
  if (issued == lineage_->issued.end()) return refused("lineage_challenge_mismatch");
  const OJson& challenge = issued->second.challenge;
  if (body["challenge_id"] != challenge["challenge_id"] || body["challenge_digest"] != challenge["challenge_digest"]) {
    return refused("lineage_challenge_mismatch");
  }
  if (lineageNowMicros() >= issued->second.expiresMicros) {
    lineage_->issued.erase(issued);
    return refused("lineage_challenge_expired");
  }
  if (fakeFromBase64Url(body["proof_secret"].get<std::string>()).value_or("") != issued->second.secret) {
    return lineageAnswer(403, {{"detail", "Possession proof rejected."}});
  }
  return lineageAnswer(200, commitLineageLocked(challenge));
}

}  // namespace qv::test
