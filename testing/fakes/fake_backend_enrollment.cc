// The fake backend's source authority enrollment: its own X25519, HKDF and
// AES-GCM through OpenSSL and its own enrollCanonical digests, so what the client
// computes is checked against a second implementation.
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
#include "testing/fakes/fake_digest.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kEnrollStatusContract = "personal_source_authority_enrollment.v1";
constexpr const char* kEnrollChallengeContract = "personal_source_authority_enrollment_challenge.v1";
constexpr const char* kEnrollAadContract = "personal_source_authority_enrollment_challenge_aad.v1";
constexpr const char* kEnrollHkdfInfo = "quillvane:personal-source-authority-enrollment:v1";
constexpr std::int64_t kEnrollWindowMicros = 300'000'000;

using enrollBytes = std::string;

enrollBytes enrollRandomBytes(std::size_t count) {
  enrollBytes out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count));
  return out;
}

enrollBytes enrollFromHex(const std::string& hex) {
  enrollBytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

OJson enrollSealed(OJson document, const char* member) {
  document.erase(member);
  document[member] = fakeDigestOf(document);
  return document;
}

std::string enrollInstantText(std::int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return std::string(head) + tail;
}

FakeHttpResponse enrollAnswer(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

OJson enrollStatusDocument(const std::string& status) {
  const bool retry = status == "enrollment_pending" || status == "unlock_required";
  return {{"contract", kEnrollStatusContract}, {"status", status}, {"retry", retry}};
}

FakeHttpResponse enrollConflict(const char* status) {
  return enrollAnswer(409, {{"contract", kEnrollStatusContract}, {"status", status}, {"retry", false}});
}

bool enrollSignedIn(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0;
}

FakeHttpResponse enrollNotSignedIn() {
  return enrollAnswer(401, {{"detail", "Authentication credentials were not provided."}});
}

std::string enrollParam(const FakeHttpRequest& request, const std::string& name) {
  const auto found = request.params.find(name);
  return found == request.params.end() ? std::string() : found->second;
}

}  // namespace

struct FakeBackend::EnrollmentStore {
  std::string principal;
  std::string mode;
  std::string status = "enrollment_pending";
  std::optional<std::int64_t> nowMicros;
  struct Issued {
    OJson challenge;
    std::string secret;
    std::int64_t expiresMicros = 0;
  };
  std::map<std::string, Issued> issued;
  std::vector<OJson> challenges;
  std::map<std::string, OJson> committed;
  std::optional<OJson> enrolled;
  bool changeReadback = false;
};

OJson FakeBackend::makeEnrollmentChallenge(const EnrollmentChallengeInput& in) {
  const enrollBytes ephemeral = enrollFromHex(in.ephemeralPrivateKeyHex);
  const enrollBytes salt = enrollFromHex(in.saltHex);
  const enrollBytes nonce = enrollFromHex(in.nonceHex);
  const enrollBytes devicePublic = fakeFromBase64Url(in.devicePublicKey).value_or("");
  const enrollBytes key = fakeHkdfSha256(fakeX25519Agree(ephemeral, devicePublic), salt, kEnrollHkdfInfo);
  const OJson aad = {{"contract", kEnrollAadContract}, {"request_id", in.requestId},
                     {"challenge_id", in.challengeId}, {"request_digest", in.requestDigest},
                     {"selection", in.selection},      {"issued_at", in.issuedAt},
                     {"expires_at", in.expiresAt}};
  const enrollBytes sealedSecret = fakeGcmSeal(key, nonce, enrollFromHex(in.secretHex), fakeCanonical(aad));
  return enrollSealed({{"contract", kEnrollChallengeContract},
                       {"request_id", in.requestId},
                       {"request_digest", in.requestDigest},
                       {"challenge_id", in.challengeId},
                       {"selection", in.selection},
                       {"server_ephemeral_public_key", fakeBase64Url(fakeX25519Public(ephemeral))},
                       {"hkdf_salt", fakeBase64Url(salt)},
                       {"aes_gcm_nonce", fakeBase64Url(nonce)},
                       {"encrypted_proof_secret", fakeBase64Url(sealedSecret)},
                       {"issued_at", in.issuedAt},
                       {"expires_at", in.expiresAt}},
                      "challenge_digest");
}

void FakeBackend::enableSourceAuthorityEnrollment(const std::string& principal, const std::string& mode) {
  {
    std::lock_guard lock(mutex_);
    enrollment_ = std::make_shared<EnrollmentStore>();
    enrollment_->principal = principal;
    enrollment_->mode = mode;
  }
  server_keypair_fields_ = true;
  auto signedInOnly = [this](FakeHttpResponse (FakeBackend::*route)(const FakeHttpRequest&)) {
    return [this, route](const FakeHttpRequest& request) {
      return enrollSignedIn(request) ? (this->*route)(request) : enrollNotSignedIn();
    };
  };
  namespace paths = access::paths;
  server_.on("GET", paths::kSourceAuthorityEnrollment, signedInOnly(&FakeBackend::answerEnrollmentStatus));
  server_.on("POST", paths::kSourceAuthorityEnrollmentChallenges, signedInOnly(&FakeBackend::answerEnrollmentPrepare));
  server_.on("POST", paths::kSourceAuthorityEnrollmentCommits, signedInOnly(&FakeBackend::answerEnrollmentCommit));
  server_.on("POST", paths::kAccessSetupStagingEnrollmentChallenges,
             signedInOnly(&FakeBackend::answerStagedEnrollment));
}

void FakeBackend::setEnrollmentStatus(const std::string& status) {
  std::lock_guard lock(mutex_);
  enrollment_->status = status;
}

void FakeBackend::setEnrollmentNow(std::optional<std::int64_t> micros) {
  std::lock_guard lock(mutex_);
  enrollment_->nowMicros = micros;
}

void FakeBackend::changeNextEnrollmentReadback() {
  std::lock_guard lock(mutex_);
  enrollment_->changeReadback = true;
}

std::optional<OJson> FakeBackend::enrolledStatus() const {
  std::lock_guard lock(mutex_);
  return enrollment_ ? enrollment_->enrolled : std::nullopt;
}

std::vector<OJson> FakeBackend::enrollmentChallenges() const {
  std::lock_guard lock(mutex_);
  return enrollment_ ? enrollment_->challenges : std::vector<OJson>{};
}

std::int64_t FakeBackend::enrollmentNowMicros() const {
  return enrollment_->nowMicros ? *enrollment_->nowMicros : SystemClock::instance().now().micros();
}

std::optional<OJson> FakeBackend::issueEnrollmentChallenge(const std::string& requestId,
                                                           const std::string& requestDigest, const OJson* staged) {
  const std::vector<OJson> keypairs = [&] {
    // storedUmkKeypairs takes the lock itself: read the store directly.
    std::vector<OJson> rows;
    for (const auto& row : storedKeypairsLocked()) rows.push_back(row);
    // A first set-up's key pair is on the account only as staged.
    if (rows.empty() && staged != nullptr) rows.push_back(*staged);
    return rows;
  }();
  if (keypairs.empty()) return std::nullopt;
  const OJson& record = keypairs.back();
  const std::string wrap = record.value("private_key_wrap", "");
  const OJson binding = {{"contract", "personal_source_authority_keypair_record.v1"},
                         {"canonical_principal_id", enrollment_->principal},
                         {"source_umk_key_id", record["umk_key_id"]},
                         {"source_public_key_record_id", record["id"]},
                         {"keypair_algorithm", "X25519"},
                         {"source_public_key_record_generation", record.value("generation", 1)},
                         {"source_public_key", record["public_key"]},
                         {"source_private_key_wrap_sha256", fakeSha256Hex(wrap)},
                         {"metadata", record.value("metadata", OJson::object())}};
  const OJson selection = {
      {"contract", "personal_source_authority_selection.v1"},
      {"canonical_principal_id", enrollment_->principal},
      {"authority_establishment_mode", enrollment_->mode},
      {"source_umk_key_id", record["umk_key_id"]},
      {"source_public_key_record_id", record["id"]},
      {"source_public_key_record_generation", record.value("generation", 1)},
      {"keypair_algorithm", "X25519"},
      {"source_public_key_sha256", fakeSha256Hex(fakeFromBase64Url(record.value("public_key", "")).value_or(""))},
      {"source_private_key_wrap_sha256", fakeSha256Hex(wrap)},
      {"source_keypair_record_digest", fakeDigestOf(binding)},
      {"authority_precondition_version", fakeSha256Hex("precondition:" + enrollment_->principal)}};
  const std::int64_t now = enrollmentNowMicros();
  const enrollBytes secret = enrollRandomBytes(32);
  EnrollmentChallengeInput input{requestId,
                                 requestDigest,
                                 fakeUuidV4(),
                                 selection,
                                 record.value("public_key", ""),
                                 fakeHex(enrollRandomBytes(32).substr(0, 32)),
                                 fakeHex(enrollRandomBytes(16).substr(0, 16)),
                                 fakeHex(enrollRandomBytes(12).substr(0, 12)),
                                 fakeHex(secret.substr(0, 32)),
                                 enrollInstantText(now),
                                 enrollInstantText(now + kEnrollWindowMicros)};
  OJson challenge = makeEnrollmentChallenge(input);
  enrollment_->issued[requestId] = {challenge, secret, now + kEnrollWindowMicros};
  enrollment_->challenges.push_back(challenge);
  return challenge;
}

FakeHttpResponse FakeBackend::answerEnrollmentStatus(const FakeHttpRequest& request) {
  std::lock_guard lock(mutex_);
  if (request.params.count("request_id") != 0) {
    const auto found = enrollment_->committed.find(enrollParam(request, "request_id"));
    if (found == enrollment_->committed.end()) return enrollAnswer(404, {{"detail", "Not found."}});
    OJson readback = found->second;
    if (enrollment_->changeReadback) {
      enrollment_->changeReadback = false;
      readback["receipt"]["established_at"] = "2000-01-01T00:00:00.000000Z";
    }
    return enrollAnswer(200, readback);
  }
  if (enrollment_->enrolled) return enrollAnswer(200, *enrollment_->enrolled);
  return enrollAnswer(200, enrollStatusDocument(enrollment_->status));
}

FakeHttpResponse FakeBackend::answerEnrollmentPrepare(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 2 &&
                      body.value("contract", "") == "personal_source_authority_enrollment_prepare_request.v1" &&
                      body.contains("request_id") && body["request_id"].is_string();
  if (!shaped) return enrollAnswer(400, {{"detail", "Malformed enrollment prepare request."}});
  std::lock_guard lock(mutex_);
  if (enrollment_->enrolled) return enrollAnswer(200, *enrollment_->enrolled);
  if (enrollment_->status != "enrollment_pending") return enrollAnswer(200, enrollStatusDocument(enrollment_->status));
  const std::string requestId = body["request_id"].get<std::string>();
  const auto live = enrollment_->issued.find(requestId);
  if (live != enrollment_->issued.end() && live->second.expiresMicros > enrollmentNowMicros()) {
    return enrollAnswer(201, live->second.challenge);
  }
  const auto challenge = issueEnrollmentChallenge(requestId, fakeDigestOf(body));
  if (!challenge) return enrollAnswer(200, enrollStatusDocument("coverage_incomplete"));
  return enrollAnswer(201, *challenge);
}

FakeHttpResponse FakeBackend::answerEnrollmentCommit(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 5 &&
                      body.value("contract", "") == "personal_source_authority_enrollment_commit_request.v1" &&
                      body.contains("request_id") && body["request_id"].is_string() && body.contains("proof_secret") &&
                      body["proof_secret"].is_string();
  if (!shaped) return enrollAnswer(400, {{"detail", "Malformed enrollment commit request."}});
  std::lock_guard lock(mutex_);
  const std::string requestId = body["request_id"].get<std::string>();
  if (const auto done = enrollment_->committed.find(requestId); done != enrollment_->committed.end()) {
    return enrollAnswer(200, done->second);
  }
  const auto issued = enrollment_->issued.find(requestId);
  if (issued == enrollment_->issued.end()) return enrollConflict("enrollment_request_conflict");
  const OJson& challenge = issued->second.challenge;
  if (body["challenge_id"] != challenge["challenge_id"] || body["challenge_digest"] != challenge["challenge_digest"]) {
    return enrollConflict("enrollment_request_conflict");
  }
  if (enrollmentNowMicros() >= issued->second.expiresMicros) {
    enrollment_->issued.erase(issued);
    return enrollConflict("enrollment_challenge_expired");
  }
  if (fakeFromBase64Url(body["proof_secret"].get<std::string>()).value_or("") != issued->second.secret) {
    return enrollAnswer(403, {{"detail", "Possession proof rejected."}});
  }
  const OJson& s = challenge["selection"];
  const std::string at = enrollInstantText(enrollmentNowMicros());
  const OJson receipt = enrollSealed({{"contract", "personal_source_authority_establishment_receipt.v1"},
                                      {"authority_establishment_receipt_id", fakeUuidV4()},
                                      {"source_authority_anchor_id", fakeUuidV4()},
                                      {"canonical_principal_id", s["canonical_principal_id"]},
                                      {"authority_establishment_mode", s["authority_establishment_mode"]},
                                      {"source_umk_key_id", s["source_umk_key_id"]},
                                      {"source_public_key_record_id", s["source_public_key_record_id"]},
                                      {"source_public_key_record_generation", s["source_public_key_record_generation"]},
                                      {"source_keypair_record_digest", s["source_keypair_record_digest"]},
                                      {"request_id", challenge["request_id"]},
                                      {"request_digest", challenge["request_digest"]},
                                      {"challenge_id", challenge["challenge_id"]},
                                      {"challenge_digest", challenge["challenge_digest"]},
                                      {"authority_precondition_version", s["authority_precondition_version"]},
                                      {"established_at", at}},
                                     "authority_establishment_receipt_digest");
  const OJson anchor =
      enrollSealed({{"contract", "personal_source_authority_anchor.v1"},
                    {"source_authority_anchor_id", receipt["source_authority_anchor_id"]},
                    {"canonical_principal_id", s["canonical_principal_id"]},
                    {"source_umk_key_id", s["source_umk_key_id"]},
                    {"keypair_algorithm", "X25519"},
                    {"source_public_key_record_id", s["source_public_key_record_id"]},
                    {"source_public_key_record_generation", s["source_public_key_record_generation"]},
                    {"source_public_key_sha256", s["source_public_key_sha256"]},
                    {"source_private_key_wrap_sha256", s["source_private_key_wrap_sha256"]},
                    {"source_keypair_record_digest", s["source_keypair_record_digest"]},
                    {"authority_establishment_receipt_id", receipt["authority_establishment_receipt_id"]},
                    {"authority_establishment_receipt_digest", receipt["authority_establishment_receipt_digest"]},
                    {"enrollment_challenge_digest", challenge["challenge_digest"]},
                    {"anchored_at", at}},
                   "source_authority_anchor_digest");
  const OJson enrolled = {{"contract", kEnrollStatusContract},
                          {"status", "enrolled"},
                          {"retry", false},
                          {"receipt", receipt},
                          {"anchor", anchor}};
  enrollment_->enrolled = enrolled;
  enrollment_->committed[requestId] = enrolled;
  return enrollAnswer(200, enrolled);
}

FakeHttpResponse FakeBackend::answerStagedEnrollment(const FakeHttpRequest& request) {
  const OJson body = OJson::parse(request.body, nullptr, false);
  const bool shaped = body.is_object() && body.size() == 2 &&
                      body.value("contract", "") == "personal_access_setup_enrollment_prepare.v1" &&
                      body.contains("setup_request_id") && body["setup_request_id"].is_string();
  if (!shaped) return enrollAnswer(400, {{"detail", "Malformed staged enrollment prepare."}});
  std::lock_guard lock(mutex_);
  if (enrollment_->enrolled) return enrollAnswer(200, *enrollment_->enrolled);
  const std::string requestId = fakeUuidV4();
  const OJson prepare = {{"contract", "personal_source_authority_enrollment_prepare_request.v1"},
                         {"request_id", requestId}};
  const std::optional<OJson> staged = stagedKeypairLocked(body["setup_request_id"].get<std::string>());
  const auto challenge = issueEnrollmentChallenge(requestId, fakeDigestOf(prepare), staged ? &*staged : nullptr);
  if (!challenge) return enrollAnswer(200, enrollStatusDocument("coverage_incomplete"));
  return enrollAnswer(201, *challenge);
}

}  // namespace qv::test
