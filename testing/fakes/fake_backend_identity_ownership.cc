// The fake backend's identity repair of a pending recovery: challenges sealed
// with its own X25519, HKDF and AES-GCM through OpenSSL to the key pair of an
// attested source authority, proofs checked against the secret, commits that
// change exactly one alias row of the identity preflight, and verifications
// against the observation after it. Digests are its own canonical form.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "testing/fakes/fake_backend.h"
#include "testing/fakes/fake_base64url.h"
#include "testing/fakes/fake_crypto.h"
#include "testing/fakes/fake_digest.h"

namespace qv::test {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kErrorContract = "personal_identity_ownership_mutation_error.v1";
constexpr std::int64_t kChallengeLifetimeMicros = 300'000'000;

std::string randomBytes(std::size_t count) {
  std::string out(count, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count));
  return out;
}

std::string instantText(std::int64_t micros) {
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  char tail[16];
  std::snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(micros % 1000000));
  return std::string(head) + tail;
}

std::int64_t nowMicros() { return SystemClock::instance().now().micros(); }

OJson sealed(OJson document, const char* member) {
  document.erase(member);
  document[member] = fakeDigestOf(document);
  return document;
}

FakeHttpResponse answer(int status, const OJson& body) {
  FakeHttpResponse response = FakeHttpResponse::text(status, body.dump());
  response.headers.emplace_back("Content-Type", "application/json");
  return response;
}

bool signedIn(const FakeHttpRequest& request) {
  const auto header = request.header("Authorization");
  return header && header->rfind("Bearer ", 0) == 0;
}

// A JSON object with exactly these member names, else none.
std::optional<OJson> bodyWith(const FakeHttpRequest& request, std::initializer_list<const char*> names) {
  OJson body = OJson::parse(request.body, nullptr, false);
  if (!body.is_object() || body.size() != names.size()) return std::nullopt;
  for (const char* name : names) {
    if (!body.contains(name)) return std::nullopt;
  }
  return body;
}

std::vector<std::string> textsOf(const OJson& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const OJson& entry : list) {
    if (entry.is_string()) texts.push_back(entry.get<std::string>());
  }
  return texts;
}

}  // namespace

struct FakeBackend::IdentityMutationStore {
  std::string principal;
  struct Repair {
    OJson prepare;
    std::string requestDigest;
    std::int64_t generation = 0;
    // The live challenge's prepare response and secret.
    std::optional<OJson> live;
    std::string secret;
    std::optional<OJson> envelope;
    std::optional<OJson> receipt;
    std::optional<OJson> verification;
  };
  std::map<std::string, Repair> repairs;
  std::vector<OJson> challenges;
  int conflictProofs = 0;
  bool skipGeneration = false;
  bool holdCommits = false;
  bool commitWithoutChange = false;
  std::size_t commitsSeen = 0;
  std::size_t rowsChanged = 0;
  std::condition_variable commitSeen;
};

FakeHttpResponse FakeBackend::identityMutationError(int status, const std::string& code, bool retry) {
  return answer(status, {{"contract", kErrorContract}, {"status", "error"}, {"code", code}, {"retry", retry}});
}

void FakeBackend::enableIdentityOwnershipMutations(const std::string& principal) {
  {
    std::lock_guard lock(mutex_);
    identity_mutations_ = std::make_shared<IdentityMutationStore>();
    identity_mutations_->principal = principal;
  }
  const auto route = [this](FakeHttpResponse (FakeBackend::*step)(const FakeHttpRequest&)) {
    return [this, step](const FakeHttpRequest& request) {
      return signedIn(request) ? (this->*step)(request) : identityMutationError(401, "not_authenticated", false);
    };
  };
  const std::string base = kIdentityMutationsPath;
  server_.on("POST", base + "challenges/", route(&FakeBackend::answerIdentityChallenge));
  server_.on("POST", base + "proofs/", route(&FakeBackend::answerIdentityProof));
  server_.on("POST", base + "commits/", route(&FakeBackend::answerIdentityCommit));
  server_.on("POST", base + "verifications/", route(&FakeBackend::answerIdentityVerification));
}

