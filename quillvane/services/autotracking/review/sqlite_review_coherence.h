// Coherent operations of the review store: one logical step that changes
// the review store and a partner database (the entry database, namespace
// "epochs", or the corrections database, "corrections"). The review
// transaction stays open while the partner runs its own; before the partner
// commits, the exact review row changes go into a side journal with their
// SHA-256 digest, and the partner writes the same digest as a witness in its
// transaction. Recovery reads the witness to learn whether the partner
// committed, then replays the review side or discards the intent.
//
// A journal that cannot be trusted (damaged, witnesses that disagree, a
// replay meeting a row changed since) is set aside as
// "<journal>.damaged-<UTC>" instead of blocking every later operation; the
// partner's witness of that token is cleared and its publication finished.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "quillvane/services/autotracking/review/epoch_gateway.h"
#include "quillvane/services/autotracking/review/sqlite_review_store.h"

namespace qv::autotracking {

inline constexpr const char* kEpochsJournalNamespace = "epochs";
inline constexpr const char* kCorrectionsJournalNamespace = "corrections";

// ArgumentError "Invalid local operation recovery namespace." unless the
// namespace matches ^[a-z_]+$.
std::filesystem::path coherentJournalPath(const SqliteAutotrackingReviewStore& store, const std::string& ns);

// Whether that namespace's journal holds an intent (a damaged one counts).
bool hasCoherentRecovery(SqliteAutotrackingReviewStore& store, const std::string& ns = kEpochsJournalNamespace);

// Runs action with the review transaction open and the partner's own around
// it; a nested call from inside the running operation joins it.
Task<void> runCoherentOperation(SqliteAutotrackingReviewStore& store, AutotrackingEpochOperationCoordinator& partner,
                                std::string ns, std::function<Task<void>()> action,
                                std::function<bool()> isContextCurrent);

// What one namespace's recovery did.
struct CoherentRecoveryOutcome {
  bool recovered = false;
  // Set when the journal was set aside: where it went and why.
  std::optional<std::filesystem::path> setAside;
  std::string reason;
};

Task<CoherentRecoveryOutcome> recoverCoherentOperations(SqliteAutotrackingReviewStore& store,
                                                        AutotrackingEpochOperationCoordinator& partner,
                                                        std::string ns, std::function<bool()> isContextCurrent);

// The SHA-256 of the text as 64 lower-case hexadecimal digits.
std::string coherentDigest(const std::string& text);

}  // namespace qv::autotracking
