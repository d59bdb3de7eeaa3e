// Stages a Personal set-up on the account and keeps the exchange crash-safe:
// the request is journaled before its first transmission and resent
// unchanged, a 409 is settled by reading the account's current staging back
// (another device's staging is accepted then; the caller compares it with
// its own material), and only a validated staging is journaled. It also
// opens a staged set-up on a device that holds only the user's credential.
//
// One staging at a time: a second `stage` with a deeply equal request joins
// the running one, any other fails. `fetch`, `resumeSaved` and `unlock` are
// not serialised with it; the journal store refuses a changed request or
// response. Transport errors propagate and leave the journal as it was.
// Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/async/single_flight.h"
#include "base/async/task.h"
#include "quillvane/services/access/personal_access_setup_staging_contract.h"
#include "quillvane/services/profile/journals/personal_access_setup_staging_journal.h"
#include "quillvane_crypto/secret_text.h"

namespace qv {

class QuillvaneApiService;

namespace keys {
class EpochKeyManager;
}

using PersonalAccessSetupStagingReceipt = access::PersonalAccessSetupStagingReceipt;

// The server answered a staging or read-back call with an unexpected status.
class PersonalAccessSetupStagingFailure : public std::runtime_error {
 public:
  explicit PersonalAccessSetupStagingFailure(int statusCode);
  int statusCode() const { return statusCode_; }

 private:
  int statusCode_;
};

class PersonalAccessSetupStagingCoordinator {
 public:
  using Json = access::Json;
  using Receipt = PersonalAccessSetupStagingReceipt;
  using JournalStore = journals::PersonalAccessSetupStagingJournalStore;

  PersonalAccessSetupStagingCoordinator(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<JournalStore> journal,
                                        std::string canonicalPrincipalId);

  const std::string& canonicalPrincipalId() const { return canonicalPrincipalId_; }

  // crypto::ArgumentError "Personal setup staging material is inconsistent."
  Json buildRequest(const crypto::DekWrapRecord& dekWrap, const std::string& setupRequestId, const Json& keypair,
                    const crypto::KeyWrapRecord& umkWrap) const;
  Receipt validateResponse(const Json& response, const std::optional<Json>& expectedRequest = std::nullopt) const;

  // The material's argument error is raised by this call itself, before
  // anything is read, journaled or sent.
  Task<Receipt> stage(const crypto::DekWrapRecord& dekWrap, const std::string& setupRequestId, const Json& keypair,
                      const crypto::KeyWrapRecord& umkWrap);
  // The account's current staging, or that of `requestId`.
  Task<Receipt> fetch(std::optional<std::string> requestId = std::nullopt);
  // Finishes a journaled staging; none without a journal.
  Task<std::optional<Receipt>> resumeSaved();
  // Imports a staged set-up with the user's credential and caches its key pair.
  Task<void> unlock(Receipt receipt, keys::EpochKeyManager& keyManager,
                    std::optional<crypto::SecretText> recoveryPassword,
                    std::optional<crypto::SecretKey> recoverySecret);

 private:
  using Journal = journals::PersonalAccessSetupStagingJournal;

  Task<Receipt> joinOrStart(Json request);
  Task<Receipt> runStaging(Json request);
  // POSTs the journaled request and settles its answer.
  Task<Receipt> send(Journal journal);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<JournalStore> journal_;
  std::string canonicalPrincipalId_;
  SingleFlight<int, Receipt> staging_;
  Json stagingRequest_;
};

}  // namespace qv
