// The recovery completion journal: each step of finishing a local Personal
// recovery (locally adopted, server completed, staging and local material
// cleaned, hold cleared, sync verified, completed), so a restarted
// completion skips what is done. It also carries the exact body of the
// server completion request and checks the server's receipt against it.
//
// Failures: crypto::FormatError ("Malformed recovery completion journal.",
// "Foreign recovery completion journal."), crypto::StateError for a refused
// write, advance or refresh. Storage failures pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/async/context.h"
#include "base/async/task.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::journals {

inline constexpr char kPersonalRecoveryCompletionJournalKey[] = "personal_recovery_completion_journal_v1";

enum class PersonalRecoveryCompletionPhase {
  localAdopted,
  serverCompleted,
  syncStagingCleaned,
  localMaterialCleaned,
  pendingCleared,
  ordinarySyncVerified,
  completed,
};

enum class PersonalRecoverySyncSelection { disabled, http, filesystem };

std::string completionPhaseName(PersonalRecoveryCompletionPhase phase);
std::string syncSelectionName(PersonalRecoverySyncSelection selection);

// Between clearing the hold and verifying the first sync the recovered
// history must stay as adopted: the sync step compares it with the adoption.
class PersonalRecoveryCompletionMutationBlocked : public std::runtime_error {
 public:
  PersonalRecoveryCompletionMutationBlocked()
      : std::runtime_error("Personal changes are unavailable while recovery completion finishes.") {}
};

class PersonalRecoveryCompletionJournal {
 public:
  using Json = nlohmann::ordered_json;

  std::string profileId;
  std::string operationId;
  std::string holdGeneration;  // or "local-only"
  // Present together or not at all.
  std::optional<std::string> recoveryCapability;
  std::optional<std::int64_t> cutoverGeneration;
  PersonalRecoveryCompletionPhase phase = PersonalRecoveryCompletionPhase::localAdopted;
  Json localAdoption = Json::object();
  std::optional<std::string> uploadRebaseline;
  PersonalRecoverySyncSelection syncSelection = PersonalRecoverySyncSelection::disabled;
  Json teamGrantOutcomes = Json::array();
  std::optional<std::string> filesystemPath;
  bool filesystemTargetProvenEmptyOrEquivalent = false;
  std::optional<Json> serverReceipt;

  // The same phase or any later one; "Recovery completion journal cannot
  // move backward." otherwise.
  PersonalRecoveryCompletionJournal advance(PersonalRecoveryCompletionPhase next,
                                            std::optional<Json> receipt = std::nullopt) const;
  // Only at localAdopted without a receipt; "Team grant outcomes are
  // already terminally bound." otherwise.
  PersonalRecoveryCompletionJournal refreshTeamGrantOutcomes(Json outcomes) const;
  Json completionRequest() const;
  bool verifiesServerReceipt(const std::optional<Json>& receipt) const;

  bool isLocalOnly() const { return holdGeneration == "local-only"; }

  Json toJson() const;
  static PersonalRecoveryCompletionJournal fromJson(const Json& document);
};

class PersonalRecoveryCompletionJournalStore {
 public:
  PersonalRecoveryCompletionJournalStore(std::string activeProfileId, std::shared_ptr<SecureStorage> sessionStorage);

  Task<std::optional<PersonalRecoveryCompletionJournal>> read();
  Task<void> write(PersonalRecoveryCompletionJournal journal);
  // Fails with PersonalRecoveryCompletionMutationBlocked while the journal
  // stands at pendingCleared or ordinarySyncVerified; the store's reading
  // errors pass.
  Task<void> assertPersonalMutationAllowed();

  // Runs `action`, the completion's own local material cleanup, with the
  // right to read the candidate keys of the journal's operation while its
  // hold still stands; fails with "Recovery material cleanup is not ready."
  // unless the journal is a server completion at syncStagingCleaned. The
  // right reaches every task the action starts and lapses when it ends.
  template <class T>
  Task<T> runAuthorizedLocalCleanup(std::function<Task<T>()> action) {
    auto capability = co_await grantCleanupCapability();
    Task<T> inner = withContext(cleanupKey_, capability, action());
    struct Revoke {
      std::shared_ptr<CleanupCapability> capability;
      ~Revoke() { capability->active = false; }
    } revoke{capability};
    co_return co_await std::move(inner);
  }

  // The operation whose cleanup the calling task runs inside, while the
  // journal still stands at that step for it; none for every other caller.
  Task<std::optional<std::string>> authorizedCleanupOperation();

 private:
  struct CleanupCapability {
    std::string operationId;
    bool active = true;
  };
  using CapabilityRef = std::shared_ptr<CleanupCapability>;

  Task<CapabilityRef> grantCleanupCapability();

  std::string activeProfileId_;
  std::shared_ptr<SecureStorage> sessionStorage_;
  ContextKey<CapabilityRef> cleanupKey_{"personal_recovery_completion_cleanup"};
};

}  // namespace qv::journals
