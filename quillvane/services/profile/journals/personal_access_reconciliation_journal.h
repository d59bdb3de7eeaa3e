// The access reconciliation journal: the crash-safe plan of moving this
// device's local Personal key history onto the account's authority (which
// local keys and Epochs, which target keys) and how far that went. Beside it
// the same store keeps the content-key upload suppression: the Personal DEK
// ids whose content-key rows sync must not upload while they are obsolete.
//
// Promises: a journal value is immutable and always valid for its binding
// (profile and account). The store keeps no cache; a plan is fixed once
// stored except for its phase, which never goes back; a completed plan is
// only replaced by a new planned one, and a rebase only retargets the plan.
// The suppressed set includes the stored plan's obsolete ids and never its
// target id. A refused write changes nothing stored. Failures:
// crypto::FormatError (malformed or foreign documents), crypto::StateError
// (refused transitions), crypto::ArgumentError (empty suppressed ids).
// Loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::journals {

enum class PersonalAccessReconciliationPhase { planned, reprotected, completed };

class PersonalAccessReconciliationJournal {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr const char* kContract = "personal_access_reconciliation_journal.v1";
  static constexpr const char* kMalformedMessage = "Malformed Personal access reconciliation.";

  struct Fields {
    std::string profileId;
    std::string canonicalPrincipalId;
    PersonalAccessReconciliationPhase phase = PersonalAccessReconciliationPhase::planned;
    std::string sourceUmkKeyId;
    std::vector<std::string> sourceDekIds;
    std::vector<std::string> obsoleteDekIds;
    std::vector<std::string> epochIds;
    std::string targetUmkKeyId;
    std::string targetDekId;
    std::int64_t targetGeneration = 0;
  };

  // Takes the fields as given; the store's normalization validates them.
  explicit PersonalAccessReconciliationJournal(Fields fields) : fields_(std::move(fields)) {}

  const Fields& fields() const { return fields_; }
  PersonalAccessReconciliationPhase phase() const { return fields_.phase; }

  // The same plan at another phase; checks nothing.
  PersonalAccessReconciliationJournal advance(PersonalAccessReconciliationPhase phase) const;

  Json toJson() const;
  // Validates against the expected binding; crypto::FormatError otherwise.
  static PersonalAccessReconciliationJournal fromJson(const Json& document, const std::string& expectedPrincipalId,
                                                      const std::string& expectedProfileId);

 private:
  Fields fields_;
};

class PersonalAccessReconciliationJournalStore {
 public:
  using Journal = PersonalAccessReconciliationJournal;

  static constexpr const char* kJournalKey = "personal_access_reconciliation_journal_v1";
  static constexpr const char* kSuppressionKey = "personal_content_key_upload_suppression_v1";
  static constexpr const char* kSuppressionContract = "personal_content_key_upload_suppression.v1";

  // `storage` is the session's profile-scoped secure storage.
  PersonalAccessReconciliationJournalStore(std::string profileId, std::string canonicalPrincipalId,
                                           std::shared_ptr<SecureStorage> storage);

  const std::string& profileId() const { return profileId_; }
  const std::string& canonicalPrincipalId() const { return principalId_; }

  // --- The plan.
  Task<std::optional<Journal>> read();
  // A first plan, or the stored plan at the same or a later phase.
  Task<void> write(Journal journal);
  // Replaces the completed plan `expected` by the planned `replacement`.
  Task<void> replaceCompleted(Journal expected, Journal replacement);
  // Replaces the plan `expected` by a planned one aimed at changed targets.
  Task<void> rebaseAuthority(Journal expected, Journal replacement);

  // --- The upload suppression.
  // The stored ids, plus the plan's obsolete ids, less its target id.
  Task<std::set<std::string>> readSuppressedContentKeyIds();
  // Rewrites the stored ids: what is suppressed now, with `add`, without
  // `remove`. Never deletes the document.
  Task<void> updateSuppressedContentKeyIds(std::set<std::string> remove, std::set<std::string> add = {});

 private:
  Journal normalize(const Journal& journal) const;
  Task<std::optional<Journal>> readJournal();
  Task<std::set<std::string>> readSuppressed();
  Task<void> store(const Journal& journal);
  Task<void> writeUnlocked(Journal journal);
  Task<void> replaceCompletedUnlocked(Journal expected, Journal replacement);
  Task<void> rebaseAuthorityUnlocked(Journal expected, Journal replacement);
  Task<void> updateSuppressedUnlocked(std::set<std::string> remove, std::set<std::string> add);

  std::string profileId_;
  std::string principalId_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