void FakeBackend::conflictNextIdentityProofs(int count) {
  std::lock_guard lock(mutex_);
  identity_mutations_->conflictProofs = count;
}

void FakeBackend::skipNextIdentityChallengeGeneration() {
  std::lock_guard lock(mutex_);
  identity_mutations_->skipGeneration = true;
}

void FakeBackend::holdIdentityCommits(bool held) {
  std::lock_guard lock(mutex_);
  identity_mutations_->holdCommits = held;
}

void FakeBackend::answerNextIdentityCommitWithoutChange() {
  std::lock_guard lock(mutex_);
  identity_mutations_->commitWithoutChange = true;
}

bool FakeBackend::waitForIdentityCommit(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return identity_mutations_->commitSeen.wait_for(lock, patience,
                                                  [this] { return identity_mutations_->commitsSeen > 0; });
}

std::vector<OJson> FakeBackend::identityChallenges() const {
  std::lock_guard lock(mutex_);
  return identity_mutations_ ? identity_mutations_->challenges : std::vector<OJson>{};
}

std::size_t FakeBackend::identityAliasRowsChanged() const {
  std::lock_guard lock(mutex_);
  return identity_mutations_ ? identity_mutations_->rowsChanged : 0;
}

FakeHttpResponse FakeBackend::answerIdentityChallenge(const FakeHttpRequest& request) {
  const std::optional<OJson> body =
      bodyWith(request, {"contract", "request_id", "operation_id", "operation_subtype", "alias_id",
                         "nominated_alias_set", "expected_observation_version", "source_package", "source_authority",
                         "confirmation"});
  if (!body || body->value("contract", "") != "personal_identity_ownership_mutation_prepare_request.v1" ||
      !(*body)["request_id"].is_string() || !(*body)["operation_id"].is_string() ||
      !(*body)["source_authority"].is_object() || !(*body)["confirmation"].is_object() ||
      (*body)["confirmation"].value("confirmed", false) != true) {
    return identityMutationError(400, "invalid_identity_ownership_mutation_request", false);
  }
  std::lock_guard lock(mutex_);
  IdentityMutationStore& store = *identity_mutations_;
  const std::string requestId = (*body)["request_id"].get<std::string>();
  auto existing = store.repairs.find(requestId);
  if (existing != store.repairs.end() && existing->second.prepare != *body) {
    return identityMutationError(409, "identity_ownership_request_conflict", false);
  }
  if (existing != store.repairs.end() && existing->second.live) return answer(200, *existing->second.live);
  const OJson& authority = (*body)["source_authority"];
  const std::optional<OJson> receipt =
      attestedSourceReceiptLocked(authority.value("source_authority_binding_id", ""));
  if (!receipt || receipt->value("source_public_key_sha256", "") != authority.value("public_key_sha256", "") ||
      (*receipt)["operation_id"] != (*body)["operation_id"] ||
      fakeCanonical((*receipt)["source_package"]) != fakeCanonical((*body)["source_package"])) {
    return identityMutationError(409, "identity_ownership_source_binding_mismatch", false);
  }
  std::optional<std::string> publicKey;
  for (const OJson& row : storedKeypairsLocked()) {
    if (row.value("id", "") == receipt->value("source_public_key_record_id", "")) {
      publicKey = fakeFromBase64Url(row.value("public_key", ""));
    }
  }
  if (!publicKey) return identityMutationError(409, "identity_ownership_source_binding_mismatch", false);
  IdentityMutationStore::Repair& repair = store.repairs[requestId];
  repair.prepare = *body;
  repair.requestDigest = fakeDigestOf({{"contract", "personal_identity_ownership_request_digest_input.v1"},
                                       {"canonical_principal_id", store.principal},
                                       {"request", *body}});
  const bool reissue = repair.generation > 0;
  repair.generation += (reissue && store.skipGeneration) ? 2 : 1;
  if (reissue) store.skipGeneration = false;
  const std::string challengeId = fakeUuidV4();
  const std::string expiresAt = instantText(nowMicros() + kChallengeLifetimeMicros);
  const std::string umkKeyId = authority.value("source_umk_key_id", "");
  OJson aad = {{"contract", "personal_identity_ownership_challenge_aad.v1"},
               {"canonical_principal_id", store.principal},
               {"operation_id", (*body)["operation_id"]},
               {"request_id", requestId},
               {"request_digest", repair.requestDigest},
               {"challenge_id", challengeId},
               {"challenge_generation", repair.generation},
               {"expires_at", expiresAt},
               {"source_authority_anchor_id", authority["source_authority_anchor_id"]},
               {"source_authority_anchor_digest", authority["source_authority_anchor_digest"]},
               {"source_authority_binding_id", authority["source_authority_binding_id"]},
               {"source_authority_binding_digest", authority["source_authority_binding_digest"]},
               {"source_umk_key_id", umkKeyId},
               {"source_public_key_sha256", authority["public_key_sha256"]}};
  const std::string info = "quillvane:personal-identity-ownership-proof:v1:" + challengeId + ":" + store.principal +
                           ":" + (*body)["operation_id"].get<std::string>() + ":" + repair.requestDigest + ":" +
                           umkKeyId;
  const std::string ephemeral = randomBytes(32);
  const std::string salt = randomBytes(16);
  const std::string nonce = randomBytes(12);
  repair.secret = randomBytes(32);
  const std::string key = fakeHkdfSha256(fakeX25519Agree(ephemeral, *publicKey), salt, info);
  OJson challenge = {{"contract", "personal_identity_ownership_challenge.v1"},
                     {"canonical_principal_id", store.principal},
                     {"request_id", requestId},
                     {"request_digest", repair.requestDigest},
                     {"challenge_id", challengeId},
                     {"challenge_generation", repair.generation},
                     {"expires_at", expiresAt}};
  for (const char* name : {"source_authority_anchor_id", "source_authority_anchor_digest",
                           "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id"}) {
    challenge[name] = authority[name];
  }
  challenge["source_public_key_sha256"] = authority["public_key_sha256"];
  challenge["ephemeral_public_key"] = fakeBase64Url(fakeX25519Public(ephemeral));
  challenge["hkdf_salt"] = fakeBase64Url(salt);
  challenge["aead_nonce"] = fakeBase64Url(nonce);
  challenge["ciphertext_and_tag"] = fakeBase64Url(fakeGcmSeal(key, nonce, repair.secret, fakeCanonical(aad)));
  challenge["aad"] = std::move(aad);
  challenge = sealed(std::move(challenge), "challenge_digest");
  const OJson response = {{"contract", "personal_identity_ownership_prepare_response.v1"},
                          {"status", reissue ? "challenge_reissued" : "challenge_issued"},
                          {"canonical_principal_id", store.principal},
                          {"request_id", requestId},
                          {"request_digest", repair.requestDigest},
                          {"challenge", challenge}};
  repair.live = response;
  store.challenges.push_back(challenge);
  return answer(201, response);
}

