#include "quillvane/services/profile/journals/personal_access_setup_staging_journal.h"

#include <utility>

#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/journal_store_core.h"
#include "quillvane_crypto/errors.h"

namespace qv::journals {

namespace {

using Json = PersonalAccessSetupStagingJournal::Json;

constexpr const char* kForeignProfileMessage = "Access setup staging journal belongs to another profile.";
constexpr const char* kForeignAccountMessage = "Access setup staging journal belongs to another account.";
constexpr const char* kReboundMessage = "Access setup staging journal cannot be rebound.";

[[noreturn]] void malformed() { throw crypto::FormatError(PersonalAccessSetupStagingJournal::kMalformedMessage); }

}  // namespace

PersonalAccessSetupStagingJournal::PersonalAccessSetupStagingJournal(std::string profileId,
                                                                     std::string canonicalPrincipalId, Json request,
                                                                     Json response)
    : profileId_(std::move(profileId)),
      principalId_(std::move(canonicalPrincipalId)),
      request_(std::move(request)),
      response_(std::move(response)) {}

PersonalAccessSetupStagingJournal PersonalAccessSetupStagingJournal::withResponse(Json response) const {
  return PersonalAccessSetupStagingJournal(profileId_, principalId_, request_, std::move(response));
}

Json PersonalAccessSetupStagingJournal::toJson() const {
  Json document = Json::object();
  document["contract"] = kContract;
  document["profile_id"] = profileId_;
  document["canonical_principal_id"] = principalId_;
  document["request"] = request_;
  document["response"] = response_;
  return document;
}

PersonalAccessSetupStagingJournal PersonalAccessSetupStagingJournal::fromJson(const Json& document,
                                                                              const std::string& expectedPrincipalId,
                                                                              const std::string& expectedProfileId) {
  if (!access::exactKeys(document, {"contract", "profile_id", "canonical_principal_id", "request", "response"})) {
    malformed();
  }
  if (document["contract"] != kContract || document["profile_id"] != expectedProfileId ||
      document["canonical_principal_id"] != expectedPrincipalId || !document["request"].is_object()) {
    malformed();
  }
  const Json& response = document["response"];
  if (!response.is_null() && !response.is_object()) malformed();
  return PersonalAccessSetupStagingJournal(expectedProfileId, expectedPrincipalId, document["request"], response);
}

PersonalAccessSetupStagingJournalStore::PersonalAccessSetupStagingJournalStore(std::string profileId,
                                                                               std::string canonicalPrincipalId,
                                                                               std::shared_ptr<SecureStorage> storage)
    : profileId_(std::move(profileId)), principalId_(std::move(canonicalPrincipalId)), storage_(std::move(storage)) {
  if (profileId_.empty()) throw crypto::ArgumentError("profileId", "must be non-empty", profileId_);
  if (principalId_.empty()) throw crypto::ArgumentError("canonicalPrincipalId", "must be non-empty", principalId_);
  if (!storage_) throw crypto::ArgumentError("The staging journal store needs secure storage.");
}

PersonalAccessSetupStagingJournal PersonalAccessSetupStagingJournalStore::first(Json request) const {
  return Journal(profileId_, principalId_, std::move(request));
}

Task<std::optional<PersonalAccessSetupStagingJournal>> PersonalAccessSetupStagingJournalStore::read() {
  co_return co_await readUnlocked();
}

Task<std::optional<PersonalAccessSetupStagingJournal>> PersonalAccessSetupStagingJournalStore::readUnlocked() {
  const std::optional<std::string> text = co_await storage_->read(kStorageKey);
  if (!text) co_return std::nullopt;
  Json document;
  try {
    document = access::decodeObject(*text, Journal::kMalformedMessage);
  } catch (const std::exception&) {
    malformed();
  }
  co_return Journal::fromJson(document, principalId_, profileId_);
}

// The same request may gain its answer but never change or lose it. Another
// request may only start over a finished staging, and only as a first
// journal: an unanswered request is never abandoned here.
Task<void> PersonalAccessSetupStagingJournalStore::write(Journal journal) {
  SerialGate::Guard guard = co_await writes_->acquire();
  if (journal.profileId() != profileId_) throw crypto::StateError(kForeignProfileMessage);
  if (journal.canonicalPrincipalId() != principalId_) throw crypto::StateError(kForeignAccountMessage);
  const Journal normalized = Journal::fromJson(journal.toJson(), principalId_, profileId_);
  const std::optional<Journal> stored = co_await readUnlocked();
  if (stored) {
    const bool sameRequest = deepEqual(stored->request(), normalized.request());
    const bool allowed = sameRequest ? unchangedOrInitiallyNull(stored->response(), normalized.response())
                                     : !stored->response().is_null() && normalized.response().is_null();
    if (!allowed) throw crypto::StateError(kReboundMessage);
  }
  co_await storage_->write(kStorageKey, normalized.toJson().dump());
}

Task<void> PersonalAccessSetupStagingJournalStore::clear() {
  SerialGate::Guard guard = co_await writes_->acquire();
  co_await storage_->remove(kStorageKey);
}

}  // namespace qv::journals
