#include "quillvane/services/recovery/personal_recovery_candidate_contribution_client.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/http/http_message.h"
#include "base/ids/uuid.h"
#include "quillvane/services/access/query_parameter.h"
#include "quillvane/services/api/quillvane_api_service.h"
#include "quillvane/services/recovery/personal_recovery_resolved_artifact.h"
#include "quillvane_crypto/base64url.h"
#include "quillvane_crypto/errors.h"

namespace qv::recovery {
namespace {

constexpr char kAuthorizationContract[] = "personal_recovery_candidate_contribution_authorization.v1";
constexpr char kCompetingSetContract[] = "personal_recovery_competing_set.v1";
constexpr char kStatusContract[] = "personal_recovery_candidate_contribution_status.v1";
constexpr char kReceiptContract[] = "personal_recovery_candidate_contribution_receipt.v1";
constexpr char kBindingContract[] = "personal_recovery_candidate_contribution.v1";
constexpr char kPageContract[] = "personal_recovery_candidate_contribution_page.v1";
constexpr char kCompleteContract[] = "personal_recovery_candidate_contribution_complete.v1";
constexpr char kFetchPageContract[] = "personal_recovery_candidate_contribution_fetch_page.v1";
constexpr char kCursorContract[] = "personal_recovery_candidate_contribution_cursor.v1";
constexpr char kContributionsPath[] = "/recovery/personal-candidate-contributions/";
constexpr char kPagesPath[] = "/recovery/personal-candidate-contributions/pages/";
constexpr char kCompletePath[] = "/recovery/personal-candidate-contributions/complete/";
constexpr char kSelectionPath[] = "/portal/personal-recovery/candidate-selection/";
constexpr char kUrlNamespace[] = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr std::size_t kMaxDisplayTextLength = 80;

const std::vector<std::string> kReceiptKeys = {
    "contract",           "operation_id",         "contribution_id",
    "competing_set_digest", "candidate_umk_key_id", "candidate_personal_dek_id",
    "candidate_history_checkpoint", "manifest_digest", "encrypted_envelope_digest",
    "page_count",         "record_count",         "tombstone_count"};
const std::vector<std::string> kFetchPageKeys = {"contract",    "scope",        "operation_id", "contribution_id",
                                                 "competing_set_digest", "receipt", "page_index", "page_digest",
                                                 "records",     "next_cursor"};
const std::vector<std::string> kCursorKeys = {"contract", "operation_id", "contribution_id", "competing_set_digest",
                                              "next_page_index"};
const std::vector<std::string> kEntryKeys = {"operation_id", "source_umk_key_id", "candidate_umk_key_id",
                                             "candidate_personal_dek_id"};

void require(bool ok) {
  if (!ok) failMalformedCandidateResolution();
}

bool hasExactly(const Json& document, const std::vector<std::string>& keys) {
  if (!document.is_object() || document.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](const std::string& key) { return document.contains(key); });
}

const Json& member(const Json& document, const char* key) {
  static const Json kAbsent;
  if (!document.is_object()) return kAbsent;
  const auto found = document.find(key);
  return found == document.end() ? kAbsent : *found;
}

std::string text(const Json& value) {
  require(value.is_string());
  return value.get<std::string>();
}

// Characters as code points; the reader already proved the text is UTF-8.
std::size_t codePointCount(const std::string& value) {
  return static_cast<std::size_t>(std::count_if(value.begin(), value.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool isDisplayText(const Json& value) {
  if (!value.is_string()) return false;
  const std::size_t length = codePointCount(value.get_ref<const std::string&>());
  return length >= 1 && length <= kMaxDisplayTextLength;
}

bool isIntegerAtLeast(const Json& value, std::int64_t floor) {
  return isRecoveryCount(value) && value.get<std::int64_t>() >= floor;
}

using access::percentEncoded;

bool succeeded(const HttpResponse& response) { return response.status >= 200 && response.status <= 299; }

// A 2xx JSON object, else the server's code with the status.
Json readResponse(const HttpResponse& response) {
  const Json body = Json::parse(response.body, nullptr, false);
  if (succeeded(response)) {
    require(!body.is_discarded() && body.is_object());
    return body;
  }
  std::string code = "candidate_resolution_failed";
  if (!body.is_discarded() && body.is_object()) {
    if (body.contains("code")) {
      code = body["code"].is_string() ? body["code"].get<std::string>() : body["code"].dump();
    } else if (body.contains("machine_code")) {
      const Json& machine = body["machine_code"];
      code = machine.is_string() ? machine.get<std::string>() : machine.dump();
    }
  }
  throw PersonalRecoveryCandidateResolutionException(
      code, "Competing Personal recovery candidates could not be resolved (" + std::to_string(response.status) + ").");
}

Json wireList(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  Json list = Json::array();
  for (const PersonalEncryptedHistoryRecord& record : records) list.push_back(record.toWireJson());
  return list;
}

bool byRecordId(const PersonalEncryptedHistoryRecord& a, const PersonalEncryptedHistoryRecord& b) {
  return compareUtf16(a.recordId, b.recordId) < 0;
}

// Principal, owner, DEK and strictly ascending ids.
void checkRecords(const std::vector<PersonalEncryptedHistoryRecord>& records,
                  const PersonalRecoveryCandidateAuthorization& authorization) {
  const std::set<std::string> aliases(authorization.recognizedLocalOwnerAliases.begin(),
                                      authorization.recognizedLocalOwnerAliases.end());
  const PersonalEncryptedHistoryRecord* previous = nullptr;
  for (const PersonalEncryptedHistoryRecord& record : records) {
    require(record.canonicalPrincipalId == authorization.canonicalPrincipalId);
    require(aliases.contains(record.ownerAliasId));
    require(record.dekId == authorization.candidatePersonalDekId);
    require(!previous || compareUtf16(previous->recordId, record.recordId) < 0);
    previous = &record;
  }
}

std::int64_t tombstonesOf(const std::vector<PersonalEncryptedHistoryRecord>& records) {
  return std::count_if(records.begin(), records.end(),
                       [](const PersonalEncryptedHistoryRecord& record) { return record.isDeleted; });
}

// The fewest pages of 100 that hold `records`; never 0.
std::int64_t pagesNeededFor(std::int64_t records) {
  const std::int64_t size = static_cast<std::int64_t>(kCandidateContributionPageSize);
  return std::max<std::int64_t>(1, records / size + (records % size != 0 ? 1 : 0));
}

Json operationEntryOf(const Json& entry) {
  require(hasExactly(entry, kEntryKeys));
  for (const std::string& key : kEntryKeys) require(isRecoveryUuid(entry[key]));
  Json copy = Json::object();
  for (const std::string& key : kEntryKeys) copy[key] = entry[key];
  return copy;
}

std::vector<Json> competingOperations(const Json& set, const std::string& operationId,
                                      const std::string& candidateUmkKeyId, const std::string& candidateDekId) {
  const Json& operations = member(set, "operations");
  require(operations.is_array() && operations.size() >= 2);
  std::vector<Json> entries;
  std::vector<std::string> ids;
  int own = 0;
  for (const Json& raw : operations) {
    Json entry = operationEntryOf(raw);
    const std::string id = entry["operation_id"].get<std::string>();
    ids.push_back(id);
    if (lowerAsciiText(id) == operationId) {
      ++own;
      require(lowerAsciiText(entry["candidate_umk_key_id"].get<std::string>()) == candidateUmkKeyId);
      require(lowerAsciiText(entry["candidate_personal_dek_id"].get<std::string>()) == candidateDekId);
    }
    entries.push_back(std::move(entry));
  }
  require(isStrictlyAscending(ids));
  require(own == 1);
  return entries;
}

PersonalRecoveryCandidateAuthorization readAuthorization(const Json& body, const std::string& operationId) {
  require(member(body, "contract") == kAuthorizationContract);
  require(member(body, "authorized").is_boolean() && member(body, "authorized").get<bool>());
  require(member(body, "scope") == "personal");
  require(member(body, "operation_id") == operationId);
  const std::string principal = text(member(body, "canonical_principal_id"));
  const Json& aliases = member(body, "recognized_local_owner_aliases");
  require(aliases.is_array());
  std::vector<std::string> aliasList;
  for (const Json& alias : aliases) aliasList.push_back(text(alias));
  const Json& umk = member(body, "candidate_umk_key_id");
  const Json& dek = member(body, "candidate_personal_dek_id");
  require(isRecoveryUuid(umk) && isRecoveryUuid(dek));
  const std::string umkKeyId = lowerAsciiText(umk.get<std::string>());
  const std::string dekId = lowerAsciiText(dek.get<std::string>());
  const Json& label = member(body, "candidate_label");
  require(label.is_object() && isDisplayText(member(label, "label")) && isDisplayText(member(label, "access_method")));
  const Json& set = member(body, "competing_set");
  require(set.is_object() && member(set, "contract") == kCompetingSetContract);
  require(member(set, "canonical_principal_id") == principal);
  require(isRecoveryDigest(member(set, "digest")));
  std::vector<Json> operations = competingOperations(set, operationId, umkKeyId, dekId);
  Json undigested = set;
  undigested.erase("digest");
  require(canonicalRecoveryDigest(undigested) == set["digest"].get<std::string>());
  return PersonalRecoveryCandidateAuthorization{operationId,
                                                principal,
                                                std::move(aliasList),
                                                umkKeyId,
                                                dekId,
                                                set["digest"].get<std::string>(),
                                                std::move(operations),
                                                label["label"].get<std::string>(),
                                                label["access_method"].get<std::string>()};
}

Json bindingOf(const PersonalRecoveryCandidateAuthorization& authorization, const std::string& checkpoint,
               const std::string& manifestDigest, const std::string& envelopeDigest, std::int64_t pageCount,
               std::int64_t recordCount, std::int64_t tombstoneCount) {
  Json binding = Json::object();
  binding["contract"] = kBindingContract;
  binding["competing_set_digest"] = authorization.competingSetDigest;
  binding["candidate_umk_key_id"] = authorization.candidateUmkKeyId;
  binding["candidate_personal_dek_id"] = authorization.candidatePersonalDekId;
  binding["candidate_history_checkpoint"] = checkpoint;
  binding["manifest_digest"] = manifestDigest;
  binding["encrypted_envelope_digest"] = envelopeDigest;
  binding["page_count"] = pageCount;
  binding["record_count"] = recordCount;
  binding["tombstone_count"] = tombstoneCount;
  return binding;
}

// The cursor names this download and exactly the next page.
bool cursorNames(const std::string& cursor, const PersonalRecoveryCandidateAuthorization& authorization,
                 const std::string& contributionId, std::int64_t nextIndex) {
  try {
    const crypto::Bytes bytes = crypto::base64UrlDecode(cursor);
    const Json document = decodeRecoveryDocument(crypto::asText(bytes), "cursor");
    return hasExactly(document, kCursorKeys) && document["contract"] == kCursorContract &&
           document["operation_id"] == authorization.operationId && document["contribution_id"] == contributionId &&
           document["competing_set_digest"] == authorization.competingSetDigest &&
           isRecoveryCount(document["next_page_index"]) && document["next_page_index"].get<std::int64_t>() == nextIndex;
  } catch (const std::exception&) {
    return false;
  }
}

std::string fetchPath(const PersonalRecoveryCandidateAuthorization& authorization, const std::string& contributionId,
                      const std::optional<std::string>& cursor) {
  std::string path = std::string(kContributionsPath) + "?scope=personal&operation_id=" +
                     percentEncoded(authorization.operationId) + "&contribution_id=" + percentEncoded(contributionId) +
                     "&competing_set_digest=" + percentEncoded(authorization.competingSetDigest);
  if (cursor) path += "&cursor=" + percentEncoded(*cursor);
  return path;
}

PersonalRecoveryCandidateContribution contributionOf(std::vector<PersonalEncryptedHistoryRecord> records) {
  PersonalRecoveryCandidateContribution contribution;
  contribution.records = std::move(records);
  return contribution;
}

}  // namespace

void failCandidateResolution(const std::string& code, const std::string& message) {
  throw PersonalRecoveryCandidateResolutionException(code, message);
}

void failMalformedCandidateResolution() {
  failCandidateResolution(kMalformedCandidateResolution, kMalformedCandidateResolutionMessage);
}

std::vector<std::string> PersonalRecoveryCandidateAuthorization::operationIds() const {
  std::vector<std::string> ids;
  for (const Json& entry : operations) ids.push_back(entry["operation_id"].get<std::string>());
  return ids;
}

std::optional<Json> PersonalRecoveryCandidateAuthorization::operationEntry(const std::string& id) const {
  for (const Json& entry : operations) {
    if (lowerAsciiText(entry["operation_id"].get<std::string>()) == lowerAsciiText(id)) return entry;
  }
  return std::nullopt;
}

PersonalRecoveryCandidateContributionReceipt PersonalRecoveryCandidateContributionReceipt::parse(
    const Json& document, const PersonalRecoveryCandidateAuthorization& authorization) {
  require(hasExactly(document, kReceiptKeys));
  require(document["contract"] == kReceiptContract);
  require(document["operation_id"] == authorization.operationId);
  require(document["competing_set_digest"] == authorization.competingSetDigest);
  require(document["candidate_umk_key_id"] == authorization.candidateUmkKeyId);
  require(document["candidate_personal_dek_id"] == authorization.candidatePersonalDekId);
  require(isRecoveryUuid(document["contribution_id"]));
  for (const char* key : {"candidate_history_checkpoint", "manifest_digest", "encrypted_envelope_digest"}) {
    require(isRecoveryDigest(document[key]));
  }
  require(isIntegerAtLeast(document["page_count"], 1));
  require(areRecoveryCounts(document["record_count"], document["tombstone_count"]));
  // More records than its pages can hold would let a download run on.
  require(pagesNeededFor(document["record_count"].get<std::int64_t>()) <= document["page_count"].get<std::int64_t>());
  return PersonalRecoveryCandidateContributionReceipt(document);
}

std::string personalCandidateContributionId(const std::string& operationId, const std::string& competingSetDigest,
                                            const std::string& candidateHistoryCheckpoint) {
  return uuidV5(kUrlNamespace, "quillvane:personal-candidate-contribution:" + operationId + ":" + competingSetDigest +
                                   ":" + candidateHistoryCheckpoint);
}

std::string personalCandidateManifestDigest(const PersonalRecoveryCandidateAuthorization& authorization,
                                            const std::string& contributionId,
                                            const std::string& candidateHistoryCheckpoint,
                                            const std::vector<PersonalEncryptedHistoryRecord>& records) {
  return canonicalRecoveryDigest(Json::array({kBindingContract, authorization.canonicalPrincipalId,
                                              authorization.operationId, contributionId,
                                              authorization.competingSetDigest, authorization.candidateUmkKeyId,
                                              authorization.candidatePersonalDekId, candidateHistoryCheckpoint,
                                              wireList(records)}));
}

std::string personalCandidatePageDigest(const PersonalRecoveryCandidateAuthorization& authorization,
                                        const std::string& contributionId, std::int64_t pageIndex,
                                        const std::vector<PersonalEncryptedHistoryRecord>& records) {
  return canonicalRecoveryDigest(Json::array({kPageContract, authorization.canonicalPrincipalId,
                                              authorization.operationId, contributionId,
                                              authorization.competingSetDigest, pageIndex, wireList(records)}));
}

PersonalRecoveryCandidateContributionClient::PersonalRecoveryCandidateContributionClient(
    std::shared_ptr<QuillvaneApiService> api)
    : api_(std::move(api)) {}

Task<PersonalRecoveryCandidateAuthorization> PersonalRecoveryCandidateContributionClient::authorize(
    std::string operationId) {
  require(isRecoveryUuidText(operationId));
  const HttpResponse response = co_await api_->authenticatedPortalGet(
      "/portal/personal-recovery/operations/" + percentEncoded(operationId) + "/candidate-contribution-authorization/");
  const Json body = readResponse(response);
  co_return readAuthorization(body, lowerAsciiText(operationId));
}

Task<std::optional<PersonalRecoveryCandidateContributionReceipt>>
PersonalRecoveryCandidateContributionClient::currentReceipt(PersonalRecoveryCandidateAuthorization authorization) {
  const HttpResponse response = co_await api_->authenticatedSyncGet(
      std::string(kContributionsPath) + "?scope=personal&operation_id=" + percentEncoded(authorization.operationId));
  const Json body = readResponse(response);
  require(member(body, "contract") == kStatusContract);
  require(member(body, "operation_id") == authorization.operationId);
  require(member(body, "competing_set_digest") == authorization.competingSetDigest);
  const Json& state = member(body, "state");
  require(state == "missing" || state == "receiving" || state == "complete");
  const Json& receipt = member(body, "receipt");
  if (state == "complete") co_return PersonalRecoveryCandidateContributionReceipt::parse(receipt, authorization);
  require(receipt.is_null());
  co_return std::nullopt;
}

Task<PersonalRecoveryCandidateContributionReceipt> PersonalRecoveryCandidateContributionClient::upload(
    PersonalRecoveryCandidateAuthorization authorization, std::string candidateHistoryCheckpoint,
    std::vector<PersonalEncryptedHistoryRecord> records, PersonalCandidateStillCurrent stillCurrent) {
  require(isRecoveryDigest(Json(candidateHistoryCheckpoint)));
  std::sort(records.begin(), records.end(), byRecordId);
  checkRecords(records, authorization);

  const std::string contributionId = personalCandidateContributionId(
      authorization.operationId, authorization.competingSetDigest, candidateHistoryCheckpoint);
  const std::string manifestDigest =
      personalCandidateManifestDigest(authorization, contributionId, candidateHistoryCheckpoint, records);
  const std::string envelopeDigest = personalResolvedEnvelopeDigest(records);
  const std::int64_t recordCount = static_cast<std::int64_t>(records.size());
  const std::int64_t pageCount = pagesNeededFor(recordCount);
  const std::int64_t tombstones = tombstonesOf(records);
  const Json binding = bindingOf(authorization, candidateHistoryCheckpoint, manifestDigest, envelopeDigest, pageCount,
                                 recordCount, tombstones);

  for (std::int64_t index = 0; index < pageCount; ++index) {
    const auto first = records.begin() + static_cast<std::ptrdiff_t>(index * 100);
    const auto last = records.begin() + static_cast<std::ptrdiff_t>(std::min<std::int64_t>(recordCount, (index + 1) * 100));
    const std::vector<PersonalEncryptedHistoryRecord> page(first, last);
    Json body = Json::object();
    body["contract"] = kPageContract;
    body["scope"] = "personal";
    body["operation_id"] = authorization.operationId;
    body["contribution_id"] = contributionId;
    body["binding"] = binding;
    body["page_index"] = index;
    body["page_digest"] = personalCandidatePageDigest(authorization, contributionId, index, page);
    body["records"] = wireList(page);
    const HttpResponse response = co_await api_->authenticatedSyncPost(kPagesPath, std::move(body));
    readResponse(response);
  }

  bool current = false;
  if (stillCurrent) {
    const bool answered = co_await stillCurrent();
    current = answered;
  }
  if (!current) {
    failCandidateResolution("candidate_contribution_changed",
                            "This device history changed while it was being contributed. Refresh and try again.");
  }

  Json complete = Json::object();
  complete["contract"] = kCompleteContract;
  complete["scope"] = "personal";
  complete["operation_id"] = authorization.operationId;
  complete["contribution_id"] = contributionId;
  complete["competing_set_digest"] = authorization.competingSetDigest;
  const HttpResponse response = co_await api_->authenticatedSyncPost(kCompletePath, std::move(complete));
  const Json body = readResponse(response);
  PersonalRecoveryCandidateContributionReceipt receipt =
      PersonalRecoveryCandidateContributionReceipt::parse(body, authorization);
  const Json& got = receipt.document();
  require(got["contribution_id"] == contributionId);
  require(got["candidate_history_checkpoint"] == candidateHistoryCheckpoint);
  require(got["manifest_digest"] == manifestDigest);
  require(got["encrypted_envelope_digest"] == envelopeDigest);
  require(got["page_count"].get<std::int64_t>() == pageCount);
  require(got["record_count"].get<std::int64_t>() == recordCount);
  require(got["tombstone_count"].get<std::int64_t>() == tombstones);
  co_return receipt;
}

Task<PersonalRecoveryCandidateContribution> PersonalRecoveryCandidateContributionClient::fetch(
    PersonalRecoveryCandidateAuthorization authorization, PersonalRecoveryCandidateContributionReceipt receipt) {
  const std::string contributionId = receipt.contributionId();
  const std::string heldReceipt = canonicalRecoveryText(receipt.document());
  const std::int64_t pageCount = receipt.pageCount();
  const std::int64_t recordCount = receipt.recordCount();
  const std::set<std::string> aliases(authorization.recognizedLocalOwnerAliases.begin(),
                                      authorization.recognizedLocalOwnerAliases.end());
  std::vector<PersonalEncryptedHistoryRecord> records;
  std::optional<std::string> cursor;
  std::int64_t index = 0;
  while (true) {
    const HttpResponse response = co_await api_->authenticatedSyncGet(fetchPath(authorization, contributionId, cursor));
    const Json page = readResponse(response);
    require(hasExactly(page, kFetchPageKeys));
    require(page["contract"] == kFetchPageContract && page["scope"] == "personal");
    require(page["operation_id"] == authorization.operationId && page["contribution_id"] == contributionId &&
            page["competing_set_digest"] == authorization.competingSetDigest);
    require(isRecoveryCount(page["page_index"]) && page["page_index"].get<std::int64_t>() == index);
    require(isRecoveryDigest(page["page_digest"]));
    require(page["records"].is_array() && page["records"].size() <= kCandidateContributionPageSize);
    require(page["next_cursor"].is_null() || page["next_cursor"].is_string());
    const PersonalRecoveryCandidateContributionReceipt embedded =
        PersonalRecoveryCandidateContributionReceipt::parse(page["receipt"], authorization);
    require(canonicalRecoveryText(embedded.document()) == heldReceipt);

    std::vector<PersonalEncryptedHistoryRecord> pageRecords;
    for (const Json& wire : page["records"]) {
      pageRecords.push_back(
          PersonalEncryptedHistoryRecord::fromServerJson(wire, authorization.canonicalPrincipalId, aliases));
    }
    require(personalCandidatePageDigest(authorization, contributionId, index, pageRecords) ==
            page["page_digest"].get<std::string>());
    // Never more records than the receipt states, however the pages come.
    require(static_cast<std::int64_t>(records.size() + pageRecords.size()) <= recordCount);

    ++index;
    const bool more = index < pageCount;
    require(page["next_cursor"].is_string() == more);
    if (more) require(cursorNames(page["next_cursor"].get<std::string>(), authorization, contributionId, index));
    for (auto& record : pageRecords) records.push_back(std::move(record));
    if (!more) break;
    cursor = page["next_cursor"].get<std::string>();
  }

  checkRecords(records, authorization);
  require(index == pageCount && static_cast<std::int64_t>(records.size()) == recordCount);
  require(personalCandidateManifestDigest(authorization, contributionId, receipt.candidateHistoryCheckpoint(),
                                          records) == receipt.document()["manifest_digest"].get<std::string>());
  require(personalResolvedEnvelopeDigest(records) == receipt.document()["encrypted_envelope_digest"].get<std::string>());
  co_return contributionOf(std::move(records));
}

Task<Json> PersonalRecoveryCandidateContributionClient::selectRequest(Json request) {
  const HttpResponse response = co_await api_->authenticatedPortalPost(kSelectionPath, std::move(request));
  co_return readResponse(response);
}

}  // namespace qv::recovery
