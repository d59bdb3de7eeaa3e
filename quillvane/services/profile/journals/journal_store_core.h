// The store behind every journal of the access and recovery flows: one JSON
// document under one profile-bound key of the session's secure storage. It
// keeps no cache (every operation reads storage), never repairs or deletes
// a bad stored document, and serializes its writes so that the read, the
// comparison and the store of one write are one step (a flow that does not
// queue its calls cannot interleave two writes).
//
// Failures: crypto::FormatError (a document that breaks the journal's
// rules, or text that is not JSON), crypto::StateError (a write that would
// rebind the journal, move its phase against the step rule, or write
// another owner's journal), crypto::ArgumentError (a bad binding). Storage
// failures pass through unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/serial_gate.h"
#include "base/async/task.h"
#include "quillvane/services/profile/journals/journal_description.h"
#include "quillvane/services/profile/secure_storage.h"

namespace qv::journals {

// Deep equality of JSON values: objects by member names and values in any
// order, arrays element by element in order, scalars by value.
bool deepEqual(const Json& a, const Json& b);

// A later document may be filled once: stored null, anything offered;
// stored, only a deep-equal document.
bool unchangedOrInitiallyNull(const Json& stored, const Json& offered);

// Validation of a journal document against a description and a binding
// (the journal's fromJson rules): returns the document with its members in
// the description's order, or throws crypto::FormatError.
Json validateJournalDocument(const JournalDescription& description, const JournalBinding& binding,
                             const Json& document);

// The step number of a validated document's phase (0 without phases).
std::size_t journalStep(const JournalDescription& description, const Json& validated);

class JournalStoreCore {
 public:
  // `storage` is the session's profile-scoped view. A profile id (or, for a
  // principal-bound journal, a principal id) that is blank fails with
  // crypto::ArgumentError naming it.
  JournalStoreCore(JournalDescription description, JournalBinding binding, std::shared_ptr<SecureStorage> storage);

  const JournalDescription& description() const { return *description_; }
  const JournalBinding& binding() const { return binding_; }

  // The stored document, validated, or none.
  Task<std::optional<Json>> read();
  // Validates `document` (normalizing it), compares it with the stored one
  // and stores it; returns what was stored.
  Task<Json> write(Json document);
  // Deletes the key; for the journals whose Part names a clear.
  Task<void> clear();

  // The validation of this store's binding.
  Json validate(const Json& document) const;
  // The explicit owner check of the journals that make one: an offered
  // document of another profile or account fails with the state error.
  void checkOwner(const Json& document) const;

 private:
  Task<std::optional<Json>> readUnlocked();
  Task<Json> writeUnlocked(Json document);
  void checkTransition(const Json& stored, const Json& offered) const;

  std::shared_ptr<const JournalDescription> description_;
  JournalBinding binding_;
  std::shared_ptr<SecureStorage> storage_;
  std::shared_ptr<SerialGate> writes_ = std::make_shared<SerialGate>();
};

}  // namespace qv::journals