FakeHttpResponse FakeBackend::answerIdentityProof(const FakeHttpRequest& request) {
  const std::optional<OJson> body =
      bodyWith(request, {"contract", "request_id", "challenge_id", "request_digest", "challenge_secret"});
  if (!body || body->value("contract", "") != "personal_identity_ownership_proof_response.v1" ||
      !(*body)["request_id"].is_string() || !(*body)["challenge_secret"].is_string()) {
    return identityMutationError(400, "invalid_identity_ownership_proof", false);
  }
  std::lock_guard lock(mutex_);
  IdentityMutationStore& store = *identity_mutations_;
  const auto found = store.repairs.find((*body)["request_id"].get<std::string>());
  if (found == store.repairs.end()) return identityMutationError(404, "identity_ownership_request_not_found", false);
  IdentityMutationStore::Repair& repair = found->second;
  if (repair.envelope && (*repair.envelope)["proof"]["challenge_id"] == (*body)["challenge_id"]) {
    return answer(200, *repair.envelope);
  }
  if (store.conflictProofs > 0 || !repair.live || (*repair.live)["challenge"]["challenge_id"] != (*body)["challenge_id"]) {
    if (store.conflictProofs > 0) --store.conflictProofs;
    repair.live.reset();
    return identityMutationError(409, "identity_ownership_challenge_conflict", false);
  }
  if ((*body)["request_digest"] != repair.requestDigest ||
      fakeFromBase64Url((*body)["challenge_secret"].get<std::string>()).value_or("") != repair.secret) {
    return identityMutationError(403, "identity_ownership_proof_rejected", false);
  }
  const OJson& challenge = (*repair.live)["challenge"];
  OJson proof = {{"contract", "personal_identity_ownership_proof.v1"},
                 {"proof_id", fakeUuidV4()},
                 {"canonical_principal_id", store.principal},
                 {"operation_id", repair.prepare["operation_id"]},
                 {"request_id", repair.prepare["request_id"]},
                 {"request_digest", repair.requestDigest}};
  for (const char* name : {"challenge_id", "challenge_generation", "challenge_digest"}) proof[name] = challenge[name];
  proof["challenge_commitment"] = fakeSha256Hex(repair.secret);
  for (const char* name : {"source_authority_anchor_id", "source_authority_anchor_digest",
                           "source_authority_binding_id", "source_authority_binding_digest", "source_umk_key_id",
                           "source_public_key_sha256"}) {
    proof[name] = challenge[name];
  }
  proof["authorization_snapshot_digest"] = fakeDigestOf(repair.prepare["confirmation"]);
  proof["verified_at"] = instantText(nowMicros());
  repair.envelope = OJson{{"contract", "personal_identity_ownership_proof_response_envelope.v1"},
                          {"status", "proof_verified"},
                          {"canonical_principal_id", store.principal},
                          {"request_id", repair.prepare["request_id"]},
                          {"request_digest", repair.requestDigest},
                          {"proof", sealed(std::move(proof), "proof_digest")}};
  return answer(200, *repair.envelope);
}

