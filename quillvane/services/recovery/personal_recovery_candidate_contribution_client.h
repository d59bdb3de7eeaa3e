// The transport of competing recoveries: the server's authorization to
// exchange candidate histories for one competing operation, the state of an
// operation's contribution, this device's upload in pages of 100, the
// verified download of another operation's contribution and the candidate
// selection request. Nothing received is trusted: every document is checked
// against the authorization it belongs to, every page against its digest and
// the whole contribution against its receipt. It keeps no state besides its
// backend client and stores nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "quillvane/services/recovery/personal_encrypted_history_record.h"
#include "quillvane/services/recovery/recovery_documents.h"

namespace qv {
class QuillvaneApiService;
}

namespace qv::recovery {

inline constexpr char kMalformedCandidateResolution[] = "malformed_candidate_resolution";
inline constexpr char kMalformedCandidateResolutionMessage[] =
    "Competing Personal recovery data was malformed. Recovery remains blocked.";
inline constexpr std::size_t kCandidateContributionPageSize = 100;

// The one failure of the candidate flow: a machine code and a full sentence
// for the user.
class PersonalRecoveryCandidateResolutionException : public std::runtime_error {
 public:
  PersonalRecoveryCandidateResolutionException(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

[[noreturn]] void failCandidateResolution(const std::string& code, const std::string& message);
[[noreturn]] void failMalformedCandidateResolution();

struct PersonalRecoveryCandidateAuthorization {
  // Lower case.
  std::string operationId;
  std::string canonicalPrincipalId;
  std::vector<std::string> recognizedLocalOwnerAliases;
  // Lower case.
  std::string candidateUmkKeyId;
  std::string candidatePersonalDekId;
  std::string competingSetDigest;
  // Exactly operation_id, source_umk_key_id, candidate_umk_key_id and
  // candidate_personal_dek_id each, strictly ascending by operation id.
  std::vector<Json> operations;
  // Display texts of 1 to 80 characters.
  std::string label;
  std::string accessMethod;

  std::vector<std::string> operationIds() const;
  // The entry of `id`, when the set has one.
  std::optional<Json> operationEntry(const std::string& id) const;
};

class PersonalRecoveryCandidateContributionReceipt {
 public:
  // The malformed error unless `document` is a receipt of `authorization`.
  static PersonalRecoveryCandidateContributionReceipt parse(const Json& document,
                                                            const PersonalRecoveryCandidateAuthorization& authorization);

  const Json& document() const { return document_; }
  std::string contributionId() const { return document_["contribution_id"].get<std::string>(); }
  std::string operationId() const { return document_["operation_id"].get<std::string>(); }
  std::string candidateHistoryCheckpoint() const { return document_["candidate_history_checkpoint"].get<std::string>(); }
  std::int64_t pageCount() const { return document_["page_count"].get<std::int64_t>(); }
  std::int64_t recordCount() const { return document_["record_count"].get<std::int64_t>(); }

 private:
  explicit PersonalRecoveryCandidateContributionReceipt(Json document) : document_(std::move(document)) {}
  Json document_;
};

// The verified records of one downloaded contribution, ascending by id.
struct PersonalRecoveryCandidateContribution {
  std::vector<PersonalEncryptedHistoryRecord> records;
};

// --- Derived values, shared with whoever checks them.
std::string personalCandidateContributionId(const std::string& operationId, const std::string& competingSetDigest,
                                            const std::string& candidateHistoryCheckpoint);
std::string personalCandidateManifestDigest(const PersonalRecoveryCandidateAuthorization& authorization,
                                            const std::string& contributionId,
                                            const std::string& candidateHistoryCheckpoint,
                                            const std::vector<PersonalEncryptedHistoryRecord>& records);
std::string personalCandidatePageDigest(const PersonalRecoveryCandidateAuthorization& authorization,
                                        const std::string& contributionId, std::int64_t pageIndex,
                                        const std::vector<PersonalEncryptedHistoryRecord>& records);

// Answers whether the history being contributed is still this device's
// current candidate history.
using PersonalCandidateStillCurrent = std::function<Task<bool>()>;

class PersonalRecoveryCandidateContributionClient {
 public:
  explicit PersonalRecoveryCandidateContributionClient(std::shared_ptr<QuillvaneApiService> api);
  virtual ~PersonalRecoveryCandidateContributionClient() = default;

  virtual Task<PersonalRecoveryCandidateAuthorization> authorize(std::string operationId);
  virtual Task<std::optional<PersonalRecoveryCandidateContributionReceipt>> currentReceipt(
      PersonalRecoveryCandidateAuthorization authorization);
  virtual Task<PersonalRecoveryCandidateContributionReceipt> upload(
      PersonalRecoveryCandidateAuthorization authorization, std::string candidateHistoryCheckpoint,
      std::vector<PersonalEncryptedHistoryRecord> records, PersonalCandidateStillCurrent stillCurrent);
  virtual Task<PersonalRecoveryCandidateContribution> fetch(PersonalRecoveryCandidateAuthorization authorization,
                                                            PersonalRecoveryCandidateContributionReceipt receipt);
  virtual Task<Json> selectRequest(Json request);

 private:
  std::shared_ptr<QuillvaneApiService> api_;
};

}  // namespace qv::recovery
