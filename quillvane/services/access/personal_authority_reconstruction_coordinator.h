// Asks the server to rebuild missing Personal authority pointers and makes
// the exchange crash-safe: each step is journaled before its request and
// after its answer, a request that may have reached the server is read back
// by its id before it is sent again, and a committed response counts only
// after an exact read-back. Malformed server documents are never retried;
// 5xx answers and transport failures leave the journal where it stood.
// Journal state errors and "Another authority reconstruction is pending."
// propagate; a journal that fails its reader propagates as a format error.
// Not re-entrant: the authority gate serialises its runs. Loop thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/task.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/personal_authority_reconstruction_journal.h"

namespace qv {

class QuillvaneApiService;

enum class PersonalAuthorityReconstructionOutcome { committed, pending, blocked };

class PersonalAuthorityReconstructionCoordinator {
 public:
  using Json = access::Json;
  using Outcome = PersonalAuthorityReconstructionOutcome;
  using JournalStore = journals::PersonalAuthorityReconstructionJournalStore;

  static constexpr const char* kInvalidResponse = "invalid_reconstruction_response";
  static constexpr const char* kReadbackMismatch = "reconstruction_readback_mismatch";
  static constexpr const char* kPreviousBlocked = "previous_reconstruction_blocked";

  // `newRequestId` draws the preflight's request id (default: a random UUID v4).
  PersonalAuthorityReconstructionCoordinator(std::shared_ptr<QuillvaneApiService> api,
                                             std::shared_ptr<JournalStore> journal,
                                             std::function<std::string()> newRequestId = {});

  // mode: "umk", "dek" or "umk_and_dek".
  Task<Outcome> reconstructFor(std::string canonicalPrincipalId, std::string mode);
  Task<Outcome> reconstruct(Json preflightRequest);
  // No journal: committed (nothing is pending).
  Task<Outcome> resume();
  Task<std::optional<Json>> pendingPreflightRequest();
  // Drops a journal that stands at blocked; true when one was dropped. Only
  // a person's explicit retry calls it, so a refusal is not resent on its own.
  Task<bool> discardBlockedJournal();

  // The machine code of the last blocked step; cleared by each run.
  const std::optional<std::string>& lastCode() const { return lastCode_; }

 private:
  using Journal = journals::PersonalAuthorityReconstructionJournal;
  enum class ReadbackState { committed, missing, pending, blocked };
  struct Readback {
    ReadbackState state = ReadbackState::pending;
    Json response;
  };

  Task<Outcome> runSteps(Journal journal);
  Task<std::optional<Outcome>> sendPreflight(Journal& journal);
  // Posts one step's document: its checked answer, or the outcome the step
  // ends with (pending on transport or server errors; blocked, with lastCode_
  // set, on a refusal or a malformed answer).
  Task<std::variant<Json, Outcome>> postStep(std::string path, Json request, std::function<Json(const Json&)> validate);
  Task<void> prepareRequest(Journal& journal);
  Task<std::optional<Outcome>> sendRequest(Journal& journal, bool readBackFirst);
  Task<Outcome> settleReadback(const Journal& journal);
  Task<Readback> readBack(const Json& request);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<JournalStore> journal_;
  std::function<std::string()> newRequestId_;
  std::optional<std::string> lastCode_;
};

}  // namespace qv