FakeHttpResponse FakeBackend::answerIdentityCommit(const FakeHttpRequest& request) {
  const std::optional<OJson> body =
      bodyWith(request, {"contract", "request_id", "request_digest", "proof_id", "proof_digest"});
  if (!body || body->value("contract", "") != "personal_identity_ownership_mutation_commit_request.v1" ||
      !(*body)["request_id"].is_string()) {
    return identityMutationError(400, "invalid_identity_ownership_commit", false);
  }
  std::lock_guard lock(mutex_);
  IdentityMutationStore& store = *identity_mutations_;
  ++store.commitsSeen;
  store.commitSeen.notify_all();
  // Held: the request arrived, nothing is applied and no answer comes.
  if (store.holdCommits) return FakeHttpResponse::never();
  const auto found = store.repairs.find((*body)["request_id"].get<std::string>());
  if (found == store.repairs.end() || !found->second.envelope) {
    return identityMutationError(409, "identity_ownership_request_conflict", false);
  }
  IdentityMutationStore::Repair& repair = found->second;
  const OJson& proof = (*repair.envelope)["proof"];
  if ((*body)["proof_id"] != proof["proof_id"] || (*body)["proof_digest"] != proof["proof_digest"] ||
      (*body)["request_digest"] != repair.requestDigest) {
    return identityMutationError(409, "identity_ownership_request_conflict", false);
  }
  if (repair.receipt) return answer(200, *repair.receipt);
  const OJson& prepare = repair.prepare;
  const std::vector<std::string> nominated = textsOf(prepare["nominated_alias_set"]);
  std::map<std::string, IdentityAliasRow>& rows = identityAliasRowsLocked();
  const std::string before = identityPreflightDocument(store.principal, nominated, rows)["observation"]["version"];
  if (before != prepare["expected_observation_version"]) {
    return identityMutationError(409, "identity_ownership_observation_changed", true);
  }
  const std::string aliasId = prepare["alias_id"].get<std::string>();
  const auto row = rows.find(aliasId);
  if (row == rows.end() || row->second.assignment != "unassigned" || row->second.kind != "system" ||
      row->second.state != "live" || row->second.recordCount != 0 || row->second.conflicting) {
    return identityMutationError(409, "identity_ownership_alias_ineligible", false);
  }
  const auto rowVersion = [&](const IdentityAliasRow& r) {
    return fakeDigestOf({aliasId, r.kind, r.state, r.assignment, r.recordCount, r.tombstoneCount});
  };
  const std::string versionBefore = rowVersion(row->second);
  if (store.commitWithoutChange) {
    store.commitWithoutChange = false;
  } else {
    row->second.assignment = "authenticated_principal";
    ++store.rowsChanged;
  }
  IdentityAliasRow changed = row->second;
  changed.assignment = "authenticated_principal";
  const std::string after = identityPreflightDocument(store.principal, nominated, rows)["observation"]["version"];
  OJson receipt = {{"contract", "personal_identity_ownership_mutation_receipt.v1"},
                   {"receipt_id", fakeUuidV4()},
                   {"canonical_principal_id", store.principal},
                   {"operation_id", prepare["operation_id"]},
                   {"request_id", prepare["request_id"]},
                   {"request_digest", repair.requestDigest},
                   {"proof_id", proof["proof_id"]},
                   {"proof_digest", proof["proof_digest"]},
                   {"operation_subtype", "bind_existing_unassigned_alias"},
                   {"alias_id", aliasId},
                   {"source_package_alias_set", prepare["source_package"]["alias_set"]},
                   {"nominated_alias_set", prepare["nominated_alias_set"]},
                   {"source_package", prepare["source_package"]},
                   {"before_observation_version", before},
                   {"after_observation_version", after},
                   {"target_row_version_before", versionBefore},
                   {"target_row_version_after", rowVersion(changed)},
                   {"affected_row_count", 1},
                   {"canonical_id_before", nullptr},
                   {"canonical_id_after", store.principal},
                   {"committed_at", instantText(nowMicros())}};
  repair.receipt = sealed(std::move(receipt), "receipt_digest");
  return answer(200, *repair.receipt);
}

