// Drives one Personal DEK activation through the server's activation
// lineage: the selection, the transition request built from it, the commit
// and the read-back by request id. Every step is journaled before and after
// its request, so an activation stopped anywhere resumes from its last
// phase with the same request id and the same bodies; a commit whose answer
// was lost is read back before it is ever posted again.
//
// Outcomes: committed (read back exactly, or nothing pending), pending (the
// server could not be reached or answered 5xx; the journal stays), blocked
// (a refusal or a document that failed validation). A block met before any
// commit left this device drops the journal, so a refused selection does
// not hold every later activation off; once a commit may have reached the
// server the journal stays. Journal store errors, and a selection that
// cannot be turned into a valid transition request, propagate. Loop thread
// only; the journal keeps a second activation out.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/task.h"
#include "quillvane/services/access/contract_documents.h"
#include "quillvane/services/profile/journals/personal_dek_activation_journal.h"

namespace qv {

class QuillvaneApiService;

enum class PersonalDekActivationOutcome { committed, pending, blocked };

class PersonalDekActivationCoordinator {
 public:
  using Json = access::Json;
  using Outcome = PersonalDekActivationOutcome;
  using JournalStore = journals::PersonalDekActivationJournalStore;

  PersonalDekActivationCoordinator(std::shared_ptr<QuillvaneApiService> api, std::shared_ptr<JournalStore> journal);

  // A selection request that fails validation leaves before anything is
  // stored; another journaled one fails with "Another Personal DEK
  // activation is pending.".
  Task<Outcome> activate(Json selectionRequest);
  Task<Outcome> resume();
  Task<std::optional<Json>> pendingSelectionRequest();

 private:
  using Journal = journals::PersonalDekActivationJournal;
  enum class ReadbackState { committed, missing, pending, blocked };
  struct Readback {
    ReadbackState state = ReadbackState::pending;
    Json response;
  };
  // A step's validated answer, or the outcome the step ended with.
  using Answer = std::variant<Json, Outcome>;

  Task<Outcome> continueJournal(Journal journal);
  Task<Outcome> ended(Outcome outcome, const Journal& journal);
  Task<Answer> postSelection(const Journal& journal);
  Task<void> prepareRequest(Journal& journal);
  Task<Answer> postCommit(const Journal& journal);
  Task<Readback> readBack(const Json& request);
  Task<Outcome> settle(const Journal& journal);

  std::shared_ptr<QuillvaneApiService> api_;
  std::shared_ptr<JournalStore> journal_;
};

const char* personalDekActivationOutcomeName(PersonalDekActivationOutcome outcome);

}  // namespace qv