FakeHttpResponse FakeBackend::answerIdentityVerification(const FakeHttpRequest& request) {
  const std::optional<OJson> body = bodyWith(request, {"contract", "request_id", "mutation_receipt_id",
                                                       "mutation_receipt_digest", "postflight_observation_version"});
  if (!body || body->value("contract", "") != "personal_identity_ownership_verification_request.v1" ||
      !(*body)["request_id"].is_string()) {
    return identityMutationError(400, "invalid_identity_ownership_verification", false);
  }
  std::lock_guard lock(mutex_);
  IdentityMutationStore& store = *identity_mutations_;
  const auto found = store.repairs.find((*body)["request_id"].get<std::string>());
  if (found == store.repairs.end() || !found->second.receipt) {
    return identityMutationError(404, "identity_ownership_request_not_found", false);
  }
  IdentityMutationStore::Repair& repair = found->second;
  const OJson& receipt = *repair.receipt;
  if ((*body)["mutation_receipt_id"] != receipt["receipt_id"] ||
      (*body)["mutation_receipt_digest"] != receipt["receipt_digest"]) {
    return identityMutationError(409, "identity_ownership_request_conflict", false);
  }
  if (repair.verification) return answer(200, *repair.verification);
  const std::vector<std::string> nominated = textsOf(repair.prepare["nominated_alias_set"]);
  const std::string current =
      identityPreflightDocument(store.principal, nominated, identityAliasRowsLocked())["observation"]["version"];
  if ((*body)["postflight_observation_version"] != current) {
    return identityMutationError(409, "identity_ownership_postflight_changed", true);
  }
  OJson verification = {{"contract", "personal_identity_ownership_verification_receipt.v1"},
                        {"verification_receipt_id", fakeUuidV4()},
                        {"canonical_principal_id", store.principal},
                        {"operation_id", repair.prepare["operation_id"]},
                        {"request_id", repair.prepare["request_id"]},
                        {"request_digest", repair.requestDigest},
                        {"mutation_receipt_id", receipt["receipt_id"]},
                        {"mutation_receipt_digest", receipt["receipt_digest"]},
                        {"postflight_observation_version", current},
                        {"target_classification", "bound_to_principal"},
                        {"verified_at", instantText(nowMicros())}};
  repair.verification = sealed(std::move(verification), "verification_receipt_digest");
  return answer(200, *repair.verification);
}

}  // namespace qv::test
